#pragma once

// The pieces of the command judgements, shared by their files and tests.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "tool/builtin/powershell/lexer.h"

namespace quarn::powershell {

// |s| without the double and single quotes at either end.
std::string_view trimPowerShellQuotes(std::string_view s);
std::string removeBackticks(std::string_view s);

// A text that rules are compared with, trimmed, and its lower-case form
// when it is ASCII (the common case, compared without the Unicode tables).
struct PowerShellForm {
  std::string Text;
  std::string Lower;
  bool Ascii = false;
};
PowerShellForm powerShellFormOf(std::string text);

// One segment of a command read for the judgements.
struct PowerShellSegment {
  std::string_view Text;  // into the command's own copy
  PowerShellFields Fields;
  std::string Canonical;  // of the first field; empty when there is none
  // For a readable segment: as written, its canonical form (the canonical
  // name and the other fields, when the name was not written so), and all
  // fields joined with single spaces.
  PowerShellForm Written;
  std::optional<PowerShellForm> CanonicalForm;
  PowerShellForm RawForm;
  // Runs what its words do not spell: a string, a script block, a
  // subexpression or a call through a variable, another shell or
  // interpreter, a .NET member, a new object. Every deny rule covers it,
  // no allow rule does, and it never counts as read-only.
  bool Dynamic = false;
  bool readable() const { return Fields.OK && !Fields.Fields.empty(); }
};

struct PowerShellCommand {
  PowerShellForm Whole;  // the trimmed command
  std::vector<PowerShellSegment> Segments;
};

// |command| read into segments. One decision asks several judgements about
// the same text, so the last command read on a thread is kept for the next
// call with that text.
std::shared_ptr<const PowerShellCommand> readPowerShellCommand(std::string_view command);

// ---- rules and classes

// The forms of |command| a rule is compared with: the trimmed command, then
// per readable segment its canonical form ("get-childitem -Recurse" for
// "gci -Recurse") and, with |includeRaw|, its fields joined; each once.
std::vector<std::string> powerShellPermissionCandidates(std::string_view command, bool includeRaw);
bool powerShellRuleMatchesCandidate(std::string_view candidate, std::string_view rule);
bool hasPowerShellSyncSecurityConcerns(std::string_view command);
bool powerShellOutputArgumentUnsafe(std::string_view argument);
bool powerShellReadCommandHasUnsafeFlag(std::string_view name, const std::vector<std::string>& args);

// ---- preflight

// A word read as a parameter after a dash-like character, backticks
// removed; an empty name for any other word.
PowerShellParameter normalizedPowerShellParameter(std::string_view word);
bool powerShellParameterAbbreviationMatches(std::string_view name, std::string_view full);

// ---- workspace paths

bool isPowerShellProviderPath(std::string_view path);
// The paths that |args| of the cmdlet |name| name; none for a cmdlet
// without a parameter table.
platform::Result<std::vector<std::string>> powerShellCommandPaths(std::string_view name,
                                                                  std::span<const std::string> args);
bool matchesPowerShellParam(std::string_view name, const std::vector<std::string_view>& params);
bool isPowerShellSymlinkCreatingCommand(std::string_view name, std::span<const std::string> args);

}  // namespace quarn::powershell
