#pragma once

// The Workflow tool: registers a workflow task and hands it to the host runner.

#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::hostext::workflow {

using WorkflowRunner = std::function<platform::Result<protocol::WorkflowRunResult>(
    const platform::Context&, const protocol::WorkflowRunRequest&)>;

struct TaskFunctions {
  std::function<std::string()> NewTaskID;
  std::function<std::string(const std::string& taskID)> OutputPath;
  std::function<void(const std::string& taskID, const jsonvalue::Object& task)> PutTask;
};

// Registers a "local_workflow" task.
platform::Result<tool::Result> Run(const platform::Context& ctx, const WorkflowRunner& runner,
                                   const TaskFunctions& tasks, const std::string& workingDirectory,
                                   const tool::Request& request);

}  // namespace quarn::hostext::workflow
