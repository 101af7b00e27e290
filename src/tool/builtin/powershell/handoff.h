#pragma once

// A PowerShell command whose output goes to a background task's file and
// whose life is not tied to its tool call, so that a background task can
// adopt it while it runs; and the reservation of such a task.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/sandboxexec/violations.h"
#include "tool/builtin/powershell/execution.h"

namespace quarn::powershell {

// A background task's id and the path of its output file.
struct PowerShellBackgroundTask {
  std::string ID;
  std::string OutputPath;
};

// The started process (a shell command run of the Bash tool's kind, both
// streams into the output file) and the prepared execution it came from.
// Adoption and foreground cancellation exclude each other.
class RunningPowerShellCommand {
 public:
  static constexpr std::string_view kShellName = "PowerShell";

  RunningPowerShellCommand(std::shared_ptr<bash::RunningBashCommand> process,
                           std::shared_ptr<PreparedExecution> execution, sandboxexec::ViolationOptions violations);

  // Ends when the process has ended and its outcome is kept.
  platform::Context Done() const;
  bash::CommandEnd Wait() const;
  std::optional<CommandStatus> Status() const;
  bool TryAdopt();
  void CancelForeground(std::optional<platform::Error> reason = std::nullopt);
  void Cancel();
  // Once: cancels, closes the output file and the prepared execution.
  void Close();
  sandboxexec::ViolationOptions SandboxViolationOptions() const;
  const std::shared_ptr<bash::BashOutputFile>& OutputFile() const;
  const std::shared_ptr<PreparedExecution>& Execution() const { return execution_; }

 private:
  std::shared_ptr<bash::RunningBashCommand> process_;
  std::shared_ptr<PreparedExecution> execution_;
  mutable std::mutex mu_;
  sandboxexec::ViolationOptions violations_;
  std::once_flag closeOnce_;
};

// Fails with "PowerShell output file is not available" without an open
// file; the output file stays open on failure (its owner keeps it).
platform::Result<std::shared_ptr<RunningPowerShellCommand>> startRunningPowerShellCommand(
    std::shared_ptr<bash::BashOutputFile> output, const tool::SandboxViolationHandler& handler,
    const std::string& executable, std::string_view script, std::string_view command,
    const std::string& workingDirectory, const jsonvalue::Object& input, const std::optional<env::Map>& environment,
    const sandboxexec::Options& options);

using BackgroundLease = bash::ShellBackgroundLease<RunningPowerShellCommand, PowerShellBackgroundTask>;

inline BackgroundLease NewBackgroundLease(PowerShellBackgroundTask task, std::shared_ptr<bash::BashOutputFile> output,
                                          BackgroundLease::AdoptFunc adopt, BackgroundLease::ReleaseFunc release) {
  return BackgroundLease(std::move(task), std::move(output), std::move(adopt), std::move(release));
}

}  // namespace quarn::powershell
