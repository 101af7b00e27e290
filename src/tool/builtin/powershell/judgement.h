#pragma once

// The static judgements of a PowerShell command, made without running it:
// permission rules, the accept-edits mode, the read-only class, the meaning
// of an exit code, the safety preflight and the workspace path checks. All
// work on the segments and fields of lexer.h and are safe from any thread.

#include <string_view>

#include "platform/error/error.h"
#include "tool/builtin/bash/command_semantics.h"

namespace quarn::powershell {

// Whether a permission rule's content ("Get-ChildItem:*", "git * --force",
// "Get-Date") applies to |command|. A blank rule matches every command, a
// blank command no other rule. |includeRaw| (deny and ask rules) also tries
// each segment as written and matches when any form of any segment does;
// without it (allow rules, hook matchers) a command of several segments
// matches only when each segment does. A segment that cannot be read (an
// open quote, a dangling backtick, a comment) or that runs what its words
// do not spell (a string, a script block, a subexpression, a call through
// a variable, another shell, a .NET member) matches every rule with
// |includeRaw| and none without.
bool PowerShellRuleMatchesCommand(std::string_view command, std::string_view content, bool includeRaw);

// Mode "acceptEdits" (exactly) passes a command whose every segment runs
// Add-Content, Clear-Content, Remove-Item or Set-Content.
bool PermissionModeAllowsPowerShellCommand(std::string_view command, std::string_view mode);

// Whether every segment only reads (a table of cmdlets, and output cmdlets
// with plain arguments), with no redirection, assignment or member call.
bool IsReadOnlyPowerShellCommand(std::string_view command);

// What a finished command's exit code means, by the command of its last
// segment: "git diff" 1 is "Differences found", a search's 1 "No matches
// found", robocopy's 0 to 7 no error; else a non-zero code is an error.
bash::CommandInterpretation InterpretPowerShellExitCode(std::string_view command, int exitCode);

// The safety preflight: an error "Command rejected by PowerShell safety
// preflight: <reason>" for the first construct that no static check can
// follow (dynamic invocation, encoded commands, nested PowerShell, remote
// sessions, script files, COM and .NET, downloads, persistence, prompts,
// alias or environment changes).
platform::Result<void> ValidatePowerShell(std::string_view command);

// The workspace check of local auto-allow, run after the preflight passed:
// an error unless every path the command names (path parameters of known
// cmdlets, redirection targets) lies inside |workingDirectory| (links on
// disk followed), and no shape whose paths cannot be followed occurs.
platform::Result<void> ValidatePowerShellLocalAutoAllowCommand(std::string_view command,
                                                               std::string_view workingDirectory);

}  // namespace quarn::powershell
