/*
 * Turns a command into a process plan by choosing the shell and its arguments, then the child
 * environment for that shell, and last the sandbox decision, which needs both. A failure in the
 * shell step ends the call before any plan is made.
 */
#include "tool/builtin/bash/prepare.h"

#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/sandboxexec/decision.h"
#include "tool/builtin/bash/sandboxexec/search_ahead.h"
#include "tool/builtin/bash/shell_pipe.h"
#include "tool/builtin/bash/shell_snapshot.h"

namespace quarn::bash {

platform::Result<sandboxexec::ShellExecution> PrepareShellExecution(
    std::string_view command, std::string_view workingDirectory, const jsonvalue::Object& input,
    const sandboxexec::Options& options, const ParsedCommand* parsed) {
  // Points into options, or is null when no environment was given, so it must not outlive options.
  const env::Map* environment = options.Environment ? &*options.Environment : nullptr;
  // A run that waits for the shell snapshot has the sandbox's search of the
  // project (when it will run sandboxed) made meanwhile.
  if (shellSnapshotPendingWithEnvironment(preferredUserShellWithEnvironment(environment), environment)) {
    sandboxexec::BeginProtectedPathSearch(input, workingDirectory, options, parsed);
  }
  auto shell = shellCommandWithEnvironment(command, environment);
  if (!shell) return std::unexpected(shell.error());
  const std::vector<std::string> base = ShellEnvironmentForShell(shell->Shell, environment);
  auto plan = sandboxexec::PrepareCommandExecutionWithEnvironment(shell->Shell, shell->Args, command,
                                                                  workingDirectory, input, base, options, parsed);
  // A failed plan passes through untouched. Only a plain plan is given the options' environment
  // here; a sandboxed one keeps the configuration the decision made.
  if (plan && !plan->Sandboxed) plan->SandboxConfig.Environment = options.Environment;
  return plan;
}

void PrewarmShellSnapshot(const sandboxexec::Options& options) {
  const env::Map* environment = options.Environment ? &*options.Environment : nullptr;
  const std::string shell = preferredUserShellWithEnvironment(environment);
  // With no preferred shell there is nothing to snapshot.
  if (!shell.empty()) startShellSnapshotWithEnvironment(shell, environment);
}

}  // namespace quarn::bash
