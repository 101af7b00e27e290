#pragma once

// Work that outlives the tool call that started it: background shell
// commands (Bash, Monitor, PowerShell), commands handed off from the
// foreground, and any other run that keeps a "running" record in the task
// store (subagents, host-driven tasks). Every such run is
//   - a record in the executor's task state ("id", "type", "status"
//     "running", "output_file", ...), stored with
//   - a stop operation (the Cancels entry, called by StopTask and by the
//     executor's close) and a done signal (the Done entry, which a stop
//     waits on for at most one second),
//   - a runner on the executor's background pool that ends the run: it
//     records the completion (completeTask for shells, finishTaskRun of the
//     executor for other kinds; a record that was stopped first keeps
//     "killed" and its one notification) and then calls
//     finishBackgroundTask.
// The manager is a plain value assembled by the executor for every start;
// every copy shares the executor's task store (its records and their lock),
// so a run keeps the store alive until it ends.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/task/task_pool.h"
#include "protocol/jsonvalue/tree.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/executor/tasks/task_output_store.h"
#include "tool/executor/tasks/task_store.h"
#include "tool/tool.h"

namespace quarn::executor {

inline constexpr std::string_view kTaskTypeLocalShell = "local_shell";
inline constexpr std::string_view kErrBackgroundStateNotConfigured = "background task state is not configured";
inline constexpr std::string_view kErrBackgroundOutputPathNotConfigured =
    "background task output path provider is not configured";

// The status a finished run leaves in its record.
enum class TaskEnd { kCompleted, kFailed, kCancelled };
// "completed", "failed", "cancelled".
std::string_view taskEndText(TaskEnd end);

// How one run ended, as the shell runners record it.
struct TaskCompletion {
  int ExitCode = 0;
  std::string FinalCWD;
  std::string Output;
  TaskEnd Status = TaskEnd::kCompleted;
  std::string Error;
  std::string OutputOperation;  // "read" or "write" when the output file failed
  std::optional<platform::Error> OutputError;
};

// The process outcome behind a completion.
struct ShellProcessOutcome {
  int ExitCode = 0;
  bool Failed = false;
  bool EndedByContext = false;
};

// A context that keeps the values of |parent| but not its cancellation or
// deadline; a positive |timeout| gives it a deadline of its own, zero or
// less none.
platform::WithCancelResult backgroundTaskContext(const platform::Context& parent,
                                                 std::chrono::nanoseconds timeout);

// The "local_shell" record of a command not yet stored: "running", with
// "metadata" {"_internal": false, "tool_use_id"}.
jsonvalue::Object newShellTaskEntry(std::string_view id, std::string_view command, std::string_view outputPath,
                                    const tool::Request& request);

// Exit code -1, "failed", "failed to <operation> background output file: <error>".
TaskCompletion taskOutputFailure(std::string_view operation, const platform::Error& error);
ShellProcessOutcome shellProcessOutcomeFromProcess(const std::optional<platform::Error>& processError,
                                                   const std::optional<platform::Error>& contextError);
// The completion of |text| after |outcome|: timed out ("failed"), aborted
// ("cancelled"), failed, or "completed".
TaskCompletion taskCompletionFromOutcome(const std::optional<platform::Error>& contextError,
                                         const std::optional<platform::Error>& processError, std::string_view text,
                                         const ShellProcessOutcome& outcome);

// The text and the final working directory after a run.
using taskOutputPostProcess = std::function<std::pair<std::string, std::string>(std::string_view)>;
using taskCompletionMaker =
    std::function<TaskCompletion(const std::optional<platform::Error>& processError, std::string_view text)>;

// The id and output file a run reserved; the caller owns the descriptor.
struct ReservedTaskOutput {
  std::string ID;
  std::string Path;
  platform::UniqueFd File;
};

struct BackgroundTaskManager {
  sandboxexec::Options BashOptions;
  tool::SandboxViolationHandler SandboxViolationHandler;
  std::optional<env::Map> Environment;
  std::string OutputRoot;
  std::function<std::string(std::string_view)> OutputFilePath;
  std::shared_ptr<TaskStore> Store;
  std::function<void(const platform::Context&, std::string_view, const jsonvalue::Object&,
                     const jsonvalue::Object&)>
      EmitTaskUpdated;
  std::function<void(std::string_view, const jsonvalue::Object&)> PersistTask;
  tool::TaskNotificationHandler NotifyTask;
  std::function<void(const TaskOutputDiagnostic&)> Diagnostics;
  // Runs a runner on the executor's background pool; fails once the
  // executor is closed.
  std::function<platform::Result<void>(std::function<void()>)> RunTask;

  // A fresh id with |prefix| and its output file, created exclusively under
  // OutputRoot (|workingDirectory| when that is blank).
  platform::Result<ReservedTaskOutput> reserveTaskOutput(std::string_view prefix,
                                                         std::string_view workingDirectory) const;
  // Stores a copy of |record| with the run's stop operation and done signal.
  platform::Result<void> putRunningTask(const std::string& id, const jsonvalue::Object& record, TaskCancel cancel,
                                        TaskDone done) const;
  // Reads the output file (bounded), post-processes and rewrites it, runs
  // |release| and records the completion.
  void finishShellTask(const std::string& id, int outputFd, const std::optional<platform::Error>& processError,
                       const std::function<void()>& release, const taskOutputPostProcess& postProcess,
                       const taskCompletionMaker& makeCompletion) const;
  // Writes |completion| into a record that is still running or pending; a
  // stopped or finished record is left alone. One notification per run.
  void completeTask(const std::string& id, const TaskCompletion& completion) const;
  // Fires the done signal and drops the Done entry when it is still this run's.
  void finishBackgroundTask(const std::string& id, const TaskDone& done) const;
};

// The executor's pool of background runners, made on first use. Once closed
// it refuses new runners; its stop ends the pool's context and waits for the
// runners, whose runs were cancelled first.
class BackgroundRunPool {
 public:
  // Fails once the pool is closed.
  platform::Result<void> submit(std::function<void(const platform::Context&)> task);
  // Refuses later runners. Idempotent.
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }
  void stop();

 private:
  std::mutex mu_;
  std::shared_ptr<platform::TaskPool> pool_;  // under mu_
  std::atomic<bool> closed_{false};
};

}  // namespace quarn::executor
