#include "tool/executor/hooks/matching.h"

#include <unordered_map>

#include "permission/rules.h"
#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/executor/hooks/internal.h"
#include "tool/executor/hooks/command_exec.h"
#include "tool/input_values.h"
#include "tool/values.h"

namespace quarn::hooks {

// Of entries with the same non-empty key only the last survives.
std::vector<MatchedCommand> deduplicateMatchedCommands(std::vector<MatchedCommand> matched);
std::string matchedCommandDedupKey(const MatchedCommand& matched);

namespace {

bool isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isToolName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isWordChar(c)) return false;
  }
  return true;
}

// Splits at "|" outside parentheses; the pieces stay untrimmed.
std::vector<std::string_view> splitAlternatives(std::string_view pattern) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == '|' && depth == 0) {
      out.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(pattern.substr(start));
  return out;
}

bool holdsToolRule(const std::vector<std::string_view>& alternatives) {
  for (std::string_view alt : alternatives) {
    std::string_view trimmed = platform::TrimSpaceView(alt);
    if (trimmed.find('(') == std::string_view::npos) continue;
    auto [name, content] = permission::ParseToolSpec(trimmed);
    if (isToolName(platform::TrimSpaceView(name))) return true;
  }
  return false;
}

bool globListMatches(std::string_view content, std::string_view path) {
  content = platform::TrimSpaceView(content);
  path = platform::TrimSpaceView(path);
  if (content.empty() || content == "*") return true;
  for (const std::string& part : tool::SplitCSV(content)) {
    if (part == path) return true;
    if (auto m = platform::Match(part, path); m && *m) return true;
    if (part.ends_with("/**") && path.starts_with(std::string_view(part).substr(0, part.size() - 2))) {
      return true;
    }
  }
  return false;
}

bool ruleContentMatches(std::string_view toolName, std::string_view content,
                        const jsonvalue::Object& input, const RuleMatchers& rules) {
  content = platform::TrimSpaceView(content);
  if (content.empty() || content == "*") return true;
  if (toolName == "Bash" || toolName == "Monitor" || toolName == "PowerShell") {
    std::string command = internal::trimmedText(input, "command");
    if (command.empty()) return false;
    const RuleContentMatcher& matcher = toolName == "PowerShell" ? rules.PowerShell : rules.Bash;
    return matcher && matcher(command, content);
  }
  if (toolName == "Edit" || toolName == "Glob" || toolName == "Grep" || toolName == "Read" ||
      toolName == "Write") {
    std::string path =
        tool::FirstNonEmptyString(input.Get("file_path"), input.Get("path"), input.Get("pattern"));
    if (path.empty()) return false;
    return globListMatches(content, path);
  }
  return false;
}

std::string_view queryKey(std::string_view event) {
  if (event == "Setup" || event == "PreCompact" || event == "PostCompact") return "trigger";
  if (event == "SessionStart" || event == "ConfigChange") return "source";
  if (event == "SessionEnd") return "reason";
  if (event == "StopFailure") return "error";
  if (event == "Notification") return "notification_type";
  if (event == "SubagentStart" || event == "SubagentStop") return "agent_type";
  if (event == "InstructionsLoaded") return "load_reason";
  if (event == "Elicitation" || event == "ElicitationResult") return "mcp_server_name";
  return {};
}

}  // namespace

std::string MatchQuery(std::string_view event, std::string_view match,
                       const jsonvalue::Object& input) {
  std::string query = platform::TrimSpace(match);
  if (!query.empty()) return query;
  if (event == "FileChanged") return platform::Base(internal::trimmedText(input, "file_path"));
  std::string_view key = queryKey(event);
  return key.empty() ? std::string() : internal::trimmedText(input, key);
}

bool PatternMatches(std::string_view pattern, std::string_view value,
                    const jsonvalue::Object& input, const RuleMatchers& rules) {
  pattern = platform::TrimSpaceView(pattern);
  if (pattern.empty() || pattern == "*") return true;
  value = platform::TrimSpaceView(value);
  auto alternatives = splitAlternatives(pattern);
  if (holdsToolRule(alternatives)) {
    for (std::string_view alt : alternatives) {
      std::string_view trimmed = platform::TrimSpaceView(alt);
      if (trimmed.empty()) continue;
      auto [name, content] = permission::ParseToolSpec(trimmed);
      if (platform::TrimSpaceView(name) != value) continue;
      if (platform::IsBlank(content) || ruleContentMatches(value, content, input, rules)) return true;
    }
    return false;
  }
  bool simple = true;
  for (char c : pattern) {
    if (!isWordChar(c) && c != '|') {
      simple = false;
      break;
    }
  }
  if (simple) {
    size_t start = 0;
    for (;;) {
      size_t bar = pattern.find('|', start);
      if (pattern.substr(start, bar == std::string_view::npos ? bar : bar - start) == value) {
        return true;
      }
      if (bar == std::string_view::npos) return false;
      start = bar + 1;
    }
  }
  auto re = platform::Regex::Compile(pattern);
  return re && re->Match(value);
}

bool SupportedType(std::string_view type) {
  return type == "http" || type == "agent" || type == "prompt" || type == "command" ||
         type == "callback";
}

bool HookOnce(const jsonvalue::Object& entry) { return tool::BoolValue(entry.Get("once")); }

std::vector<MatchedCommand> MatchCommands(std::string_view event, std::string_view match,
                                          const jsonvalue::Object& input,
                                          const std::vector<CommandMatcher>& matchers,
                                          const RuleMatchers& rules) {
  if (matchers.empty()) return {};
  const std::string query = MatchQuery(event, match, input);
  std::vector<MatchedCommand> out;
  for (const CommandMatcher& matcher : matchers) {
    if (!query.empty() && !PatternMatches(matcher.Matcher, query, input, rules)) continue;
    for (const jsonvalue::Object& entry : matcher.Hooks) {
      if (!SupportedType(internal::trimmedText(entry, "type"))) continue;
      std::string condition = internal::trimmedText(entry, "if");
      if (!condition.empty() && !PatternMatches(condition, match, input, rules)) continue;
      out.push_back(MatchedCommand{jsonvalue::CloneMapShallowIfNonEmpty(entry), matcher,
                                   platform::TrimSpace(matcher.SourceName),
                                   platform::TrimSpace(matcher.SourceRoot)});
    }
  }
  return deduplicateMatchedCommands(std::move(out));
}

std::string matchedCommandDedupKey(const MatchedCommand& matched) {
  const jsonvalue::Object& entry = matched.Command;
  const std::string type = internal::trimmedText(entry, "type");
  std::string key = platform::TrimSpace(matched.SourceRoot);
  key += '\0';
  key += platform::TrimSpaceView(matched.SourceName);
  auto add = [&key](std::string_view part) {
    key += '\0';
    key += part;
  };
  if (type == "command") {
    std::string command = internal::trimmedText(entry, "command");
    if (command.empty()) return {};
    std::string shell = internal::trimmedText(entry, "shell");
    add("command");
    add(shell.empty() ? "sh" : shell);
    add(command);
    add(internal::trimmedText(entry, "if"));
    // Different argument lists are different hooks; no list differs from an empty one.
    if (auto args = commandHookArgs(entry); args && *args) {
      add("args");
      for (const std::string& a : **args) add(a);
    }
    return key;
  }
  if (type == "prompt" || type == "agent") {
    std::string prompt = internal::trimmedText(entry, "prompt");
    if (prompt.empty()) return {};
    add(type);
    add(prompt);
    add(internal::trimmedText(entry, "if"));
    return key;
  }
  if (type == "http") {
    std::string url = internal::trimmedText(entry, "url");
    if (url.empty()) return {};
    add("http");
    add(url);
    add(internal::trimmedText(entry, "if"));
    return key;
  }
  return {};
}

std::vector<MatchedCommand> deduplicateMatchedCommands(std::vector<MatchedCommand> matched) {
  if (matched.size() < 2) return matched;
  std::vector<std::string> keys;
  keys.reserve(matched.size());
  std::unordered_map<std::string_view, size_t> last;
  for (const auto& m : matched) keys.push_back(matchedCommandDedupKey(m));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].empty()) last[keys[i]] = i;
  }
  std::vector<MatchedCommand> out;
  out.reserve(matched.size());
  for (size_t i = 0; i < matched.size(); ++i) {
    if (keys[i].empty() || last[keys[i]] == i) out.push_back(std::move(matched[i]));
  }
  return out;
}

}  // namespace quarn::hooks
