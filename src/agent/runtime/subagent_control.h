#pragma once

// Subagent operations that a host runs on behalf of a live MCP tool call:
// list, spawn, send, stop, get and wait, through the session's task tools.
// The runtime claims the call and derives the context; what follows is here,
// over the few runtime operations it needs.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/executor/runtime.h"
#include "tool/tool.h"

namespace quarn::runtime {

inline constexpr std::string_view kErrSubagentCallerRequired = "subagent caller tool_use_id is required";
inline constexpr std::string_view kErrSubagentCallerNotActive =
    "subagent caller is not an unclaimed active MCP call in this parent session";
inline constexpr std::string_view kErrSubagentPlanMode = "subagent control is unavailable in Plan Mode";
inline constexpr std::string_view kErrSubagentMessageNotAccepted = "subagent message was not accepted";

struct SubagentOperations {
  // The effective permission context of an empty one.
  std::function<executor::PermissionContext()> PermissionContext;
  // The session's visible tasks, in order.
  std::function<std::vector<jsonvalue::Object>()> TaskSnapshots;
  // The ids of the tasks that received the message.
  std::function<std::vector<std::string>(std::string_view taskID, std::string_view message)> SendMessage;
  std::function<platform::Result<tool::Result>(const platform::Context& ctx, const tool::Request& request,
                                               const executor::PermissionContext& context)>
      RunTool;
};

// The operation once the caller's call is claimed: the plan-mode refusal,
// the ownership test, then the operation itself.
platform::Result<jsonvalue::Object> runSubagentOperation(const platform::Context& ctx, std::string_view callerID,
                                                         std::string_view operation, const jsonvalue::Object& input,
                                                         const SubagentOperations& ops);

// The host's answer for a tool's result.
jsonvalue::Object subagentControlResult(std::string_view operation, const tool::Result& result);

}  // namespace quarn::runtime
