#pragma once

// The family decisions as pure functions over plain rule lists, shared by the
// local decisions of the executor and by its ask-rule test (which passes the
// ask rules as the deny list and no allow rules).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "tool/builtin/web/fetch/run.h"
#include "tool/executor/permission/local_decision.h"
#include "tool/executor/shell/shell_safety.h"

namespace quarn::executor {

using RuleList = std::vector<std::string>;

// The rule texts a family decision reads for one call.
struct RuleLists {
  RuleList Deny;     // the executor's deny rules, then the context's DisallowedTools
  RuleList Allow;    // the executor's allow rules, then the context's AllowedTools
  RuleList Command;  // the context's CommandTools
};

inline constexpr std::string_view kFilePatternDenied =
    "File is in a directory that is denied by your permission settings.";
inline constexpr std::string_view kLinkedFileUnknown =
    "Permission denied: the file has other hard links and the denied directories are too large to compare";
inline constexpr std::string_view kSkillDenied = "Skill execution blocked by permission rules";
inline constexpr std::string_view kViewImageDenied = "Permission denied by ViewImage rule";
inline constexpr std::string_view kProtectedSessionPath =
    "Permission denied: the session's settings and transcripts are not for a tool call to change: ";

// The settings files the session reads and the folders whose files are all
// settings (absolute, cleaned); the folders that hold settings files, which
// a move or removal of the folder would take away; the folder of the
// transcripts, whose ".jsonl" files and project folders are the session's
// record (the rest of it, a session's notes and memory, the model writes).
struct SessionProtectedPaths {
  std::vector<std::string> Files;
  std::vector<std::string> Trees;
  std::vector<std::string> Holders;
  std::string Transcripts;
};

// (pattern, path) → whether the rule's pattern covers the path.
using FilePatternMatcher = std::function<bool(std::string_view, std::string_view)>;

// The path a file tool's call names: "path" (or ".") for Glob and Grep,
// "file_path" for Read, Edit and Write; none for other tools.
std::optional<std::string> filePermissionPath(std::string_view toolName, const jsonvalue::Object& input);
// Trimmed, "~" expanded, "//x" read as "/x".
std::string normalizeFilePattern(std::string_view pattern);
// The one spelling of a path, or of the path a file pattern names, that deny
// and ask rules compare: normalised as a pattern, joined to |root| when
// relative, lexically cleaned (".", "..", repeated and trailing slashes), and
// written relative to |root| when it lies inside it ("." for |root| itself),
// absolute otherwise. Glob characters pass through as they are.
std::string canonicalFileSpelling(std::string_view text, std::string_view root);

// A deny or ask pattern in canonical form; none for a blank, comment or
// negated pattern (those only match as the plain pattern matcher says).
struct CanonicalFilePattern {
  std::string Glob;        // a canonical spelling, glob characters kept
  bool Directory = false;  // "x/" or "x/**": x itself and everything below
  bool Anchored = true;    // false for a bare name, which matches the last element
};
std::optional<CanonicalFilePattern> canonicalFilePattern(std::string_view pattern, std::string_view root);
// Whether |pattern| covers any of the canonical spellings of a path.
bool canonicalFilePatternMatches(const CanonicalFilePattern& pattern, const std::vector<std::string>& spellings);
LocalDecision fileDecision(std::string_view toolName, const jsonvalue::Object& input,
                           const RuleList& deny, const RuleList& allow, const RuleList& command,
                           const FilePatternMatcher& matcher);

bool configRuleMatches(std::string_view key, std::string_view content);
LocalDecision configDecision(const jsonvalue::Object& input, const RuleList& deny,
                             const RuleList& allow, const RuleList& command);

std::optional<std::string> skillName(const jsonvalue::Object& input);
// Undecided when no rule settles it; the caller then asks skill discovery.
LocalDecision skillDecisionForName(std::string_view name, const jsonvalue::Object& input,
                                   const RuleList& deny, const RuleList& allow,
                                   const RuleList& command);

LocalDecision webFetchDecision(const jsonvalue::Object& input, const RuleList& deny,
                               const RuleList& allow, const RuleList& command);
// The connect-time check of the WebFetch deny rules that name an address:
// it refuses that address however the URL's host led to it. Absent when no
// such rule exists.
webfetch::FetchAddressCheck webFetchAddressCheck(const RuleList& deny);

std::string agentTypeForPermission(const jsonvalue::Object& input, bool hasForkMessages,
                                   std::string_view forkParentSystemPrompt);
bool agentTypeRuleMatches(std::string_view agentType, std::string_view content);
LocalDecision agentDecision(const jsonvalue::Object& input, bool hasForkMessages,
                            std::string_view forkParentSystemPrompt, const RuleList& deny,
                            const RuleList& allow, const RuleList& command);

// ---- shell commands

// A validation's answer: Handled means the denial must be used; otherwise
// Passed tells whether the command passed.
struct ShellValidation {
  permission::Decision Denial;
  bool Handled = false;
  bool Passed = false;
};
using ShellValidator = std::function<ShellValidation(std::string_view command, std::string_view mode)>;

bool dangerousShellAllowRule(std::string_view content, bool powerShell);
LocalDecision allowShellCommand(const jsonvalue::Object& input, std::string_view command,
                                std::string_view mode, const ShellValidator& validator);
// |parsed|, when given, is the parse of the input's command every judgement
// reads; without it the decision parses the command itself.
LocalDecision bashDecision(ShellSafety& safety, const jsonvalue::Object& input, std::string_view mode,
                           std::string_view workingDirectory, const SandboxOptions& sandbox,
                           const ShellValidator& validator, const RuleList& deny,
                           const RuleList& allow, const RuleList& command,
                           const bash::ParsedCommand* parsed = nullptr);
LocalDecision powerShellDecision(ShellSafety& safety, const jsonvalue::Object& input,
                                 std::string_view mode, const RuleList& deny, const RuleList& allow,
                                 const RuleList& command, const ShellValidator& validator);

}  // namespace quarn::executor
