/*
 * Answers the executor's questions about shell commands through the ShellSafety interface. The
 * read-only check and the security parse of a command go to the bash safety module, and rule
 * matching for both shells goes to one shared matcher. The remaining answers are fixed values that
 * do not depend on their arguments. The class has no fields, so no call affects a later one and
 * callers need no order of calls.
 */
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/bash/safety/read_only.h"
#include "tool/builtin/bash/safety/security.h"
#include "tool/executor/seams.h"

namespace quarn::executor {

namespace {

// The session's shell-safety judgement: each answer comes from the module
// that owns it; an answer not built yet stays on the cautious side (no
// auto-allow, rules matched only where the command splits completely).
class shellSafety final : public ShellSafety {
 public:
  bool IsReadOnlyCommandSafeForAutoAllow(std::string_view command, std::string_view workingDirectory) override {
    return bash::IsReadOnlyCommandSafeForAutoAllow(command, workingDirectory);
  }
  bool RuleMatchesCommand(std::string_view command, std::string_view content, bool denyMode) override {
    // The last argument is false for Bash rules and true in the PowerShell counterpart below; it
    // is the one difference between the two calls, so a change to the shared matcher reaches both
    // shells.
    return CautiousRuleMatchesCommand(command, content, denyMode, false);
  }
  bool CompoundCommandAllowedByRules(std::string_view, const std::vector<std::string>&) override {
    return false;
  }
  bool PermissionModeAllowsCommand(std::string_view, std::string_view) override { return false; }
  std::string DestructiveCommandWarning(std::string_view) override { return {}; }
  std::vector<permission::Update> PermissionSuggestions(std::string_view) override { return {}; }
  platform::Result<void> ParseCommandSecurity(std::string_view command) override {
    // Only success or the error crosses this interface: anything the parser yields on success is
    // dropped, and its error is passed on unchanged for the caller to report.
    if (auto r = bash::parseCommandSecurity(command); !r) return std::unexpected(r.error());
    return {};
  }
  platform::Result<void> ValidateLocalAutoAllowCommand(std::string_view, std::string_view, bool) override {
    return {};
  }
  platform::Result<void> ValidatePathConstraints(std::string_view, std::string_view, bool) override {
    return {};
  }
  platform::Result<void> ValidateSedConstraints(std::string_view, bool) override { return {}; }
  bool AutoAllowBashIfSandboxed(const jsonvalue::Object&, std::string_view, const SandboxOptions&) override {
    return false;
  }
  bool WorkspaceFileWriteAllowed(std::string_view, std::string_view, const SandboxOptions&) override {
    return false;
  }
  bool IsReadOnlyPowerShellCommand(std::string_view) override { return false; }
  bool PowerShellRuleMatchesCommand(std::string_view command, std::string_view content,
                                    bool denyMode) override {
    return CautiousRuleMatchesCommand(command, content, denyMode, true);
  }
  bool PermissionModeAllowsPowerShellCommand(std::string_view, std::string_view) override { return false; }
  platform::Result<void> ValidatePowerShell(std::string_view) override { return {}; }
  platform::Result<void> ValidatePowerShellLocalAutoAllowCommand(std::string_view, std::string_view) override {
    return {};
  }
};

}  // namespace

// Each call makes a separate object, but as the class keeps no state the objects are
// interchangeable.
std::shared_ptr<ShellSafety> DefaultShellSafety() { return std::make_shared<shellSafety>(); }

}  // namespace quarn::executor
