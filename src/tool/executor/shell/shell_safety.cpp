/*
 * Answers the executor's permission questions by forwarding each one to the module that owns the
 * judgement, and keeps no state of its own. Bash questions that arrive with a parse pass that
 * parse on, so the text is not parsed again here; PowerShell questions carry only the command
 * text. What is left to do is fitting shapes: turning the Bash module's path records into the
 * executor's, and reordering arguments for the sandbox.
 */
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/destructive_warning.h"
#include "tool/builtin/bash/safety/path_validation.h"
#include "tool/builtin/bash/safety/permissions.h"
#include "tool/builtin/bash/safety/read_only.h"
#include "tool/builtin/bash/safety/security.h"
#include "tool/builtin/bash/safety/sed_validation.h"
#include "tool/builtin/bash/sandboxexec/decision.h"
#include "tool/builtin/bash/sandboxexec/workspace_write.h"
#include "tool/builtin/powershell/judgement.h"
#include "tool/executor/shell/shell_safety.h"

namespace quarn::executor {

namespace {

// The session's shell-safety judgement: each answer comes from the module
// that owns it (bash for shell commands, powershell for PowerShell ones).
class BuiltinShellSafety final : public ShellSafety {
 public:
  // This form has only the text to pass on. It shares its name with the parsed form below, and the
  // type of the first argument picks between them.
  bool RuleMatchesCommand(std::string_view command, std::string_view content, bool denyMode) override {
    return bash::RuleMatchesCommand(command, content, denyMode);
  }
  std::string DestructiveCommandWarning(std::string_view command) override {
    return bash::DestructiveCommandWarning(command);
  }
  std::vector<permission::Update> PermissionSuggestions(std::string_view command) override {
    return bash::PermissionSuggestions(command);
  }

  // Shell commands as parsed once per call.
  bool IsReadOnlyCommandSafeForAutoAllow(const bash::ParsedCommand& command,
                                         std::string_view workingDirectory) override {
    return bash::IsReadOnlyCommandSafeForAutoAllow(command, workingDirectory);
  }
  bool RuleMatchesCommand(const bash::ParsedCommand& command, std::string_view content, bool denyMode) override {
    return bash::RuleMatchesCommand(command, content, denyMode);
  }
  bool CompoundCommandAllowedByRules(const bash::ParsedCommand& command,
                                     const std::vector<std::string>& contents) override {
    return bash::CompoundCommandAllowedByRules(command, contents);
  }
  bool PermissionModeAllowsCommand(const bash::ParsedCommand& command, std::string_view mode) override {
    return bash::PermissionModeAllowsCommand(command, mode);
  }
  platform::Result<void> ParseCommandSecurity(const bash::ParsedCommand& command) override {
    // No rule is applied here: the preflight result comes from the parsed command itself. Its
    // error is copied out, and a success value is dropped because callers only learn whether the
    // check passed.
    if (const auto& r = command.Preflight(); !r) return std::unexpected(r.error());
    return {};
  }
  platform::Result<void> ValidateLocalAutoAllowCommand(const bash::ParsedCommand& command,
                                                       std::string_view workingDirectory, bool) override {
    // The edits-accepted flag is unnamed and not passed on, so the answer is the same whether or
    // not edits are accepted.
    return bash::ValidateLocalAutoAllowCommand(command, workingDirectory);
  }
  platform::Result<void> ValidatePathConstraints(const bash::ParsedCommand& command, std::string_view workingDirectory,
                                                 bool acceptEdits) override {
    return bash::validatePathConstraints(command, workingDirectory, acceptEdits);
  }
  platform::Result<void> ValidateSedConstraints(const bash::ParsedCommand& command, bool acceptEdits) override {
    return bash::validateSedConstraints(command, acceptEdits);
  }
  ShellReadPaths CommandReadPaths(const bash::ParsedCommand& command, std::string_view workingDirectory) override {
    bash::CommandReadPaths r = bash::commandReadPaths(command, workingDirectory);
    // Filled by position, and the first three members share one type: swapping two of them would
    // still compile and report, say, whole trees as single files.
    return ShellReadPaths{std::move(r.Files), std::move(r.Trees), std::move(r.Patterns), r.Dynamic};
  }
  ShellWritePaths CommandWritePaths(const bash::ParsedCommand& command, std::string_view workingDirectory) override {
    bash::CommandWritePaths w = bash::commandWritePaths(command, workingDirectory);
    // The member order differs from the read record: Trees comes last, after Dynamic. Keep this
    // list in step with the struct's declaration.
    return ShellWritePaths{std::move(w.Files), std::move(w.Patterns), w.Dynamic, std::move(w.Trees)};
  }
  bool AutoAllowBashIfSandboxed(const jsonvalue::Object& input, const bash::ParsedCommand& command,
                                std::string_view workingDirectory, const SandboxOptions& sandbox) override {
    // The parse goes along by pointer beside the raw input, so it must come from that input's
    // command and stay alive for the call.
    return sandboxexec::AutoAllowBashIfSandboxed(input, workingDirectory, sandbox, &command);
  }
  bool WorkspaceFileWriteAllowed(std::string_view path, std::string_view workingDirectory,
                                 const SandboxOptions& sandbox) override {
    // The interface expects a path that is already resolved; nothing here follows links or makes
    // it absolute.
    return sandboxexec::WorkspaceFileWriteAllowed(path, workingDirectory, sandbox);
  }
  bool IsReadOnlyPowerShellCommand(std::string_view command) override {
    return powershell::IsReadOnlyPowerShellCommand(command);
  }
  bool PowerShellRuleMatchesCommand(std::string_view command, std::string_view content, bool denyMode) override {
    return powershell::PowerShellRuleMatchesCommand(command, content, denyMode);
  }
  bool PermissionModeAllowsPowerShellCommand(std::string_view command, std::string_view mode) override {
    return powershell::PermissionModeAllowsPowerShellCommand(command, mode);
  }
  platform::Result<void> ValidatePowerShell(std::string_view command) override {
    return powershell::ValidatePowerShell(command);
  }
  platform::Result<void> ValidatePowerShellLocalAutoAllowCommand(std::string_view command,
                                                                 std::string_view workingDirectory) override {
    return powershell::ValidatePowerShellLocalAutoAllowCommand(command, workingDirectory);
  }
};

}  // namespace

// Each call makes a new object; as the class has no data members, separate instances answer alike.
std::shared_ptr<ShellSafety> DefaultShellSafety() { return std::make_shared<BuiltinShellSafety>(); }

}  // namespace quarn::executor
