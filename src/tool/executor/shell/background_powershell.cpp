// Background PowerShell commands: explicit starts, and the hand-off of a
// foreground command that outlasted its budget. The task's record is a
// shell task whose "shell" is "PowerShell"; its exit code comes from the
// wrapper's status file.

#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/powershell/judgement.h"
#include "tool/builtin/powershell/run.h"
#include "tool/executor/tasks/background_tasks.h"
#include "tool/executor/internal.h"
#include "tool/executor/runtime.h"
#include "tool/executor/shell/shell_handoff_internal.h"
#include "tool/executor/shell/shells.h"

namespace quarn::executor {

namespace {

// Both the explicit start and the hand-off reserve their output under this prefix.
constexpr std::string_view kPowerShellPrefix = "powershell";

// Explicit starts and hand-offs both build their record here, so the two cannot differ in the
// "shell" field.
jsonvalue::Object powerShellTaskEntry(std::string_view id, std::string_view command, std::string_view outputPath,
                                      const tool::Request& request) {
  jsonvalue::Object record = newShellTaskEntry(id, command, outputPath, request);
  record.Set("shell", "PowerShell");
  return record;
}

// The process outcome read against the status file, then the command's own
// reading of a failing exit code ("No matches found" is not a failure).
taskCompletionMaker powerShellCompletion(platform::Context taskCtx, std::string command,
                                         std::function<std::optional<powershell::CommandStatus>()> status) {
  // The context and the status source are captured by value and asked only when the completion is
  // made, so a context that ended while the command ran is seen.
  return [taskCtx, command = std::move(command), status = std::move(status)](
             const std::optional<platform::Error>& processError, std::string_view text) {
    const std::optional<platform::Error> contextError = taskCtx.Err();
    const auto outcome = powershell::ResolveProcessOutcome(processError, contextError, status());
    TaskCompletion c = taskCompletionFromOutcome(
        contextError, processError, text,
        ShellProcessOutcome{.ExitCode = outcome.ExitCode, .Failed = outcome.Failed, .EndedByContext = outcome.Interrupted});
    // Only a failure with a non-negative exit code from an uninterrupted run is read again. A
    // cancelled command or one without an exit code keeps the result it already has.
    if (c.Status == TaskEnd::kFailed && outcome.ExitCode >= 0 && !outcome.Interrupted) {
      const auto meaning = powershell::InterpretPowerShellExitCode(command, outcome.ExitCode);
      if (!meaning.IsError) {
        c.Status = TaskEnd::kCompleted;
        c.Error.clear();
        // The message goes on a line of its own: output "a" becomes "a", a newline and the
        // message, while empty output becomes the message alone.
        if (!meaning.Message.empty()) c.Output += (c.Output.empty() ? "" : "\n") + meaning.Message;
      }
    }
    return c;
  };
}

}  // namespace

// Takes its resources in turn (output reservation, prepared execution, context, task record), and
// each failure gives back what was taken so far. Once RunTask accepts the runner, the runner
// answers for closing and finishing, and this method returns only the id and path.
platform::Result<powershell::PowerShellBackgroundTask> Shells::startBackgroundPowerShellTask(
    const platform::Context& ctx, const tool::Request& marked, const powershell::BackgroundCommand& command,
    const std::string& workingDirectory, std::chrono::nanoseconds timeout) {
  // TakeHostApproval works on this copy, and everything below reads the copy rather than the
  // caller's request.
  tool::Request request = marked;
  BackgroundTaskManager m = rt_.newBackgroundTaskManager(TakeHostApproval(request));
  // Resolved before any output is reserved, so a failure here has nothing to undo.
  auto resolved = powershell::ResolvePowerShellWithEnvironment(m.Environment);
  if (!resolved) return std::unexpected(resolved.error());
  auto reserved = m.reserveTaskOutput(kPowerShellPrefix, workingDirectory);
  if (!reserved) return std::unexpected(reserved.error());
  auto prepared = powershell::PrepareExecution(resolved->ExecutablePath, command.Script, command.Original,
                                               workingDirectory, request.Input, m.Environment,
                                               sandboxexec::LabelledForRequest(
                                                   m.BashOptions, request, powershell::RunningPowerShellCommand::kShellName));
  if (!prepared) {
    // At this point only the reservation exists; the context and the execution that failLaunch
    // also ends come later.
    removeReservedOutput(*reserved);
    return std::unexpected(prepared.error());
  }
  const jsonvalue::Object record = powerShellTaskEntry(reserved->ID, command.Original, reserved->Path, request);
  auto [taskCtx, cancel] = backgroundTaskContext(ctx, timeout);
  auto done = std::make_shared<platform::Event>();
  const std::string id = reserved->ID;
  const std::string path = reserved->Path;
  std::shared_ptr<powershell::PreparedExecution> execution = *prepared;
  // Undoes a launch after the context exists. It fires the event so that nobody waits for a
  // process that never ran, and it captures by reference, so it is usable only within this call.
  auto failLaunch = [&](const platform::Error& error) -> platform::Result<powershell::PowerShellBackgroundTask> {
    cancel();
    done->Fire();
    removeReservedOutput(*reserved);
    execution->Close();
    return std::unexpected(error);
  };
  // The record is stored before the runner starts, so a command that ends at once still finds its
  // task. The stored cancel function and event let others stop the task or wait for it.
  if (auto stored = m.putRunningTask(id, record, [cancel] { cancel(); }, done); !stored) return failLaunch(stored.error());
  // The descriptor moves into shared ownership so that the runner can hold it after this method
  // returns. From here on reserved->File no longer owns it.
  auto output = std::make_shared<platform::UniqueFd>(std::move(reserved->File));
  auto started = m.RunTask([m, id, original = command.Original, output, execution, taskCtx, cancel, done] {
    runShellTaskProcess(
        m, id,
        {.Command = execution->NewCommand(),
         .Output = output,
         .CloseExecution = [execution] { execution->Close(); },
         .AfterExit = [execution](int fd) { bash::AppendSandboxSettleNote(fd, execution->Plan()); },
         .TaskCtx = taskCtx,
         .Cancel = cancel,
         .Done = done,
         .Finish = [&](const std::optional<platform::Error>& processError, const std::function<void()>& cleanup) {
           // Read before the clean-up removes the file.
           const auto status = execution->Status();
           auto postProcess = [&status](std::string_view text) {
             return std::pair<std::string, std::string>{bash::StripQuarnAgentHints(text),
                                                        status ? status->FinalCWD : ""};
           };
           // Hands over the raw process error together with the status already read, so the
           // completion maker does not go back to the status file after the clean-up.
           m.finishShellTask(id, output->get(), processError, cleanup, postProcess,
                             powerShellCompletion(taskCtx, original, [status] { return status; }));
         }});
  });
  if (!started) {
    // failLaunch does not touch the stored record, so it is dropped here first.
    forgetUnstartedTask(m, id);
    // Gives the descriptor back to the reservation, so that removeReservedOutput gets it whole, as
    // in the earlier failures.
    reserved->File = std::move(*output);
    return failLaunch(started.error());
  }
  return powershell::PowerShellBackgroundTask{id, path};
}

// Reserves the task's id, output file and record before anyone knows whether the command will
// outlast its budget. The returned lease then either adopts the running command as this task or
// releases the output. The timeout argument is not used here.
platform::Result<powershell::BackgroundLease> Shells::prepareBackgroundPowerShellTask(
    const platform::Context& ctx, const tool::Request& request, const std::string& command,
    const std::string& workingDirectory, std::chrono::nanoseconds) {
  BackgroundTaskManager m = rt_.newBackgroundTaskManager();
  auto reserved = m.reserveTaskOutput(kPowerShellPrefix, workingDirectory);
  if (!reserved) return std::unexpected(reserved.error());
  const std::string id = reserved->ID;
  const std::string path = reserved->Path;
  // Shared by the lease and the release function, so the file lives as long as either may still
  // need it.
  auto output = std::make_shared<bash::BashOutputFile>(std::move(reserved->File), path);
  const jsonvalue::Object record = powerShellTaskEntry(id, command, path, request);
  auto release = [output] { output->Cleanup(); };
  // Captures by value because it runs when an adopted command ends, long after this method has
  // returned.
  auto finish = [m, id, command, workingDirectory, request](
                    const std::shared_ptr<powershell::RunningPowerShellCommand>& running,
                    const std::optional<platform::Error>& waitErr, const platform::Context& taskCtx) {
    const auto status = running->Status();
    const auto violations = running->SandboxViolationOptions();
    // The final directory comes from the status file, not from the text. Hints are stripped before
    // the violation check, so the annotation is added to the text the task will show, on a new
    // line: "out" becomes "out", a newline and the annotation.
    auto postProcess = [&](std::string_view text) {
      std::string stripped = bash::StripQuarnAgentHints(text);
      auto processed = sandboxexec::ProcessViolationOutput(taskCtx, command, workingDirectory, stripped, request,
                                                           violations);
      if (!processed.Annotation.empty()) {
        if (!stripped.empty() && !stripped.ends_with('\n')) stripped += '\n';
        stripped += processed.Annotation;
      }
      return std::pair<std::string, std::string>{std::move(stripped), status ? status->FinalCWD : ""};
    };
    // No clean-up function is passed here, unlike in the explicit start.
    m.finishShellTask(id, running->OutputFile()->Fd(), waitErr, nullptr, postProcess,
                      powerShellCompletion(taskCtx, command, [status] { return status; }));
  };
  auto adopt = shellHandOffAdopter<powershell::RunningPowerShellCommand>(m, id, record, release, ctx, finish);
  // The adopter and the lease get the same release function, so both give up the output in the
  // same way.
  return powershell::NewBackgroundLease(powershell::PowerShellBackgroundTask{id, path}, output, adopt, release);
}

}  // namespace quarn::executor
