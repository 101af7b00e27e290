#include "tool/executor/shell/shell_safety.h"

#include <array>
#include <optional>
#include <string>

#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"

namespace quarn::executor {

bool ShellSafety::RuleMatchesCommand(const bash::ParsedCommand& command, std::string_view content, bool denyMode) {
  return RuleMatchesCommand(command.Text(), content, denyMode);
}

namespace {

bool holdsShellOperator(std::string_view command) {
  return command.find_first_of(";&|<>$`()\n\r") != std::string_view::npos;
}

std::vector<std::string_view> commandSegments(std::string_view command) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= command.size()) {
    size_t end = command.find_first_of(";&|\n\r", start);
    std::string_view seg =
        platform::TrimSpaceView(command.substr(start, end == std::string_view::npos ? end : end - start));
    if (!seg.empty()) out.push_back(seg);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Shell syntax that the cautious judgement does not model: expansions and
// substitutions, subshells, groups, quotes and escapes. A command holding
// any of it is not split completely, so no segment can be trusted.
constexpr std::string_view kUnmodeledSyntax = "$`(){}'\"\\";

// Words that run the rest of their segment as the command.
constexpr std::array<std::string_view, 11> kCommandWrappers = {
    "builtin", "command", "doas", "env", "exec", "nice", "nohup", "setsid", "sudo", "time", "xargs"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> segmentWords(std::string_view segment) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < segment.size()) {
    while (i < segment.size() && isBlank(segment[i])) ++i;
    size_t start = i;
    while (i < segment.size() && !isBlank(segment[i])) ++i;
    if (i > start) words.push_back(segment.substr(start, i - start));
  }
  return words;
}

// A redirection word ("2>", ">>out", "<in"); |bare| when its target is the
// next word.
bool isRedirection(std::string_view word, bool& bare) {
  size_t i = 0;
  while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
  if (i == word.size() || (word[i] != '<' && word[i] != '>')) return false;
  while (i < word.size() && (word[i] == '<' || word[i] == '>' || word[i] == '|')) ++i;
  bare = i == word.size();
  return true;
}

bool isAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool isWrapper(std::string_view word) {
  for (std::string_view w : kCommandWrappers) {
    if (word == w) return true;
  }
  return false;
}

// The command of one segment as rules read it: redirections, leading
// assignments and plain wrappers dropped, the command word by its base name
// ("/bin/rm" runs "rm"). None when the segment runs its command in a way
// the judgement does not model (a wrapper with options, a glob in the
// command word).
std::optional<std::string> effectiveCommand(std::string_view segment) {
  std::vector<std::string_view> words;
  bool skipTarget = false;
  for (std::string_view word : segmentWords(segment)) {
    if (skipTarget) {
      skipTarget = false;
      continue;
    }
    bool bare = false;
    if (isRedirection(word, bare)) {
      skipTarget = bare;
      continue;
    }
    words.push_back(word);
  }
  size_t first = 0;
  while (first < words.size()) {
    if (isAssignment(words[first])) {
      ++first;
    } else if (isWrapper(words[first])) {
      ++first;
      if (first < words.size() && words[first].starts_with('-')) return std::nullopt;
    } else {
      break;
    }
  }
  if (first == words.size()) return std::string();
  std::string_view name = words[first];
  if (name.find_first_of("*?[") != std::string_view::npos) return std::nullopt;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
    if (name.empty()) return std::nullopt;
  }
  std::string out(name);
  for (size_t i = first + 1; i < words.size(); ++i) {
    out += ' ';
    out += words[i];
  }
  return out;
}

bool sameText(std::string_view a, std::string_view b, bool foldCase) {
  return foldCase ? platform::EqualFold(a, b) : a == b;
}

// Exact, or "prefix:*" covering the prefix alone and the prefix followed by
// a blank and more.
bool matchesWhole(std::string_view command, std::string_view content, bool foldCase) {
  if (content.ends_with(":*")) {
    std::string_view prefix = platform::TrimSpaceView(content.substr(0, content.size() - 2));
    if (prefix.empty()) return true;
    if (command.size() < prefix.size()) return false;
    if (!sameText(command.substr(0, prefix.size()), prefix, foldCase)) return false;
    return command.size() == prefix.size() || command[prefix.size()] == ' ' ||
           command[prefix.size()] == '\t';
  }
  return sameText(command, content, foldCase);
}

}  // namespace

bool CautiousRuleMatchesCommand(std::string_view command, std::string_view content, bool denyMode,
                                bool foldCase) {
  std::string_view rule = platform::TrimSpaceView(content);
  if (rule.empty()) return true;
  std::string_view cmd = platform::TrimSpaceView(command);
  if (cmd.empty()) return false;
  if (!denyMode) return !holdsShellOperator(cmd) && matchesWhole(cmd, rule, foldCase);
  // Deny and ask rules fail closed: what cannot be split completely matches
  // them all, so that no mode allows it.
  if (cmd.find_first_of(kUnmodeledSyntax) != std::string_view::npos) return true;
  if (matchesWhole(cmd, rule, foldCase)) return true;
  for (std::string_view seg : commandSegments(cmd)) {
    if (matchesWhole(seg, rule, foldCase)) return true;
    std::optional<std::string> effective = effectiveCommand(seg);
    if (!effective || matchesWhole(*effective, rule, foldCase)) return true;
  }
  return false;
}

}  // namespace quarn::executor
