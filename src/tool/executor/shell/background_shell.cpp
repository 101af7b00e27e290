// Background shell commands: explicit Bash and Monitor starts, and the
// hand-off of a foreground Bash command that outlasted its budget.

#include <memory>
#include <mutex>

#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/prepare.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/executor/internal.h"
#include "tool/executor/tasks/background_tasks.h"
#include "tool/executor/runtime.h"
#include "tool/executor/shell/shell_handoff_internal.h"
#include "tool/executor/shell/shells.h"
#include "tool/process_group.h"

namespace quarn::executor {

namespace {

// The two prefixes name the reserved output. The kind is written into the record, and only for
// Monitor tasks.
constexpr std::string_view kBashPrefix = "bash";
constexpr std::string_view kMonitorPrefix = "monitor";
constexpr std::string_view kMonitorKind = "monitor";

// Bash reports its final directory inside the output, through the wrapping that startShell gives
// the command, so that part is split off before the hints are stripped. The pair is the text to
// show, then the directory.
std::pair<std::string, std::string> bashOutputPostProcess(std::string_view text) {
  auto [rest, finalCWD] = bash::ExtractFinalCWD(text);
  return {bash::StripQuarnAgentHints(rest), finalCWD};
}

// Bash has no status file, so the exit is judged from the process error and the context alone. The
// context is asked when the process has ended, not when the maker is built.
taskCompletionMaker completionFromProcess(platform::Context taskCtx) {
  return [taskCtx](const std::optional<platform::Error>& processError, std::string_view text) {
    const std::optional<platform::Error> contextError = taskCtx.Err();
    return taskCompletionFromOutcome(contextError, processError, text,
                                     shellProcessOutcomeFromProcess(processError, contextError));
  };
}

// Common path of the Bash and Monitor starts. It reserves output, prepares the sandboxed command,
// stores the record and only then starts the runner; each failure undoes the steps before it. An
// empty kind leaves the record as a plain shell task.
platform::Result<bash::BackgroundTask> startShell(BackgroundTaskManager m, const platform::Context& ctx,
                                                  const tool::Request& request, const std::string& command,
                                                  const std::string& workingDirectory,
                                                  std::chrono::nanoseconds timeout, std::string_view prefix,
                                                  std::string_view kind) {
  auto reserved = m.reserveTaskOutput(prefix, workingDirectory);
  if (!reserved) return std::unexpected(reserved.error());
  auto plan =
      bash::PrepareShellExecution(bash::CommandWithFinalCWD(command), workingDirectory, request.Input,
                                  sandboxexec::LabelledForRequest(m.BashOptions, request,
                                                                  bash::RunningBashCommand::kShellName));
  if (!plan) {
    removeReservedOutput(*reserved);
    return std::unexpected(plan.error());
  }
  jsonvalue::Object record = newShellTaskEntry(reserved->ID, command, reserved->Path, request);
  // The kind is set twice, at the top of the record and in its metadata. The metadata is cloned,
  // extended and set again, so its other entries stay.
  if (!kind.empty()) {
    record.Set("kind", kind);
    jsonvalue::Object metadata = jsonvalue::CloneMap(record.Get("metadata").AsObject());
    metadata.Set("kind", kind);
    record.Set("metadata", std::move(metadata));
  }
  auto [taskCtx, cancel] = backgroundTaskContext(ctx, timeout);
  auto done = std::make_shared<platform::Event>();
  const std::string id = reserved->ID;
  const std::string path = reserved->Path;
  // Ends the context, wakes waiters, then removes the output and closes the plan. It does not
  // remove a stored record, so a failure after putRunningTask must do that itself.
  auto failLaunch = [&](const platform::Error& error) -> platform::Result<bash::BackgroundTask> {
    cancel();
    done->Fire();
    removeReservedOutput(*reserved);
    plan->Close();
    return std::unexpected(error);
  };
  // Stored before the start, so that a command which ends at once has a record to finish.
  if (auto stored = m.putRunningTask(id, record, [cancel] { cancel(); }, done); !stored) {
    return failLaunch(stored.error());
  }
  auto output = std::make_shared<platform::UniqueFd>(std::move(reserved->File));
  // The runner may outlive this call, so it holds copies: the plan is copied out of the result,
  // and the descriptor is shared through output. The original plan stays behind for failLaunch to
  // close.
  auto runner = [m, id, workingDirectory, output, plan = *plan, taskCtx, cancel, done] {
    runShellTaskProcess(
        m, id,
        {.Command = bash::ShellExecutionCommand(plan, workingDirectory),
         .Output = output,
         .CloseExecution = [plan] { plan.Close(); },
         .AfterExit = [plan](int fd) { bash::AppendSandboxSettleNote(fd, plan); },
         .TaskCtx = taskCtx,
         .Cancel = cancel,
         .Done = done,
         .Finish = [&](const std::optional<platform::Error>& processError, const std::function<void()>& cleanup) {
           // The process writes to the same descriptor that is read here for the final text, so
           // output must stay open until this returns.
           m.finishShellTask(id, output->get(), processError, cleanup, bashOutputPostProcess,
                             completionFromProcess(taskCtx));
         }});
  };
  auto started =
      m.RunTask ? m.RunTask(runner) : platform::Result<void>(platform::Fail("executor: no background runner"));
  if (!started) {
    forgetUnstartedTask(m, id);
    // The descriptor was moved out for the runner; it returns to the reservation before failLaunch
    // removes it.
    reserved->File = std::move(*output);
    return failLaunch(started.error());
  }
  return bash::BackgroundTask{id, path};
}

}  // namespace

platform::Result<bash::BackgroundTask> Shells::startBackgroundBashTask(const platform::Context& ctx,
                                                                       const tool::Request& request,
                                                                       const std::string& command,
                                                                       const std::string& workingDirectory,
                                                                       std::chrono::nanoseconds timeout) {
  // A copy, because TakeHostApproval works on the request it is given. The approval goes to the
  // manager, and the start uses the same copy.
  tool::Request r = request;
  const bool approved = TakeHostApproval(r);
  return startShell(rt_.newBackgroundTaskManager(approved), ctx, r, command, workingDirectory, timeout, kBashPrefix,
                    "");
}

// The caller passes the approval as an argument, so the request is used as it came. Prefix and
// kind are the only other differences from the Bash start.
platform::Result<bash::BackgroundTask> Shells::startBackgroundMonitorTask(const platform::Context& ctx,
                                                                          const tool::Request& request,
                                                                          const std::string& command,
                                                                          const std::string& workingDirectory,
                                                                          std::chrono::nanoseconds timeout,
                                                                          bool hostApproved) {
  return startShell(rt_.newBackgroundTaskManager(hostApproved), ctx, request, command, workingDirectory, timeout,
                    kMonitorPrefix, kMonitorKind);
}

// Reserves everything the hand-off will need while the command still runs in the foreground. The
// lease carries two outcomes: adopt turns the running command into the task under this id, and
// release cleans up the output. The timeout argument is not used here.
platform::Result<bash::BackgroundLease> Shells::prepareBackgroundBashTask(const platform::Context& ctx,
                                                                          const tool::Request& request,
                                                                          const std::string& command,
                                                                          const std::string& workingDirectory,
                                                                          std::chrono::nanoseconds) {
  BackgroundTaskManager m = rt_.newBackgroundTaskManager();
  auto reserved = m.reserveTaskOutput(kBashPrefix, workingDirectory);
  if (!reserved) return std::unexpected(reserved.error());
  const std::string id = reserved->ID;
  const std::string path = reserved->Path;
  // The lease and the release function share this file, so neither can destroy it while the other
  // holds it.
  auto output = std::make_shared<bash::BashOutputFile>(std::move(reserved->File), path);
  // Built now: the task's start is the preparation, not the hand-off.
  const jsonvalue::Object record = newShellTaskEntry(id, command, path, request);
  auto release = [output] { output->Cleanup(); };
  // Runs at the end of an adopted command, after this method has returned, hence the captures by
  // value. The text goes through the same post-processing as an explicit start, so the final
  // directory is split off in both cases.
  auto finish = [m, id](const std::shared_ptr<bash::RunningBashCommand>& running,
                        const std::optional<platform::Error>& waitErr, const platform::Context& taskCtx) {
    m.finishShellTask(id, running->OutputFile(), waitErr, nullptr, bashOutputPostProcess,
                      completionFromProcess(taskCtx));
  };
  auto adopt = shellHandOffAdopter<bash::RunningBashCommand>(m, id, record, release, ctx, finish);
  return bash::NewBackgroundLease(bash::BackgroundTask{id, path}, output, adopt, release);
}

}  // namespace quarn::executor
