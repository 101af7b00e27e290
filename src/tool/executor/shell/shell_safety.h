#pragma once

// The judgement of shell and PowerShell commands and of sandboxed writes that
// the executor's permission decisions call, with the session's default and
// the cautious rule matcher of judgements that script the rest.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"
#include "tool/builtin/bash/sandboxexec/options.h"

namespace quarn::bash {
class ParsedCommand;
struct ProgramScope;
}  // namespace quarn::bash

namespace quarn::executor {

// The per-call sandbox inputs of shell commands and workspace writes.
using SandboxOptions = sandboxexec::Options;

// What a shell command may read: paths its words name, and directories it
// reads with everything below them (absolute, not yet followed); the glob
// patterns among its words (absolute); and whether a word that may name a
// path is one the shell decides when it runs, which may name any path.
struct ShellReadPaths {
  std::vector<std::string> Files;
  std::vector<std::string> Trees;
  std::vector<std::string> Patterns;
  bool Dynamic = false;
};

// What a shell command's words say it writes, in the same terms.
struct ShellWritePaths {
  std::vector<std::string> Files;
  std::vector<std::string> Patterns;
  bool Dynamic = false;
  std::vector<std::string> Trees;  // written whole, every path below them
};

// The judgement of shell and PowerShell commands and of sandboxed writes.
class ShellSafety {
 public:
  virtual ~ShellSafety() = default;

  // Shell commands, as parsed once per call (where the call arrives or its
  // permission check starts): every judgement of a call reads the same parse.
  virtual bool IsReadOnlyCommandSafeForAutoAllow(const bash::ParsedCommand& command,
                                                 std::string_view workingDirectory) = 0;
  // An empty content matches every command; in deny mode a compound command
  // is also matched segment by segment. The text form serves the hooks'
  // "if" conditions, which read no parse; the parsed one asks it by default.
  virtual bool RuleMatchesCommand(std::string_view command, std::string_view content,
                                  bool denyMode) = 0;
  virtual bool RuleMatchesCommand(const bash::ParsedCommand& command, std::string_view content,
                                  bool denyMode);
  virtual bool CompoundCommandAllowedByRules(const bash::ParsedCommand& command,
                                             const std::vector<std::string>& contents) = 0;
  virtual bool PermissionModeAllowsCommand(const bash::ParsedCommand& command, std::string_view mode) = 0;
  virtual std::string DestructiveCommandWarning(std::string_view command) = 0;
  virtual std::vector<permission::Update> PermissionSuggestions(std::string_view command) = 0;
  virtual platform::Result<void> ParseCommandSecurity(const bash::ParsedCommand& command) = 0;
  virtual platform::Result<void> ValidateLocalAutoAllowCommand(const bash::ParsedCommand& command,
                                                               std::string_view workingDirectory,
                                                               bool editsAccepted) = 0;
  virtual platform::Result<void> ValidatePathConstraints(const bash::ParsedCommand& command,
                                                         std::string_view workingDirectory,
                                                         bool editsAccepted) = 0;
  virtual platform::Result<void> ValidateSedConstraints(const bash::ParsedCommand& command,
                                                        bool editsAccepted) = 0;
  // What the command may read, for the Read deny rules; a judgement that
  // cannot tell names nothing.
  virtual ShellReadPaths CommandReadPaths(const bash::ParsedCommand&, std::string_view) { return {}; }
  // What the command writes, for the Edit and Write deny rules and the
  // session's protected files; a judgement that cannot tell names nothing.
  virtual ShellWritePaths CommandWritePaths(const bash::ParsedCommand&, std::string_view) { return {}; }

  // Sandbox. |command| is the parse of the input's command.
  virtual bool AutoAllowBashIfSandboxed(const jsonvalue::Object& input, const bash::ParsedCommand& command,
                                        std::string_view workingDirectory, const SandboxOptions& sandbox) = 0;
  virtual bool WorkspaceFileWriteAllowed(std::string_view resolvedPath,
                                         std::string_view workingDirectory,
                                         const SandboxOptions& sandbox) = 0;

  // PowerShell commands.
  virtual bool IsReadOnlyPowerShellCommand(std::string_view command) = 0;
  virtual bool PowerShellRuleMatchesCommand(std::string_view command, std::string_view content,
                                            bool denyMode) = 0;
  virtual bool PermissionModeAllowsPowerShellCommand(std::string_view command,
                                                     std::string_view mode) = 0;
  virtual platform::Result<void> ValidatePowerShell(std::string_view command) = 0;
  virtual platform::Result<void> ValidatePowerShellLocalAutoAllowCommand(
      std::string_view command, std::string_view workingDirectory) = 0;
};

// The session's judgement: shell commands and sandboxed writes by module
// bash, PowerShell commands by module powershell.
std::shared_ptr<ShellSafety> DefaultShellSafety();

// A cautious rule matcher for judgements that script the rest: a rule
// matches a whole command exactly or by its "prefix:*", in allow mode never
// a command holding ; & | < > $ ` ( ) or a line break; |foldCase| compares
// without regard to letter case. In deny mode (deny and ask rules) each segment
// between ";", "&", "|" and line breaks is matched as written and as the
// command it runs (redirections, assignments and plain wrappers dropped,
// the command word by its base name); a command holding expansions,
// substitutions, subshells, groups, quotes or escapes, or a segment whose
// command cannot be told, matches every rule.
bool CautiousRuleMatchesCommand(std::string_view command, std::string_view content, bool denyMode,
                                bool foldCase);

}  // namespace quarn::executor
