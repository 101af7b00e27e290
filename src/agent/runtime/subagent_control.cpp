/*
 * Runs a subagent operation for a host while the MCP tool call that asked for it is live.
 * ControlSubagent claims the call by its tool_use id, joins its context with the host's and binds
 * the runtime's functions into a SubagentOperations. runSubagentOperation then checks plan mode
 * and ownership against the task snapshots, answers list and send itself, and turns the other
 * operations into a request to a task tool. subagentControlResult reshapes that tool's result into
 * the host's answer. The call has to be registered with registerHostToolCall before it can be
 * claimed.
 */
#include "agent/runtime/subagent_control.h"

#include <fmt/format.h>

#include "agent/runtime/runtime.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kLocalAgentTask = "local_agent";

platform::Error notOwned(std::string_view taskID) {
  return platform::Error(fmt::format("subagent task {} is not owned by this session", platform::Quote(taskID)));
}

// The keys of |source| that the answer names, a missing one as null.
jsonvalue::Object pick(const jsonvalue::Object& source, std::initializer_list<std::string_view> keys) {
  jsonvalue::Object out = jsonvalue::Object::New();
  for (auto key : keys) out.Set(key, jsonvalue::CloneValue(source.Get(key)));
  return out;
}

// The id is renamed to task_id. A key that the task lacks is left out here, whereas pick would
// give it as null.
jsonvalue::Object taskSummary(const jsonvalue::Object& task) {
  jsonvalue::Object out = jsonvalue::Object::New();
  out.Set("task_id", task.Get("id"));
  for (std::string_view key :
       {"status", "description", "agent_type", "child_session_id", "total_tokens", "output_file"}) {
    if (const auto* value = task.Find(key)) out.Set(key, *value);
  }
  return out;
}

}  // namespace

// An error answer carries is_error, a message and perhaps a code, but no data. A successful one
// carries is_error and a data object whose shape depends on the operation.
jsonvalue::Object subagentControlResult(std::string_view operation, const tool::Result& result) {
  jsonvalue::Object out = jsonvalue::Object::New();
  out.Set("is_error", result.IsError);
  if (result.IsError) {
    std::string message;
    for (const auto& block : result.Content) {
      // The non-empty text blocks are joined with newlines: "a", "" and "b" give "a", a newline
      // and "b", with no blank line for the empty block.
      if (block.Text.empty()) continue;
      if (!message.empty()) message += '\n';
      message += block.Text;
    }
    out.Set("message", message);
    if (!result.ErrorCode.empty()) out.Set("error_code", result.ErrorCode);
    return out;
  }
  const jsonvalue::Object& structured = result.StructuredOutput;
  if (operation == "spawn") {
    jsonvalue::Object data = jsonvalue::Object::New();
    data.Set("task_id", jsonvalue::CloneValue(structured.Get("agentId")));
    data.Set("status", jsonvalue::CloneValue(structured.Get("status")));
    data.Set("description", jsonvalue::CloneValue(structured.Get("description")));
    out.Set("data", data);
  } else if (operation == "stop") {
    jsonvalue::Object data = pick(structured, {"task_id", "task_type"});
    // The status is set here and not read from the tool's output: a stop that did not fail is
    // reported as killed.
    data.Set("status", "killed");
    out.Set("data", data);
  } else if (operation == "get" || operation == "wait") {
    jsonvalue::Object data = pick(structured, {"retrieval_status"});
    const jsonvalue::Value& task = structured.Get("task");
    // The task key is set in both cases, with a null value when the tool returned no task object,
    // so the host can test the value and need not look for the key.
    if (task.IsObject()) {
      data.Set("task", pick(task.AsObject(), {"task_id", "task_type", "status", "description", "output", "error",
                                              "agent_id", "agent_type", "output_file", "total_tokens", "usage"}));
    } else {
      data.Set("task", jsonvalue::Value());
    }
    out.Set("data", data);
  }
  return out;
}

platform::Result<jsonvalue::Object> runSubagentOperation(const platform::Context& ctx, std::string_view callerID,
                                                         std::string_view operation, const jsonvalue::Object& input,
                                                         const SubagentOperations& ops) {
  executor::PermissionContext permissions = ops.PermissionContext ? ops.PermissionContext() : executor::PermissionContext{};
  // Plan mode refuses the two operations that give a subagent work. List, get, wait and stop go
  // on. The test comes first, so a send in plan mode gets this refusal even for an unknown task.
  if (permissions.Mode == "plan" && (operation == "spawn" || operation == "send")) {
    return platform::Fail(std::string(kErrSubagentPlanMode));
  }
  std::string taskID = jsonvalue::TrimmedStringValue(input.Get("task_id"));
  jsonvalue::List summaries = jsonvalue::List::New();
  bool owned = false;
  // One walk over the tasks serves two purposes: it builds the summaries for list and finds out
  // whether the requested id belongs to this session.
  for (const auto& task : ops.TaskSnapshots ? ops.TaskSnapshots() : std::vector<jsonvalue::Object>{}) {
    // Tasks of another type are skipped before the id is compared, so naming one of them in send,
    // stop, get or wait is refused as not owned.
    if (jsonvalue::TrimmedStringValue(task.Get("type")) != kLocalAgentTask) continue;
    summaries.Append(taskSummary(task));
    if (jsonvalue::TrimmedStringValue(task.Get("id")) == taskID) owned = true;
  }

  tool::Request request;
  request.ToolUseID = std::string(callerID);
  if (operation == "list") {
    return jsonvalue::Object{{"tasks", summaries}};
  } else if (operation == "send") {
    if (!owned) return std::unexpected(notOwned(taskID));
    std::vector<std::string> delivered =
        ops.SendMessage ? ops.SendMessage(taskID, jsonvalue::TrimmedStringValue(input.Get("message")))
                        : std::vector<std::string>{};
    // No recipient means that the message was not accepted, and so does a missing SendMessage
    // function. "queued" is answered only when at least one task took it.
    if (delivered.empty()) return platform::Fail(std::string(kErrSubagentMessageNotAccepted));
    return jsonvalue::Object{{"task_id", taskID}, {"outcome", "queued"}};
  } else if (operation == "spawn") {
    request.Name = "Agent";
    // The agent type and the background flag are fixed here; of the host's input, only the
    // description and the prompt reach the tool.
    request.Input = jsonvalue::Object{{"subagent_type", "general-purpose"},
                                      {"description", jsonvalue::CloneValue(input.Get("description"))},
                                      {"prompt", jsonvalue::CloneValue(input.Get("prompt"))},
                                      {"run_in_background", true}};
  } else if (operation == "stop" || operation == "get" || operation == "wait") {
    if (!owned) return std::unexpected(notOwned(taskID));
    if (operation == "stop") {
      request.Name = "TaskStop";
      request.Input = jsonvalue::Object{{"task_id", taskID}};
    } else {
      request.Name = "TaskOutput";
      // Get and wait share this tool and differ in the block flag alone: true for wait, false for
      // get.
      request.Input = jsonvalue::Object{{"task_id", taskID}, {"block", operation == "wait"}, {"timeout", 30000}};
    }
  } else {
    return std::unexpected(
        platform::Error(fmt::format("unknown subagent operation {}", platform::Quote(operation))));
  }
  // Tested this late because list and send return above without running a tool and work without
  // this function.
  if (!ops.RunTool) return platform::Fail("runtime: tool executor is unavailable");
  auto result = ops.RunTool(ctx, request, permissions);
  if (!result) return std::unexpected(result.error());
  return subagentControlResult(operation, *result);
}

// Enters the call's context in the registry under its tool_use id, which is where ControlSubagent
// looks it up. The function returned is the one the registry hands out.
std::function<void()> Runtime::registerHostToolCall(const platform::Context& ctx, std::string_view toolUseID) {
  return hostToolCalls_->Register(ctx, toolUseID);
}

platform::Result<jsonvalue::Object> Runtime::ControlSubagent(const platform::Context& ctx,
                                                             std::string_view callerToolUseID,
                                                             std::string_view operation,
                                                             const jsonvalue::Object& input) {
  if (platform::IsBlank(callerToolUseID)) return platform::Fail(std::string(kErrSubagentCallerRequired));
  // The context comes from the registered call and is not the one the host passed in. An id with
  // nothing to claim ends here, before any task is looked at.
  std::optional<platform::Context> claimed = hostToolCalls_->Claim(callerToolUseID);
  if (!claimed) return platform::Fail(std::string(kErrSubagentCallerNotActive));
  platform::Context callCtx = *claimed;
  // The operation must end when either side does. The derived context follows the host's ctx, and
  // the callback cancels it when the claimed call is done.
  auto [derived, cancel] = platform::WithCancel(ctx);
  platform::Context::Registration stop = callCtx.OnDone([cancel] { cancel(); });
  // Runs on each way out, including the early return below. The callback is unhooked first, then
  // the derived context is cancelled to release it.
  platform::ScopeExit done([&] {
    stop.Stop();
    cancel();
  });
  // An already cancelled context returns its error here, so no subagent is spawned or stopped for
  // it.
  if (auto err = derived.Err()) return std::unexpected(*err);

  SubagentOperations ops;
  ops.PermissionContext = [this] { return EffectivePermissionContext({}); };
  ops.TaskSnapshots = [this] { return subagentTaskSnapshots(); };
  ops.SendMessage = [this](std::string_view taskID, std::string_view message) {
    return SendTaskMessage(taskID, message, "");
  };
  ops.RunTool = [this](const platform::Context& runCtx, const tool::Request& request,
                       const executor::PermissionContext& context) -> platform::Result<tool::Result> {
    if (!tools_) return platform::Fail("runtime: tool executor is unavailable");
    return tools_->Run(runCtx, request, context).Result;
  };
  return runSubagentOperation(derived, callerToolUseID, operation, input, ops);
}

std::vector<jsonvalue::Object> Runtime::subagentTaskSnapshots() const {
  // Without a tool runtime the list is empty: list then answers with no tasks, and an operation
  // that needs an owned task is refused.
  return tools_ ? tools_->tasks().visible() : std::vector<jsonvalue::Object>{};
}

}  // namespace quarn::runtime
