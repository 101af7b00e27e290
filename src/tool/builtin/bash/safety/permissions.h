#pragma once
// Matching Bash permission-rule contents against commands, the allow check of
// compound commands, and the rule offered when the host is asked. A content
// is empty (matches all), a prefix rule "prefix:*", a "*" wildcard pattern,
// or an exact command. Pure functions; the tables are built once.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/regex/regex.h"
#include "quarn/permission/permission.h"

namespace quarn::bash {

class ParsedCommand;

// Deny matching (|deny|) strips any leading assignment and also tries every
// simple command (those in substitutions too), the words as the shell reads
// them and the command name cut to its last path element; allow matching
// treats a compound command whole and then accepts only an exact rule. A
// command whose programs are not known (ParsedCommand::ProgramsKnown)
// matches every deny rule, and a call of a rule's program with an argument
// the shell decides at run time matches the rule; allow matching stays
// textual for the hooks' conditions, and the permission decision lets no
// allow rule cover such a command. A
// prefix or wildcard allow rule never matches a command that runs a
// launcher, or assigns PATH or IFS.
// The overloads taking the text parse it for the one judgement.
bool RuleMatchesCommand(std::string_view command, std::string_view content, bool deny);
bool RuleMatchesCommand(const ParsedCommand& command, std::string_view content, bool deny);

// Two or more simple commands, each matched by some content, and no
// launcher or PATH/IFS assignment anywhere.
bool CompoundCommandAllowedByRules(const ParsedCommand& command, const std::vector<std::string>& contents);

// Empty, or the one "addRules" update of a "Bash" rule for |command|.
std::vector<permission::Update> PermissionSuggestions(std::string_view command);

// A prefix ("git:*") or wildcard rule content; every other is exact.
bool IsPatternRuleContent(std::string_view content);

// Comment lines, harmless assignments, then timeout/time/nice/stdbuf/nohup.
std::string stripSafeWrappers(std::string_view command);

// The length of a leading "name=value" followed by blanks (and the blanks),
// or 0.
size_t leadingEnvAssignmentPrefixLength(std::string_view text);

// The prefix of a "prefix:*" content, or "".
std::string permissionRuleExtractPrefix(std::string_view content);

// |pattern| ("*" any text, "\*" a star, "\\" a backslash) matches all of
// |text|; a single trailing " *" may also match nothing. |foldCase|
// compares letters without regard to case.
bool wildcardMatch(std::string_view pattern, std::string_view text, bool foldCase = false);
// The anchored expression wildcardMatch searches with; a pattern that makes
// no valid expression (invalid UTF-8) fails and matches nothing.
platform::Result<platform::Regex> wildcardRegex(std::string_view pattern, bool foldCase);

}  // namespace quarn::bash
