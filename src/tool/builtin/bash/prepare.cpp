#include "tool/builtin/bash/prepare.h"

#include "tool/builtin/bash/sandboxexec/environment.h"
#include "tool/builtin/bash/shell_pipe.h"
#include "tool/input.h"

namespace quarn::bash {

platform::Result<sandboxexec::ShellExecution> PrepareShellExecution(
    std::string_view command, std::string_view, const jsonvalue::Object& input,
    std::span<const sandboxexec::Options> options) {
  const auto merged = sandboxexec::EnvironmentSnapshot(options);
  const env::Map* environment = merged ? &*merged : nullptr;
  auto shell = shellCommandWithEnvironment(command, environment);
  if (!shell) return std::unexpected(shell.error());
  // Until the sandbox decision is built every plan runs the shell directly;
  // a call that was approved only inside the sandbox must not run at all.
  if (tool::BoolInput(input, "_require_sandbox")) {
    return platform::Fail(std::string(kSandboxRequiredUnavailable));
  }
  sandboxexec::ShellExecution plan;
  plan.Shell = shell->Shell;
  plan.Args = std::move(shell->Args);
  plan.Env = ShellEnvironmentForShell(plan.Shell, environment);
  plan.SandboxConfig.Environment = merged;
  return plan;
}

}  // namespace quarn::bash
