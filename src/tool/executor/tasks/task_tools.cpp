// The session's task tools over its tasks.

#include "tool/executor/tasks/task_tools.h"

#include <cerrno>
#include <utility>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/executor/command_hooks.h"
#include "tool/executor/tasks/task_output_store.h"
#include "tool/executor/tasks/task_output_store_internal.h"
#include "tool/executor/tasks/tasks.h"

namespace quarn::executor {

// Connects the task tools to the session's records, output files and hooks. The list environments
// are filled once here; their callbacks hold the records by reference and, for hooks, this object,
// so both must outlive any use of them. Tool calls come in through these environments, read or
// change tasks through Records, and reach the lifecycle hooks by way of the host's hook and then
// the command hooks. Output files are located from the task id under one root, and deliveries
// queue the message before agents are woken.
TaskTools::TaskTools(Deps deps) : deps_(std::move(deps)) {
  Tasks& tasks = deps_.Records;
  auto get = [&tasks](std::string_view id) { return tasks.snapshot(id); };
  listEnvs_.create.DeleteTask = [&tasks](const std::string& id) { tasks.remove(id); };
  listEnvs_.create.NewTaskID = [&tasks] { return tasks.nextTaskListID(); };
  listEnvs_.create.PutTask = [&tasks](const std::string& id, const jsonvalue::Object& task) { tasks.put(id, task); };
  listEnvs_.create.TaskCreatedHook = [this](const platform::Context& ctx, const protocol::TaskCreatedHookRequest& r) {
    return runTaskCreatedHooks(ctx, r);
  };
  listEnvs_.get.GetTask = get;
  listEnvs_.list.ListTasks = [&tasks] { return tasks.visible(); };
  listEnvs_.update.Apply = [&tasks](const tasklist::UpdateSpec& spec) { return tasks.applyUpdate(spec); };
  listEnvs_.update.GetTask = get;
  listEnvs_.update.TaskCompletedHook = [this](const platform::Context& ctx,
                                              const protocol::TaskCompletedHookRequest& r) {
    return runTaskCompletedHooks(ctx, r);
  };
}

// ---- TaskOutput and TaskStop

bgtask::OutputEnv TaskTools::taskOutputEnv() {
  // Built anew on each call, with callbacks that capture this object; the environment must not be
  // used after the object is gone.
  bgtask::OutputEnv e;
  e.GetTask = [this](std::string_view id) { return deps_.Records.snapshot(id); };
  // The updated record that markNotified returns is dropped, since this callback is used for the
  // flag alone.
  e.MarkTaskNotified = [this](std::string_view id) { deps_.Records.markNotified(id); };
  e.OutputFilePath = [this](std::string_view id) { return taskOutputFilePath(id); };
  e.ReadOutputFile = [this](std::string_view id, std::string_view path) { return readTaskOutputFile(id, path); };
  return e;
}

bgtask::StopEnv TaskTools::taskStopEnv() {
  bgtask::StopEnv e;
  e.GetTask = [this](std::string_view id) { return deps_.Records.snapshot(id); };
  // Stopping goes through Records with the caller's context, while GetTask above hands out a
  // snapshot and changes nothing.
  e.StopTask = [this](const platform::Context& ctx, std::string_view id) { return deps_.Records.stop(ctx, id); };
  return e;
}

// ---- the output files

std::string TaskTools::taskOutputRoot() const {
  std::string root = platform::TrimSpace(deps_.DefaultDirectory);
  // The working directory is asked for on each call, so with a blank DefaultDirectory the root
  // follows it; a set directory keeps the root fixed.
  return root.empty() ? deps_.WorkingDirectory() : root;
}

// With root "/work" and task "b12" this is "/work/.quarn/tasks/b12.output". Reader and writer of a
// file must agree on both the root and the id.
std::string TaskTools::taskOutputFilePath(std::string_view taskID) const {
  return platform::Join(taskOutputRoot(), ".quarn", "tasks", std::string(taskID) + ".output");
}

void TaskTools::reportTaskOutputDiagnostic(std::string_view taskID, std::string_view operation,
                                           const platform::Error* error) const {
  // Without an error or a handler there is nothing to report.
  if (error == nullptr || !deps_.Diagnostics) return;
  TaskOutputDiagnostic d = taskOutputDiagnostic(taskID, operation, error);
  try {
    deps_.Diagnostics(d.Component, d.Event, d.Attributes);
  } catch (...) {
    // A failing diagnostics handler changes nothing.
  }
}

// The path argument is ignored: the file is found from the task id again, so a path kept in a
// record cannot redirect the read. A blank id has no file.
std::optional<std::string> TaskTools::readTaskOutputFile(std::string_view taskID, std::string_view) const {
  if (platform::IsBlank(taskID)) return std::nullopt;
  auto text = readTaskOutputArtifact(taskOutputRoot(), taskOutputFilePath(taskID));
  if (text) return std::move(*text);
  // A missing file is an ordinary case, such as a task without output, and raises no diagnostic.
  if (platform::ErrnoOf(text.error()) == ENOENT) return std::nullopt;
  reportTaskOutputDiagnostic(taskID, "read", &text.error());
  // Returned in place of the output, so that the reader sees why there is none; the diagnostic
  // above goes to the host.
  return "<bash output unavailable: " + text.error().message() + ">";
}

// ---- deliveries

std::vector<std::string> TaskTools::DeliverMessage(std::string_view target, std::string_view message,
                                                   std::string_view summary, std::string_view timestamp) {
  // Queued first, so that an agent woken below already finds the message in its record. The wake
  // callback also runs when the list of receivers is empty.
  std::vector<std::string> receivers = deps_.Records.deliver(target, message, summary, timestamp);
  // An agent whose run has ended is woken into a new run; a running one
  // takes the message when its run completes.
  if (deps_.WakeAgents) deps_.WakeAgents(receivers);
  return receivers;
}

// ---- hooks

std::string TaskTools::runTaskLifecycleCommandHooks(const platform::Context& ctx, std::string_view event,
                                                    std::string_view taskID, std::string_view subject,
                                                    std::string_view description) {
  CommandHookRequest request;
  request.Event = std::string(event);
  // The id is trimmed but the subject goes in as given. The description member is left out
  // altogether when blank, so a hook should not count on it.
  request.Input = jsonvalue::Object{{"task_id", platform::TrimSpace(taskID)}, {"task_subject", subject}};
  if (!platform::IsBlank(description)) request.Input.Set("task_description", description);
  CommandHookOutcome outcome = deps_.Hooks.RunCommandHooks(ctx, request);
  // Blank text becomes an empty string, which the callers pass on as "not blocked".
  return platform::IsBlank(outcome.BlockingError) ? std::string() : outcome.BlockingError;
}

platform::Result<protocol::TaskHookResult> TaskTools::runTaskCreatedHooks(
    const platform::Context& ctx, const protocol::TaskCreatedHookRequest& request) {
  if (deps_.TaskCreatedHook) {
    auto host = deps_.TaskCreatedHook(ctx, request);
    // Returned as it is, whether an error or a blocking text. A host result that does not block is
    // dropped, and the command hooks then decide the outcome.
    if (!host || !platform::IsBlank(host->BlockingError)) return host;
  }
  // A block by a command hook travels as text inside a successful result, not as an error.
  return protocol::TaskHookResult{
      .BlockingError = runTaskLifecycleCommandHooks(ctx, "TaskCreated", request.TaskID, request.Subject,
                                                    request.Description)};
}

// Same order as for creation: an error or blocking text from the host ends it, otherwise the
// command hooks run, here under the event "TaskCompleted".
platform::Result<protocol::TaskHookResult> TaskTools::runTaskCompletedHooks(
    const platform::Context& ctx, const protocol::TaskCompletedHookRequest& request) {
  if (deps_.TaskCompletedHook) {
    auto host = deps_.TaskCompletedHook(ctx, request);
    if (!host || !platform::IsBlank(host->BlockingError)) return host;
  }
  return protocol::TaskHookResult{
      .BlockingError = runTaskLifecycleCommandHooks(ctx, "TaskCompleted", request.TaskID, request.Subject,
                                                    request.Description)};
}

}  // namespace quarn::executor
