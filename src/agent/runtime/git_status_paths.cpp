// The prompt's git status leaves out the lines that name a path a Read rule
// denies: the model is not told what lies in a folder it may not read.

#include <cstdlib>

#include "agent/runtime/prompt_sections_internal.h"
#include "platform/path/path.h"

namespace quarn::runtime {

namespace {

// The quoted path at the start of |text| and the length it took; none when
// its closing quote is missing.
std::optional<std::pair<std::string, size_t>> quotedGitPath(std::string_view text) {
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return std::pair{std::move(out), i + 1};
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char e = text[++i];
    if (e >= '0' && e <= '7') {
      int value = 0;
      size_t digits = 0;
      while (digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7') {
        value = value * 8 + (text[i++] - '0');
        ++digits;
      }
      --i;
      out += static_cast<char>(value);
      continue;
    }
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default: out += e; break;
    }
  }
  return std::nullopt;
}

// Every path the part of a status line after its two letters may name: a
// rename's both sides, and, since an unquoted name may hold " -> " itself,
// the whole text too.
std::vector<std::string> statusLinePaths(std::string_view rest) {
  std::vector<std::string> out;
  constexpr std::string_view kArrow = " -> ";
  if (rest.starts_with('"')) {
    auto first = quotedGitPath(rest);
    if (!first) return {std::string(rest)};
    out.push_back(first->first);
    std::string_view after = rest.substr(first->second);
    if (after.starts_with(kArrow)) out.push_back(unquoteGitPath(after.substr(kArrow.size())));
    return out;
  }
  out.emplace_back(rest);
  for (size_t at = rest.find(kArrow); at != std::string_view::npos; at = rest.find(kArrow, at + 1)) {
    out.emplace_back(rest.substr(0, at));
    out.push_back(unquoteGitPath(rest.substr(at + kArrow.size())));
  }
  return out;
}

}  // namespace

std::string unquoteGitPath(std::string_view text) {
  if (text.size() >= 2 && text.starts_with('"')) {
    if (auto quoted = quotedGitPath(text); quoted && quoted->second == text.size()) return std::move(quoted->first);
  }
  return std::string(text);
}

std::string withoutHiddenStatusPaths(std::string_view status, const std::vector<std::string>& bases,
                                     const std::function<bool(const std::string&)>& hidden) {
  if (!hidden) return std::string(status);
  std::string out;
  size_t start = 0;
  while (start <= status.size()) {
    size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(start, end - start);
    bool keep = true;
    if (line.size() > 3 && !line.starts_with("## ")) {
      for (const std::string& path : statusLinePaths(line.substr(3))) {
        for (const std::string& base : bases) {
          if (!path.empty() && hidden(platform::Clean(platform::Join(base, path)))) keep = false;
        }
      }
    }
    if (keep && !line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (end == status.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace quarn::runtime
