/*
 * Finds where the real command begins behind a wrapper such as env or timeout, so that a caller
 * can look at that command. The dispatcher at the end picks a scanner by the first word, and the
 * scanners walk the words from index 1, stepping over the options they know. An option a scanner
 * does not know ends the search with -1, because it might take the next word as its value. Shared
 * state is limited to regular expressions that are compiled once and then read.
 */
#include "tool/builtin/bash/safety/wrapper_scans.h"

#include "platform/regex/regex.h"
#include "tool/builtin/bash/safety/security_internal.h"

namespace quarn::bash {
namespace {

// Values accepted by the timeout patterns are limited to letters, digits and "_.+-", so
// "--signal=KILL" and "-k5" pass, while "--signal=$(id)" does not and makes the scan give up.
struct WrapperPatterns {
  platform::Regex plainValue = platform::Regex::MustCompile(R"(^[A-Za-z0-9_.+-]+$)");
  platform::Regex attachedLong = platform::Regex::MustCompile(R"(^--(?:kill-after|signal)=[A-Za-z0-9_.+-]+$)");
  platform::Regex attachedShort = platform::Regex::MustCompile(R"(^-[ks][A-Za-z0-9_.+-]+$)");
  platform::Regex niceValue = platform::Regex::MustCompile(R"(^-?\d+$)");
  platform::Regex niceShort = platform::Regex::MustCompile(R"(^-\d+$)");
  // "-o" alone takes its mode from the next word, while "-oL" carries it; the ".+" in the second
  // pattern keeps the two cases apart.
  platform::Regex stdbufSeparate = platform::Regex::MustCompile(R"(^-[ioe]$)");
  platform::Regex stdbufAttached = platform::Regex::MustCompile(R"(^-[ioe].+)");
  platform::Regex stdbufLong = platform::Regex::MustCompile(R"(^--(?:input|output|error)=)");
};

const WrapperPatterns& patterns() {
  static const WrapperPatterns p;
  return p;
}

// Index 0 is the wrapper itself, so it counts as not found, just like an index at or past the end.
// The sign is tested before the cast because -1 as a size_t would be a huge number.
int inside(int index, size_t count) { return index > 0 && static_cast<size_t>(index) < count ? index : -1; }

}  // namespace

const platform::Regex& timeoutDurationPattern() {
  // "30", "1.5h" and "10s" match; ".5" and "5ms" do not.
  static const platform::Regex re = platform::Regex::MustCompile(R"(^\d+(?:\.\d+)?[smhd]?$)");
  return re;
}

// The word returned is the first that is no option; whether it is a duration is left for the
// caller to test.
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
    // i is still 1 only when no mode option came before, so "stdbuf grep" is refused while "stdbuf
    // -oL grep" gives 2.
    if (w.starts_with("-") || i == 1) return -1;
    return static_cast<int>(i);
  }
  return -1;
}

int envWrappedCommandIndex(std::span<const std::string> words) {
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The dash test keeps "--unset=A" from passing as an assignment. With "env -i A=1 make" the
    // words at 1 and 2 are skipped and 3 is returned.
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

namespace {

bool wrapperOptionIn(std::string_view w, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (s == w) return true;
  }
  return false;
}

bool allDigits(std::string_view w) {
  return !w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos;
}

// Options of |switches| and |valued| (each taking the next word) skipped;
// "--" ends them. The index of the first other word, or -1 when a refused
// option (such as a pid mode, which runs nothing) or the end comes first.
int afterWrapperOptions(std::span<const std::string> words, size_t from,
                        std::initializer_list<std::string_view> switches,
                        std::initializer_list<std::string_view> valued,
                        std::initializer_list<std::string_view> refused) {
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return i + 1 < words.size() ? static_cast<int>(i + 1) : -1;
    if (!w.starts_with("-") || w == "-") return static_cast<int>(i);
    // Without "=", find gives npos and the name is the whole word. For "--class=2" the name is the
    // shorter "--class", and that difference in length tells below that the value is attached and
    // no further word is consumed.
    const std::string_view name = std::string_view(w).substr(0, w.find('='));
    if (wrapperOptionIn(name, refused)) return -1;
    if (wrapperOptionIn(name, valued) && name.size() == w.size()) {
      ++i;
      continue;
    }
    if (wrapperOptionIn(name, valued) || wrapperOptionIn(name, switches)) continue;
    // An attached short value such as "-c3".
    if (!w.starts_with("--") && w.size() > 2 && wrapperOptionIn(std::string_view(w).substr(0, 2), valued)) continue;
    return -1;
  }
  return -1;
}

}  // namespace

// One layer is peeled per call: "env nice make" gives 1, the index of "nice", and going deeper
// takes another call on the words from there.
int executionWrapperCommandIndex(std::span<const std::string> words) {
  if (words.empty()) return -1;
  const std::string& first = words[0];
  const size_t n = words.size();
  if (first == "env") return inside(envWrappedCommandIndex(words), n);
  if (first == "stdbuf") return inside(stdbufWrappedCommandIndex(words), n);
  if (first == "nice") {
    const auto& p = patterns();
    size_t i = 1;
    // "nice -n 5 make" gives 3 and "nice -5 make" gives 2; the length tests ask for at least one
    // word after the priority.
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
    // For "timeout -k 5 10s make" the scan stops at 3, "10s" matches as a duration, and 4 is
    // returned.
    if (inside(d, n) > 0 && timeoutDurationPattern().Match(words[static_cast<size_t>(d)])) return d + 1;
    return -1;
  }
  if (first == "setsid") return inside(afterWrapperOptions(words, 1, {"-c", "--ctty", "-f", "--fork", "-w", "--wait"}, {}, {}), n);
  if (first == "unbuffer") return inside(afterWrapperOptions(words, 1, {"-p"}, {}, {}), n);
  if (first == "doas") return inside(afterWrapperOptions(words, 1, {"-n", "-s", "-L"}, {"-u", "-C"}, {}), n);
  if (first == "ionice") {
    return inside(afterWrapperOptions(words, 1, {"-t", "--ignore"}, {"-c", "--class", "-n", "--classdata"},
                                      {"-p", "--pid", "-P", "--pgid", "-u", "--uid"}), n);
  }
  // chrt and taskset take one more word (a priority, a CPU list) before the command.
  if (first == "chrt") {
    const int at = afterWrapperOptions(
        words, 1, {"-a", "--all-tasks", "-m", "--max", "-v", "--verbose", "-b", "--batch", "-d", "--deadline", "-f",
                   "--fifo", "-i", "--idle", "-o", "--other", "-r", "--rr", "-R", "--reset-on-fork"},
        {"-T", "--sched-runtime", "-P", "--sched-period", "-D", "--sched-deadline"}, {"-p", "--pid"});
    return at > 0 && allDigits(words[static_cast<size_t>(at)]) ? inside(at + 1, n) : -1;
  }
  if (first == "taskset") {
    // "-c" is a switch here, not a valued option, since the CPU list is a word of its own with or
    // without it: "taskset -c 0-3 make" stops at 2 and gives 3.
    const int at = afterWrapperOptions(words, 1, {"-a", "--all-tasks", "-c", "--cpu-list"}, {}, {"-p", "--pid"});
    return at > 0 ? inside(at + 1, n) : -1;
  }
  if (first == "flock") {
    // "-c" hands a shell its script: that is no word list to unwrap.
    const int at = afterWrapperOptions(
        words, 1, {"-s", "--shared", "-x", "-e", "--exclusive", "-u", "--unlock", "-n", "--nb", "--nonblock", "-o",
                   "--close", "-F", "--no-fork", "--verbose"},
        {"-w", "--wait", "--timeout", "-E", "--conflict-exit-code"}, {"-c", "--command"});
    // The word found is what flock locks, so the command is one further: "flock -n lock make"
    // gives 3.
    return at > 0 ? inside(at + 1, n) : -1;
  }
  return -1;
}

}  // namespace quarn::bash
