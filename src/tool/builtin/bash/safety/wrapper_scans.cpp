#include "tool/builtin/bash/safety/wrapper_scans.h"

#include "platform/regex/regex.h"
#include "tool/builtin/bash/safety/security_internal.h"

namespace quarn::bash {
namespace {

struct wrapperPatterns {
  platform::Regex plainValue = platform::Regex::MustCompile(R"(^[A-Za-z0-9_.+-]+$)");
  platform::Regex attachedLong = platform::Regex::MustCompile(R"(^--(?:kill-after|signal)=[A-Za-z0-9_.+-]+$)");
  platform::Regex attachedShort = platform::Regex::MustCompile(R"(^-[ks][A-Za-z0-9_.+-]+$)");
  platform::Regex niceValue = platform::Regex::MustCompile(R"(^-?\d+$)");
  platform::Regex niceShort = platform::Regex::MustCompile(R"(^-\d+$)");
  platform::Regex stdbufSeparate = platform::Regex::MustCompile(R"(^-[ioe]$)");
  platform::Regex stdbufAttached = platform::Regex::MustCompile(R"(^-[ioe].+)");
  platform::Regex stdbufLong = platform::Regex::MustCompile(R"(^--(?:input|output|error)=)");
};

const wrapperPatterns& patterns() {
  static const wrapperPatterns p;
  return p;
}

int inside(int index, size_t count) { return index > 0 && static_cast<size_t>(index) < count ? index : -1; }

}  // namespace

const platform::Regex& timeoutDurationPattern() {
  static const platform::Regex re = platform::Regex::MustCompile(R"(^\d+(?:\.\d+)?[smhd]?$)");
  return re;
}

int timeoutWrappedCommandIndex(std::span<const std::string> words) {
  const auto& p = patterns();
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--foreground" || w == "--preserve-status" || w == "--verbose" || w == "-v" ||
        p.attachedLong.Match(w) || p.attachedShort.Match(w)) {
      continue;
    }
    if (w == "--kill-after" || w == "--signal" || w == "-k" || w == "-s") {
      if (i + 1 < words.size() && p.plainValue.Match(words[i + 1])) {
        ++i;
        continue;
      }
      return -1;
    }
    if (w == "--") return i + 1 < words.size() ? static_cast<int>(i + 1) : -1;
    if (w.starts_with("-")) return -1;
    return static_cast<int>(i);
  }
  return -1;
}

int stdbufWrappedCommandIndex(std::span<const std::string> words) {
  const auto& p = patterns();
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (p.stdbufSeparate.Match(w)) {
      if (i + 1 >= words.size()) return -1;
      ++i;
      continue;
    }
    if (p.stdbufAttached.Match(w) || p.stdbufLong.Match(w)) continue;
    if (w.starts_with("-") || i == 1) return -1;
    return static_cast<int>(i);
  }
  return -1;
}

int envWrappedCommandIndex(std::span<const std::string> words) {
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if ((w.find('=') != std::string::npos && !w.starts_with("-")) || w == "-i" || w == "-0" || w == "-v") continue;
    if (w == "-u") {
      if (i + 1 >= words.size()) return -1;
      ++i;
      continue;
    }
    if (w.starts_with("-")) return -1;
    return static_cast<int>(i);
  }
  return -1;
}

int executionWrapperCommandIndex(std::span<const std::string> words) {
  if (words.empty()) return -1;
  const std::string& first = words[0];
  const size_t n = words.size();
  if (first == "env") return inside(envWrappedCommandIndex(words), n);
  if (first == "stdbuf") return inside(stdbufWrappedCommandIndex(words), n);
  if (first == "nice") {
    const auto& p = patterns();
    size_t i = 1;
    if (n >= 4 && words[1] == "-n" && p.niceValue.Match(words[2])) {
      i = 3;
    } else if (n >= 3 && p.niceShort.Match(words[1])) {
      i = 2;
    }
    if (i < n && words[i] == "--") ++i;
    return i < n ? static_cast<int>(i) : -1;
  }
  if (first == "time" || first == "nohup") {
    if (n == 1) return -1;
    if (words[1] == "--") return n > 2 ? 2 : -1;
    return 1;
  }
  if (first == "timeout") {
    const int d = timeoutWrappedCommandIndex(words);
    if (inside(d, n) > 0 && timeoutDurationPattern().Match(words[static_cast<size_t>(d)])) return d + 1;
    return -1;
  }
  return -1;
}

}  // namespace quarn::bash
