#pragma once

// Which hook entries run for one event: the match query, matcher patterns
// (names, tool rules, regular expressions), per-entry "if" conditions,
// supported types, and the removal of duplicates from one source.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "tool/executor/hooks/command_runner.h"

namespace quarn::hooks {

// Whether a shell command matches a permission-rule content, the whole
// command being judged (no single segment of a compound command suffices).
using RuleContentMatcher = std::function<bool(std::string_view command, std::string_view content)>;

struct RuleMatchers {
  RuleContentMatcher Bash;        // Bash and Monitor rules
  RuleContentMatcher PowerShell;  // PowerShell rules
};

std::vector<MatchedCommand> MatchCommands(std::string_view event, std::string_view match,
                                          const jsonvalue::Object& input,
                                          const std::vector<CommandMatcher>& matchers,
                                          const RuleMatchers& rules);
// The trimmed match text, or the input value the event is matched by.
std::string MatchQuery(std::string_view event, std::string_view match,
                       const jsonvalue::Object& input);
// "" and "*" match all; tool rules ("Bash(git *)|Read"); lists of names
// compared exactly; else an RE2 search (a bad pattern matches nothing).
bool PatternMatches(std::string_view pattern, std::string_view value,
                    const jsonvalue::Object& input, const RuleMatchers& rules);
// "http", "agent", "prompt", "command" or "callback", exactly.
bool SupportedType(std::string_view type);
// The entry's "once" flag (tool flag rule).
bool HookOnce(const jsonvalue::Object& entry);

}  // namespace quarn::hooks
