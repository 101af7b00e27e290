// The executor's wiring of its tasks: the task-list, TaskOutput and TaskStop
// tools bound to them, the task lifecycle hooks and the attachments of
// SendUserMessage.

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

// ---- the session's own callers

std::vector<std::string> Runtime::DeliverMessage(std::string_view target, std::string_view message,
                                                 std::string_view summary, std::string_view timestamp) {
  std::vector<std::string> receivers = tasks_.deliver(target, message, summary, timestamp);
  // An agent whose run has ended is woken into a new run; a running one
  // takes the message when its run completes.
  agents().wakeDeliveredHeadlessAgents(receivers);
  return receivers;
}

// ---- hooks

std::string Runtime::runTaskLifecycleCommandHooks(const platform::Context& ctx, std::string_view event,
                                                  std::string_view taskID, std::string_view subject,
                                                  std::string_view description) {
  CommandHookRequest request;
  request.Event = std::string(event);
  request.Input = jsonvalue::Object{{"task_id", platform::TrimSpace(taskID)}, {"task_subject", subject}};
  if (!platform::IsBlank(description)) request.Input.Set("task_description", description);
  CommandHookOutcome outcome = commandHooks().RunCommandHooks(ctx, request);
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
  auto get = [this](std::string_view id) { return tasks_.snapshot(id); };
  d.create.DeleteTask = [this](const std::string& id) { tasks_.remove(id); };
  d.create.NewTaskID = [this] { return tasks_.nextTaskListID(); };
  d.create.PutTask = [this](const std::string& id, const jsonvalue::Object& task) { tasks_.put(id, task); };
  d.create.TaskCreatedHook = [this](const platform::Context& ctx, const protocol::TaskCreatedHookRequest& r) {
    return runTaskCreatedHooks(ctx, r);
  };
  d.get.GetTask = get;
  d.list.ListTasks = [this] { return tasks_.visible(); };
  d.update.Apply = [this](const tasklist::UpdateSpec& spec) { return tasks_.applyUpdate(spec); };
  d.update.GetTask = get;
  d.update.TaskCompletedHook = [this](const platform::Context& ctx, const protocol::TaskCompletedHookRequest& r) {
    return runTaskCompletedHooks(ctx, r);
  };
  return d;
}

// ---- TaskOutput and TaskStop

bgtask::OutputEnv Runtime::taskOutputEnv() {
  bgtask::OutputEnv e;
  e.GetTask = [this](std::string_view id) { return tasks_.snapshot(id); };
  e.MarkTaskNotified = [this](std::string_view id) { tasks_.markNotified(id); };
  e.OutputFilePath = [this](std::string_view id) { return taskOutputFilePath(id); };
  e.ReadOutputFile = [this](std::string_view id, std::string_view path) { return readTaskOutputFile(id, path); };
  return e;
}

bgtask::StopEnv Runtime::taskStopEnv() {
  bgtask::StopEnv e;
  e.GetTask = [this](std::string_view id) { return tasks_.snapshot(id); };
  e.StopTask = [this](const platform::Context& ctx, std::string_view id) { return tasks_.stop(ctx, id); };
  return e;
}

}  // namespace quarn::executor
