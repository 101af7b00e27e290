#pragma once

// The session's task tools: the task-list tools' environments, TaskOutput
// and TaskStop, the output files of the task runs and the task lifecycle
// hooks, all over the session's tasks.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/tree.h"
#include "tool/builtin/bgtask/run.h"
#include "tool/builtin/tasklist/run.h"
#include "tool/tool.h"

namespace quarn::executor {

class CommandHooks;
class Tasks;

class TaskTools {
 public:
  struct Deps {
    Tasks& Records;
    CommandHooks& Hooks;
    // The session's start directory; blank means the current one.
    std::string DefaultDirectory;
    std::function<std::string()> WorkingDirectory;
    // Wakes the headless agents among the receivers of a delivery.
    std::function<void(const std::vector<std::string>& taskIDs)> WakeAgents;
    tool::TaskCreatedHook TaskCreatedHook;
    tool::TaskCompletedHook TaskCompletedHook;
    std::function<void(const std::string& component, const std::string& event,
                       const jsonvalue::Object& attributes)>
        Diagnostics;
  };
  explicit TaskTools(Deps deps);
  TaskTools(const TaskTools&) = delete;
  TaskTools& operator=(const TaskTools&) = delete;

  // The task-list tools' environments, every callback bound to the tasks;
  // built once with the executor.
  struct ListEnvs {
    tasklist::CreateEnv create;
    tasklist::GetEnv get;
    tasklist::ListEnv list;
    tasklist::UpdateEnv update;
  };
  const ListEnvs& listEnvs() const { return listEnvs_; }
  // TaskOutput and TaskStop over the tasks.
  bgtask::OutputEnv taskOutputEnv();
  bgtask::StopEnv taskStopEnv();

  // The session's start directory (the current one when blank); shell
  // commands that move the current directory do not move output files.
  std::string taskOutputRoot() const;
  std::string taskOutputFilePath(std::string_view taskID) const;
  // The displayable output of a task's file: nullopt when it is missing,
  // "<bash output unavailable: ...>" and a diagnostic when it cannot be read.
  std::optional<std::string> readTaskOutputFile(std::string_view taskID, std::string_view path) const;

  // A delivery, which wakes an agent whose run ended.
  std::vector<std::string> DeliverMessage(std::string_view target, std::string_view message,
                                          std::string_view summary, std::string_view timestamp);

  // The TaskCreated and TaskCompleted bridges: the host's hook first; its
  // error or blocking text skips the command hooks.
  platform::Result<protocol::TaskHookResult> runTaskCreatedHooks(const platform::Context& ctx,
                                                                 const protocol::TaskCreatedHookRequest& request);
  platform::Result<protocol::TaskHookResult> runTaskCompletedHooks(
      const platform::Context& ctx, const protocol::TaskCompletedHookRequest& request);
  std::string runTaskLifecycleCommandHooks(const platform::Context& ctx, std::string_view event,
                                           std::string_view taskID, std::string_view subject,
                                           std::string_view description);

 private:
  void reportTaskOutputDiagnostic(std::string_view taskID, std::string_view operation,
                                  const platform::Error* error) const;

  Deps deps_;
  ListEnvs listEnvs_;
};

}  // namespace quarn::executor
