// The task store of the executor and the task-list tools bound to it: each
// operation takes the task store's lock for its state step only, then persists and sends
// events with the lock released.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/config.h"
#include "environment/media/image/image.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/tasklist/run.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {

constexpr auto kStopWait = std::chrono::seconds(1);

}  // namespace

// ---- ids and files

std::string Runtime::nextTaskIDWithPrefix(std::string_view prefix) {
  auto tasks = tasks_->lock();
  return fmt::format("{}-{}", prefix, ++tasks->NextID);
}

std::string Runtime::nextRandomTaskIDWithPrefix(std::string_view prefix) {
  auto tasks = tasks_->lock();
  for (;;) {
    std::string id = newRandomTaskID(prefix);
    if (!tasks->Tasks.contains(id)) return id;
  }
}

std::string Runtime::nextTaskListIDString() {
  auto tasks = tasks_->lock();
  return tasks->nextTaskListID();
}

// ---- records

void Runtime::putTask(const std::string& taskID, const jsonvalue::Object& task) {
  jsonvalue::Object snapshot;
  {
    auto tasks = tasks_->lock();
    tasks->put(taskID, task);
    snapshot = *tasks->snapshot(taskID);
  }
  services_.AgentTasks->Persist(taskID, snapshot);
}

void Runtime::deleteTask(std::string_view taskID) {
  std::optional<jsonvalue::Object> before;
  {
    auto tasks = tasks_->lock();
    before = tasks->erase(taskID);
  }
  if (before) services_.AgentTasks->Remove(taskID, *before);
}

std::optional<jsonvalue::Object> Runtime::taskSnapshot(std::string_view taskID) const {
  auto tasks = tasks_->lock();
  return tasks->snapshot(taskID);
}

std::vector<jsonvalue::Object> Runtime::visibleTasks() const {
  auto tasks = tasks_->lock();
  return tasks->visibleTasks();
}

void Runtime::markTaskNotified(std::string_view taskID) {
  std::optional<jsonvalue::Object> snapshot;
  {
    auto tasks = tasks_->lock();
    snapshot = tasks->markNotified(taskID);
  }
  if (snapshot) services_.AgentTasks->Persist(taskID, *snapshot);
}

tasklist::UpdateState Runtime::applyTaskUpdate(const tasklist::UpdateSpec& spec) {
  std::optional<jsonvalue::Object> before;
  std::optional<jsonvalue::Object> after;
  tasklist::UpdateState state;
  {
    auto tasks = tasks_->lock();
    before = tasks->snapshot(spec.ID);
    state = tasks->applyUpdate(spec);
    after = tasks->snapshot(spec.ID);
  }
  if (state.Deleted && before) {
    services_.AgentTasks->Remove(spec.ID, *before);
  } else if (after) {
    services_.AgentTasks->Persist(spec.ID, *after);
  }
  return state;
}

void Runtime::recordPlanVerification(jsonvalue::Object& record) {
  auto tasks = tasks_->lock();
  tasks->recordPlanVerification(record);
}

// ---- events

void Runtime::emitTaskUpdated(const platform::Context& ctx, std::string_view taskID, const jsonvalue::Object& patch,
                              const jsonvalue::Object& snapshot) const {
  const std::string id = platform::TrimSpace(taskID);
  if (!lifecycle_.TaskUpdatedHandler || id.empty() || patch.empty()) return;
  lifecycle_.TaskUpdatedHandler(ctx, protocol::TaskUpdatedEvent{.Additional = taskUpdateAdditional(snapshot),
                                                                .Patch = jsonvalue::CloneMap(patch),
                                                                .TaskID = id});
}

std::optional<jsonvalue::Object> Runtime::StopTask(const platform::Context& ctx, std::string_view taskID) {
  TaskStopStep step;
  {
    auto tasks = tasks_->lock();
    step = tasks->stop(taskID, platform::Now(), static_cast<bool>(lifecycle_.TaskNotificationHandler));
  }
  if (!step.Found) return std::nullopt;
  if (step.Cancel) step.Cancel();
  // The wait does not follow the caller's context: a stop always gives the
  // run its second to end.
  if (step.Done) step.Done->WaitFor(kStopWait);
  if (step.Notify && lifecycle_.TaskNotificationHandler) lifecycle_.TaskNotificationHandler(ctx, *step.Notify);
  if (jsonvalue::TrimmedStringValue(step.Snapshot.Get("status")) == kTaskStatusKilled) {
    emitTaskUpdated(ctx, taskID, taskUpdatedPatchForSnapshot(step.Snapshot), step.Snapshot);
  }
  services_.AgentTasks->Persist(taskID, step.Snapshot);
  return step.Snapshot;
}

bool Runtime::finishTaskRun(const platform::Context& ctx, std::string_view taskID,
                            const jsonvalue::Object& completion) {
  TaskFinishStep step;
  {
    auto tasks = tasks_->lock();
    step = tasks->finishRun(taskID, completion, platform::Now(),
                           static_cast<bool>(lifecycle_.TaskNotificationHandler));
  }
  if (!step.Applied) return false;
  emitTaskUpdated(ctx, taskID, taskUpdatedPatchForSnapshot(step.Snapshot), step.Snapshot);
  if (step.Notify && lifecycle_.TaskNotificationHandler) lifecycle_.TaskNotificationHandler(ctx, *step.Notify);
  services_.AgentTasks->Persist(taskID, step.Snapshot);
  return true;
}

std::vector<std::string> Runtime::DeliverMessage(std::string_view target, std::string_view message,
                                                 std::string_view summary, std::string_view timestamp) {
  std::vector<std::string> receivers;
  std::vector<jsonvalue::Object> snapshots;
  {
    auto tasks = tasks_->lock();
    receivers = tasks->deliverMessage(target, message, summary, timestamp);
    for (const std::string& id : receivers) snapshots.push_back(*tasks->snapshot(id));
  }
  for (size_t i = 0; i < receivers.size(); ++i) services_.AgentTasks->Persist(receivers[i], snapshots[i]);
  // An agent whose run has ended is woken into a new run; a running one
  // takes the message when its run completes.
  wakeDeliveredHeadlessAgents(receivers);
  return receivers;
}

void Runtime::RestoreTaskListFromMessages(const std::vector<protocol::ReceivedMessage>& messages) {
  auto tasks = tasks_->lock();
  restoreTaskList(*tasks, messages);
}

// ---- hooks

std::string Runtime::runTaskLifecycleCommandHooks(const platform::Context& ctx, std::string_view event,
                                                  std::string_view taskID, std::string_view subject,
                                                  std::string_view description) {
  CommandHookRequest request;
  request.Event = std::string(event);
  request.Input = jsonvalue::Object{{"task_id", platform::TrimSpace(taskID)}, {"task_subject", subject}};
  if (!platform::IsBlank(description)) request.Input.Set("task_description", description);
  CommandHookOutcome outcome = RunCommandHooks(ctx, request);
  return platform::IsBlank(outcome.BlockingError) ? std::string() : outcome.BlockingError;
}

platform::Result<protocol::TaskHookResult> Runtime::runTaskCreatedHooks(
    const platform::Context& ctx, const protocol::TaskCreatedHookRequest& request) {
  if (lifecycle_.TaskCreatedHook) {
    auto host = lifecycle_.TaskCreatedHook(ctx, request);
    if (!host || !platform::IsBlank(host->BlockingError)) return host;
  }
  return protocol::TaskHookResult{
      .BlockingError = runTaskLifecycleCommandHooks(ctx, "TaskCreated", request.TaskID, request.Subject,
                                                    request.Description)};
}

platform::Result<protocol::TaskHookResult> Runtime::runTaskCompletedHooks(
    const platform::Context& ctx, const protocol::TaskCompletedHookRequest& request) {
  if (lifecycle_.TaskCompletedHook) {
    auto host = lifecycle_.TaskCompletedHook(ctx, request);
    if (!host || !platform::IsBlank(host->BlockingError)) return host;
  }
  return protocol::TaskHookResult{
      .BlockingError = runTaskLifecycleCommandHooks(ctx, "TaskCompleted", request.TaskID, request.Subject,
                                                    request.Description)};
}

// ---- attachments of SendUserMessage

platform::Result<jsonvalue::List> Runtime::resolveUserMessageAttachments(const platform::Context& ctx,
                                                                         const std::vector<std::string>& paths) {
  if (paths.empty()) return jsonvalue::List();
  const std::string cwd = CurrentWorkingDirectory();
  // Every path is checked before any is uploaded: a list that fails hands
  // the host nothing.
  struct CheckedAttachment {
    std::string path;
    int64_t size = 0;
    bool image = false;
  };
  std::vector<CheckedAttachment> checked;
  checked.reserve(paths.size());
  for (const std::string& given : paths) {
    const std::string expanded = config::ExpandHome(given);
    std::string path = expanded.empty()        ? cwd
                       : platform::IsAbs(expanded) ? platform::Clean(expanded)
                                                   : platform::Clean(platform::Join(cwd, expanded));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        return platform::Fail("Attachment " + platform::Quote(given) +
                              " does not exist. Current working directory: " + cwd + ".");
      }
      if (err == EACCES) {
        return platform::Fail("Attachment " + platform::Quote(given) + " is not accessible (permission denied).");
      }
      return platform::Fail("failed to stat attachment " + platform::Quote(given) + ": " + std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) return platform::Fail("Attachment " + platform::Quote(given) + " is not a regular file.");
    if (!mayHandFileToUser(path)) {
      return platform::Fail("Attachment " + platform::Quote(given) + " is not accessible (permission denied).");
    }
    checked.push_back({path, static_cast<int64_t>(st.st_size), media::ImageMimeType(path).has_value()});
  }
  jsonvalue::List out = jsonvalue::List::New(checked.size());
  for (const CheckedAttachment& a : checked) {
    jsonvalue::Object attachment{{"path", a.path}, {"size", a.size}, {"is_image", a.image}};
    if (const auto& upload = adapters_.Interaction.UserMessageAttachment) {
      auto uuid = upload(ctx, protocol::UserMessageAttachmentUploadRequest{.IsImage = a.image, .Path = a.path, .Size = a.size});
      if (uuid && !platform::IsBlank(*uuid)) attachment.Set("file_uuid", platform::TrimSpace(*uuid));
    }
    out.Append(std::move(attachment));
  }
  return out;
}

// ---- the task-list tools' environments

Runtime::TaskRuntimeDependencies Runtime::buildTaskRuntime() {
  TaskRuntimeDependencies d;
  auto get = [this](std::string_view id) { return taskSnapshot(id); };
  d.create.DeleteTask = [this](const std::string& id) { deleteTask(id); };
  d.create.NewTaskID = [this] { return nextTaskListIDString(); };
  d.create.PutTask = [this](const std::string& id, const jsonvalue::Object& task) { putTask(id, task); };
  d.create.TaskCreatedHook = [this](const platform::Context& ctx, const protocol::TaskCreatedHookRequest& r) {
    return runTaskCreatedHooks(ctx, r);
  };
  d.get.GetTask = get;
  d.list.ListTasks = [this] { return visibleTasks(); };
  d.update.Apply = [this](const tasklist::UpdateSpec& spec) { return applyTaskUpdate(spec); };
  d.update.GetTask = get;
  d.update.TaskCompletedHook = [this](const platform::Context& ctx, const protocol::TaskCompletedHookRequest& r) {
    return runTaskCompletedHooks(ctx, r);
  };
  return d;
}

// ---- TaskOutput and TaskStop

bgtask::OutputEnv Runtime::taskOutputEnv() {
  bgtask::OutputEnv e;
  e.GetTask = [this](std::string_view id) { return taskSnapshot(id); };
  e.MarkTaskNotified = [this](std::string_view id) { markTaskNotified(id); };
  e.OutputFilePath = [this](std::string_view id) { return taskOutputFilePath(id); };
  e.ReadOutputFile = [this](std::string_view id, std::string_view path) { return readTaskOutputFile(id, path); };
  return e;
}

bgtask::StopEnv Runtime::taskStopEnv() {
  bgtask::StopEnv e;
  e.GetTask = [this](std::string_view id) { return taskSnapshot(id); };
  e.StopTask = [this](const platform::Context& ctx, std::string_view id) { return StopTask(ctx, id); };
  return e;
}

}  // namespace quarn::executor
