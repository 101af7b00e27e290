// The background-task manager: reservation of ids and output files, the
// running record with its stop and done entries, the end of a shell run and
// the executor's pool of runners.

#include "tool/executor/tasks/background_tasks.h"

#include <fmt/format.h>

#include "config/config.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "tool/executor/runtime.h"
#include "tool/executor/shell/shell_handoff_internal.h"
#include "tool/executor/tasks/task_output_store_internal.h"

namespace quarn::executor {

namespace {

// Runners are few and long-lived; each waits on one process or run.
constexpr size_t kBackgroundWorkers = 256;

}  // namespace

platform::WithCancelResult backgroundTaskContext(const platform::Context& parent, std::chrono::nanoseconds timeout) {
  platform::Context detached = platform::WithoutCancel(parent);
  if (timeout <= std::chrono::nanoseconds(0)) return platform::WithCancel(detached);
  const auto now = platform::Clock::now();
  const auto limit = std::chrono::duration_cast<platform::Clock::duration>(
      std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24 * 365 * 100)));
  return platform::WithDeadline(detached, now + limit);
}

jsonvalue::Object newShellTaskEntry(std::string_view id, std::string_view command, std::string_view outputPath,
                                    const tool::Request& request) {
  std::string description = platform::TrimSpace(jsonvalue::StringValueLenient(request.Input.Get("description")));
  if (description.empty()) description = platform::TrimSpace(command);
  jsonvalue::Object record = jsonvalue::Object::New();
  record.Set("id", id);
  record.Set("type", kTaskTypeLocalShell);
  record.Set("subject", description);
  record.Set("description", description);
  record.Set("command", command);
  record.Set("status", kTaskStatusRunning);
  record.Set("start_time", platform::Now().UnixMilli());
  record.Set("output_file", outputPath);
  record.Set("metadata", jsonvalue::Object{{"_internal", false}, {"tool_use_id", request.ToolUseID}});
  return record;
}

std::string_view taskEndText(TaskEnd end) {
  switch (end) {
    case TaskEnd::kFailed:
      return "failed";
    case TaskEnd::kCancelled:
      return "cancelled";
    case TaskEnd::kCompleted:
      break;
  }
  return "completed";
}

TaskCompletion taskOutputFailure(std::string_view operation, const platform::Error& error) {
  TaskCompletion c;
  c.ExitCode = -1;
  c.Output = fmt::format("failed to {} background output file: {}", operation, error.message());
  c.Status = TaskEnd::kFailed;
  c.Error = operation == "read" ? "background output is unreadable" : "background output is unwritable";
  c.OutputOperation = std::string(operation);
  c.OutputError = error;
  return c;
}

ShellProcessOutcome shellProcessOutcomeFromProcess(const std::optional<platform::Error>& processError,
                                                   const std::optional<platform::Error>& contextError) {
  if (!processError) return {};
  if (contextError && (contextError->Is(platform::DeadlineExceeded()) || contextError->Is(platform::Canceled()))) {
    return {.ExitCode = -1, .Failed = true, .EndedByContext = true};
  }
  int code = -1;
  if (const auto* status = processError->As<platform::ExitStatus>(); status && status->Exited()) code = status->code;
  return {.ExitCode = code, .Failed = true};
}

TaskCompletion taskCompletionFromOutcome(const std::optional<platform::Error>& contextError,
                                         const std::optional<platform::Error>& processError, std::string_view text,
                                         const ShellProcessOutcome& outcome) {
  TaskCompletion c;
  c.Output = std::string(platform::TrimTrailingLineEnds(text));
  c.Status = TaskEnd::kCompleted;
  c.ExitCode = outcome.ExitCode;
  auto appendLine = [&c](std::string_view line) {
    if (!c.Output.empty()) c.Output += "\n";
    c.Output += line;
  };
  if (outcome.EndedByContext && contextError && contextError->Is(platform::DeadlineExceeded())) {
    c.Status = TaskEnd::kFailed;
    appendLine("Command timed out");
    c.Error = "command timed out";
  } else if (outcome.EndedByContext && contextError && contextError->Is(platform::Canceled())) {
    c.Status = TaskEnd::kCancelled;
    appendLine("Command was aborted");
    c.Error = "command was aborted";
  } else if (outcome.Failed) {
    c.Status = TaskEnd::kFailed;
    c.Error = processError ? processError->message() : fmt::format("exit code {}", outcome.ExitCode);
  }
  return c;
}

// ---- the manager

platform::Result<ReservedTaskOutput> BackgroundTaskManager::reserveTaskOutput(
    std::string_view prefix, std::string_view workingDirectory) const {
  if (Store == nullptr) return platform::Fail(std::string(kErrBackgroundStateNotConfigured));
  std::string id = [&] {
    auto tasks = Store->lock();
    for (;;) {
      std::string candidate = newRandomTaskID(prefix);
      if (!tasks->Tasks.contains(candidate)) return candidate;
    }
  }();
  if (!OutputFilePath) return platform::Fail(std::string(kErrBackgroundOutputPathNotConfigured));
  const std::string path = OutputFilePath(id);
  std::string root = platform::TrimSpace(OutputRoot);
  if (root.empty()) root = std::string(workingDirectory);
  auto file = createTaskOutputFile(root, path);
  if (!file) return std::unexpected(file.error());
  return ReservedTaskOutput{std::move(id), std::move(file->Path), std::move(file->File)};
}

platform::Result<void> BackgroundTaskManager::putRunningTask(const std::string& id, const jsonvalue::Object& record,
                                                             TaskCancel cancel, TaskDone done) const {
  if (Store == nullptr) return platform::Fail(std::string(kErrBackgroundStateNotConfigured));
  auto tasks = Store->lock();
  tasks->Tasks.insert_or_assign(id, TaskRecord::FromMap(record));
  tasks->Cancels.insert_or_assign(id, std::move(cancel));
  tasks->Done.insert_or_assign(id, std::move(done));
  return {};
}

void BackgroundTaskManager::finishShellTask(const std::string& id, int outputFd,
                                            const std::optional<platform::Error>& processError,
                                            const std::function<void()>& release,
                                            const taskOutputPostProcess& postProcess,
                                            const taskCompletionMaker& makeCompletion) const {
  auto runRelease = [&] {
    if (release) release();
  };
  auto text = readTaskOutputHandle(outputFd);
  if (!text) {
    runRelease();
    completeTask(id, taskOutputFailure("read", text.error()));
    return;
  }
  auto [processed, finalCWD] = postProcess ? postProcess(*text) : std::pair<std::string, std::string>{*text, ""};
  if (auto written = rewriteTaskOutputHandle(outputFd, processed); !written) {
    runRelease();
    completeTask(id, taskOutputFailure("write", written.error()));
    return;
  }
  runRelease();
  TaskCompletion completion = makeCompletion(processError, processed);
  completion.FinalCWD = finalCWD;
  completeTask(id, completion);
}

void BackgroundTaskManager::completeTask(const std::string& id, const TaskCompletion& completion) const {
  if (Store == nullptr) return;
  struct CompletionStep {
    bool applied = false;
    jsonvalue::Object record;
    jsonvalue::Object patch;
    std::optional<protocol::TaskNotificationEvent> notify;
    std::optional<TaskOutputDiagnostic> diagnostic;
  };
  CompletionStep s = [&] {
    CompletionStep out;
    auto tasks = Store->lock();
    auto it = tasks->Tasks.find(id);
    if (it == tasks->Tasks.end()) return out;
    const std::string current = it->second.status();
    if (!current.empty() && current != kTaskStatusRunning && current != "pending") {
      // Stopped or finished already: the record keeps what was written.
      tasks->Cancels.erase(id);
      return out;
    }
    jsonvalue::Object& record = it->second.editStoredForm();
    const std::string status(taskEndText(completion.Status));
    record.Set("status", status);
    record.Set("result", completion.Output);
    record.Set("output", completion.Output);
    record.Set("exit_code", static_cast<int64_t>(completion.ExitCode));
    markTaskEnded(record, platform::Now());
    if (std::string error = platform::TrimSpace(completion.Error); !error.empty()) {
      record.Set("error", error);
    } else if (completion.Status == TaskEnd::kCompleted) {
      record.Erase("error");
    }
    if (!completion.FinalCWD.empty()) record.Set("final_cwd", completion.FinalCWD);
    if (NotifyTask && !it->second.notified()) {
      it->second.setNotified(true);
      out.notify = taskNotificationEvent(id, status, record);
    }
    out.record = jsonvalue::CloneMap(record);
    tasks->Cancels.erase(id);
    out.patch = taskUpdatedPatchForSnapshot(out.record);
    if (!completion.OutputOperation.empty()) {
      out.diagnostic = taskOutputDiagnostic(id, completion.OutputOperation,
                                            completion.OutputError ? &*completion.OutputError : nullptr);
    }
    out.applied = true;
    return out;
  }();
  if (!s.applied) return;
  if (PersistTask) PersistTask(id, s.record);
  if (s.diagnostic && Diagnostics) Diagnostics(*s.diagnostic);
  const platform::Context background = platform::Context::Background();
  if (EmitTaskUpdated && !s.patch.empty()) EmitTaskUpdated(background, id, s.patch, s.record);
  if (s.notify && NotifyTask) NotifyTask(background, *s.notify);
}

void BackgroundTaskManager::finishBackgroundTask(const std::string& id, const TaskDone& done) const {
  if (done) done->Fire();
  if (Store == nullptr) return;
  auto tasks = Store->lock();
  auto it = tasks->Done.find(id);
  if (it != tasks->Done.end() && it->second == done) tasks->Done.erase(it);
}

// ---- the executor's side

BackgroundTaskManager Runtime::newBackgroundTaskManager(bool hostApproved) {
  BackgroundTaskManager m;
  m.BashOptions = shells_->bashSandboxOptions();
  m.SandboxViolationHandler = shells_->violationHandler();
  m.Environment = commandEnvironment(hostApproved);
  m.BashOptions.Environment = m.Environment;
  m.OutputRoot = taskTools_->taskOutputRoot();
  m.OutputFilePath = [this](std::string_view id) { return taskTools_->taskOutputFilePath(id); };
  m.Store = tasks_.store();
  m.EmitTaskUpdated = [this](const platform::Context& ctx, std::string_view id, const jsonvalue::Object& patch,
                             const jsonvalue::Object& record) { tasks_.emitUpdated(ctx, id, patch, record); };
  m.PersistTask = [agents = services_.AgentTasks](std::string_view id, const jsonvalue::Object& record) {
    if (agents) agents->Persist(id, record);
  };
  m.NotifyTask = lifecycle_.TaskNotificationHandler;
  m.Diagnostics = [handler = observability_.Diagnostics](const TaskOutputDiagnostic& d) {
    if (!handler) return;
    try {
      handler(d.Component, d.Event, d.Attributes);
    } catch (...) {
      // A failing diagnostics handler changes nothing.
    }
  };
  Runtime* self = this;
  m.RunTask = [self](std::function<void()> runner) { return self->runBackgroundRunner(std::move(runner)); };
  return m;
}

platform::Result<void> Runtime::runBackgroundRunner(std::function<void()> runner) {
  return runBackgroundTask([runner = std::move(runner)](const platform::Context&) { runner(); });
}

platform::Result<void> Runtime::runBackgroundTask(std::function<void(const platform::Context&)> task) {
  return backgroundRuns_.submit(std::move(task));
}

Runtime::~Runtime() { CloseBackgroundTasks(); }

void Runtime::CloseBackgroundTasks() {
  backgroundRuns_.close();
  std::vector<TaskCancel> cancels;
  {
    auto tasks = tasks_.lock();
    for (auto& [id, cancel] : tasks->Cancels) {
      if (cancel) cancels.push_back(cancel);
    }
  }
  for (const TaskCancel& cancel : cancels) cancel();
  backgroundRuns_.stop();
}

// ---- the pool

platform::Result<void> BackgroundRunPool::submit(std::function<void(const platform::Context&)> task) {
  std::shared_ptr<platform::TaskPool> pool;
  {
    std::lock_guard lock(mu_);
    if (!pool_) {
      pool_ = std::make_shared<platform::TaskPool>(
          platform::TaskPool::Options{.maxWorkers = kBackgroundWorkers, .maxQueued = 0,
                                      .idleTimeout = std::chrono::seconds(10)});
    }
    pool = pool_;
  }
  if (closed()) return platform::Fail("executor: background tasks are closed");
  return pool->TrySubmit(std::move(task));
}

void BackgroundRunPool::stop() {
  std::shared_ptr<platform::TaskPool> pool;
  {
    std::lock_guard lock(mu_);
    pool = pool_;
  }
  if (pool) pool->Stop();
}

// ---- what every shell's background run shares

void removeReservedOutput(ReservedTaskOutput& reserved) {
  reserved.File.close();
  ::unlink(reserved.Path.c_str());
}

void runShellTaskProcess(const BackgroundTaskManager& m, const std::string& id, ShellTaskProcess run) {
  const config::SettingsChangeScope mayChangeSettings;
  std::once_flag cleanupOnce;
  auto cleanup = [&] {
    std::call_once(cleanupOnce, [&] {
      run.Output->close();
      if (run.CloseExecution) run.CloseExecution();
    });
  };
  platform::ScopeExit end([&] {
    cleanup();
    run.Cancel();
    m.finishBackgroundTask(id, run.Done);
  });
  run.Command.std_out = platform::Stdio::Fd(run.Output->get());
  run.Command.std_err = platform::Stdio::Fd(run.Output->get());
  std::optional<platform::Error> processError;
  auto process = platform::Spawn(run.Command);
  if (!process) {
    processError = process.error();
  } else {
    auto status = process->Wait(run.TaskCtx);
    if (!status) {
      processError = status.error();
    } else if (!status->Success()) {
      processError = platform::Error::WithDetail(status->String(), *status);
    }
  }
  if (run.AfterExit) run.AfterExit(run.Output->get());
  run.Finish(processError, cleanup);
}

void forgetUnstartedTask(const BackgroundTaskManager& m, const std::string& id) {
  auto tasks = m.Store->lock();
  tasks->Tasks.erase(id);
  tasks->Cancels.erase(id);
  tasks->Done.erase(id);
}

}  // namespace quarn::executor
