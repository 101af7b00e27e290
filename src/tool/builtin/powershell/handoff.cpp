/*
 * Runs a PowerShell command on the process code it shares with bash, with a time budget after
 * which the run can be handed off. RunningPowerShellCommand pairs the bash-side process with the
 * PreparedExecution behind it: waiting, adopting and cancelling go to the process, the status
 * comes from the execution, and Close ends both. runAutoBackgroundPowerShell obtains a lease with
 * an output file, starts the command into that file and waits. If the wait returns no result of
 * its own, it collects status and output, closes the command, releases the lease and builds the
 * completed result.
 */
#include "tool/builtin/powershell/handoff.h"

#include <algorithm>
#include <atomic>

#include "fmt/format.h"
#include "tool/builtin/bash/run_shared.h"
#include "tool/builtin/powershell/run_internal.h"

namespace quarn::powershell {
namespace {

constexpr int64_t kProgressTailBytes = 65536;

}  // namespace

RunningPowerShellCommand::RunningPowerShellCommand(std::shared_ptr<bash::RunningBashCommand> process,
                                                   std::shared_ptr<PreparedExecution> execution,
                                                   sandboxexec::ViolationOptions violations)
    : process_(std::move(process)), execution_(std::move(execution)), violations_(std::move(violations)) {}

platform::Context RunningPowerShellCommand::Done() const { return process_->Done(); }

bash::CommandEnd RunningPowerShellCommand::Wait() const {
  return process_->Wait();
}

std::optional<CommandStatus> RunningPowerShellCommand::Status() const {
  // This must be asked before Close, which removes the status file; afterwards the answer is
  // nullopt.
  return execution_ ? execution_->Status() : std::nullopt;
}

bool RunningPowerShellCommand::TryAdopt() { return process_->TryAdopt(); }

void RunningPowerShellCommand::CancelForeground(std::optional<platform::Error> reason) {
  process_->CancelForeground(std::move(reason));
}

void RunningPowerShellCommand::Cancel() { process_->Cancel(); }

void RunningPowerShellCommand::Close() {
  std::call_once(closeOnce_, [this] {
    // The process is closed first, so the plan's clean-up and the removal of the status file come
    // after it.
    process_->Close();
    if (execution_) execution_->Close();
  });
}

sandboxexec::ViolationOptions RunningPowerShellCommand::SandboxViolationOptions() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so the caller holds no reference into guarded state.
  return violations_;
}

const std::shared_ptr<bash::BashOutputFile>& RunningPowerShellCommand::OutputFile() const {
  return process_->Output();
}

platform::Result<std::shared_ptr<RunningPowerShellCommand>> startRunningPowerShellCommand(
    std::shared_ptr<bash::BashOutputFile> output, const tool::SandboxViolationHandler& handler,
    const std::string& executable, std::string_view script, std::string_view command,
    const std::string& workingDirectory, const jsonvalue::Object& input, const std::optional<env::Map>& environment,
    const sandboxexec::Options& options) {
  // This check precedes PrepareExecution, so a missing output file leaves no status file to
  // remove.
  if (!output || output->Fd() < 0) return platform::Fail("PowerShell output file is not available");
  auto execution = PrepareExecution(executable, script, command, workingDirectory, input, environment, options);
  if (!execution) return std::unexpected(execution.error());
  // The prepared execution owns the plan's clean-up; the process only runs it.
  sandboxexec::ShellExecution plan = (*execution)->Plan();
  // Only this copy loses its clean-up; the execution keeps its own and runs it in Close. With both
  // set, the clean-up would have two owners.
  plan.Cleanup = nullptr;
  auto violations = (*execution)->SandboxViolationOptions(handler);
  auto started = bash::startRunningBashCommand(workingDirectory, std::move(output), std::move(plan));
  if (!started) {
    (*execution)->Close();
    return std::unexpected(started.error());
  }
  return std::make_shared<RunningPowerShellCommand>(std::move(*started), std::move(*execution),
                                                    std::move(violations));
}

std::optional<tool::Result> runAutoBackgroundPowerShell(const platform::Context& ctx, const std::string& script,
                                                        const std::string& command,
                                                        const std::string& workingDirectory,
                                                        std::chrono::nanoseconds timeout,
                                                        const tool::Request& request, std::chrono::nanoseconds budget,
                                                        std::string_view reason,
                                                        const tool::ProgressCallback* progress,
                                                        const PowerShellOptions& record) {
  // nullopt means that nothing was prepared or started here, unlike an error result, which ends
  // the call.
  if (budget <= std::chrono::nanoseconds(0)) return std::nullopt;
  if (!record.PrepareBackground) return std::nullopt;
  auto lease = record.PrepareBackground(ctx, request, command, workingDirectory, timeout);
  if (!lease) return tool::ErrorResult("failed to prepare PowerShell background task: " + lease.error().message());
  // The lease is held from here on, so each failure below releases it before returning.
  if (!lease->OutputFile() || lease->OutputFile()->Fd() < 0) {
    lease->Release();
    return tool::ErrorResult("failed to prepare PowerShell background output");
  }
  auto resolved = ResolvePowerShellWithEnvironment(record.Environment);
  if (!resolved) {
    lease->Release();
    return powerShellUnavailableResult(command, workingDirectory);
  }
  const auto options = powerShellSandboxOptionsForRequest(record, request);
  auto started = startRunningPowerShellCommand(lease->OutputFile(), record.SandboxViolationHandler,
                                               resolved->ExecutablePath, script, command, workingDirectory,
                                               request.Input, record.Environment, options);
  if (!started) {
    lease->Release();
    return tool::ErrorResult("failed to start PowerShell command: " + started.error().message());
  }
  std::shared_ptr<RunningPowerShellCommand> cmd = *started;
  bash::HandOffWait wait{.Command = command,
                         .WorkingDirectory = workingDirectory,
                         .Budget = budget,
                         .Reason = std::string(reason),
                         .Start = platform::Clock::now()};
  // A null pointer and an empty callback both mean no progress, and then no tick is installed.
  const bool ticking = progress != nullptr && *progress;
  // The emitter keeps pointers to these locals and OnTick captures them by reference, so they are
  // declared outside the ticking block and have to outlive the wait.
  std::mutex outputMu;
  std::string tailText;
  std::string noStderr;
  PowerShellProgressEmitter emitter(&outputMu, ticking ? *progress : tool::ProgressCallback{}, wait.Start, &tailText,
                                    &noStderr, timeout, powerShellProgressThreshold());
  if (ticking) {
    // The floor keeps the tick above zero: an interval of 0 becomes 1 ms.
    wait.Tick = std::max(powerShellProgressInterval(), std::chrono::milliseconds(1));
    wait.OnTick = [&] {
      // Each tick rereads at most the last 65536 bytes, so its cost does not grow with the output.
      // A failed read just skips the tick.
      if (auto tail = bash::readBashOutputTailHandle(lease->OutputFile()->Fd(), kProgressTailBytes)) {
        {
          // The lock covers only the swap of the text. The emitter was given the same mutex, so it
          // is released before maybeEmit is called.
          std::lock_guard lock(outputMu);
          tailText = std::move(tail->Text);
        }
        emitter.maybeEmit();
      }
    };
  }
  // A result here ends the function without Close or Release, because a handed-off command still
  // needs its process, status file and output.
  if (auto handedOff = bash::waitOrHandOff(ctx, cmd, *lease, wait)) return handedOff;
  auto [waitErr, contextErr] = cmd->Wait();
  // Status, output and violations are gathered before Close and Release. Read after Close, the
  // status would be gone, and ResolveProcessOutcome takes a missing status without a wait error as
  // exit code 0.
  const auto status = cmd->Status();
  auto text = lease->OutputFile()->ReadAll();
  const auto violations = cmd->SandboxViolationOptions();
  cmd->Close();
  lease->Release();
  // A failed read is reported only now, so that the command is closed and the lease released in
  // that case too.
  if (!text) return tool::ErrorResult("failed to read PowerShell output file: " + text.error().message());
  CompletedPowerShellRun run;
  // This is a borrowed pointer to the caller's request, which outlives run because run is used
  // only within this call.
  run.Request = &request;
  run.Command = command;
  run.WorkingDirectory = workingDirectory;
  run.Timeout = timeout;
  run.Stdout = std::move(*text);
  run.WaitError = waitErr;
  run.ContextError = contextErr;
  run.Status = status;
  run.Edition = PowerShellEditionOfPath(resolved->ExecutablePath);
  // The test looks at the script that ran, not at the command text, and the statement has to be
  // its very first characters.
  run.ConstrainedLanguage = script.starts_with(kConstrainedLanguageStatement);
  run.ImageProcessor = record.ImageProcessor;
  run.ViolationOptions = violations;
  return buildCompletedPowerShellResult(ctx, run);
}

}  // namespace quarn::powershell
