#pragma once

// Every subagent run passes the SubagentStart hooks before it starts (their
// additional context reaches the child as an attachment message) and, after
// a run that returned without an error, the SubagentStop hooks with the
// child's last assistant text; their messages land in the run's metadata.
// A blocking answer of either event has no effect on the run.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/builtin/agent/run.h"

namespace quarn::executor {

struct AgentHookRequest {
  std::string Event;
  jsonvalue::Object Input;
  std::string Match;  // blank: the hooks module derives it from the input
  std::string ToolUseID;
  std::string TranscriptPath;
};

struct AgentHookResult {
  std::vector<std::string> AdditionalContexts;
  std::string BlockingError;
  std::vector<jsonvalue::Object> Messages;
  bool PreventContinuation = false;
  std::string StopReason;
};

using agentHookRunner = std::function<AgentHookResult(const platform::Context&, const AgentHookRequest&)>;

struct AgentLifecycleHooks {
  agentHookRunner Run;
};

agenttool::AgentRunner withAgentLifecycleHooks(agenttool::AgentRunner runner, AgentLifecycleHooks hooks);

// Nothing runs without a hook runner or with a blank id or type.
AgentHookResult runSubagentStartHooks(const platform::Context& ctx, const agentHookRunner& run,
                                      std::string_view agentID, std::string_view agentType);
AgentHookResult runSubagentStopHooks(const platform::Context& ctx, const agentHookRunner& run,
                                     const protocol::AgentRunRequest& request, const protocol::AgentRunResult& result);
// The attachment message that carries the start hooks' contexts, each
// trimmed, blank ones left out.
jsonvalue::Object subagentStartContextMessage(const std::vector<std::string>& contexts);
// The result with every key of |extra| set on a copy of its metadata; an
// empty |extra| leaves it as it is.
protocol::AgentRunResult withMetadata(const jsonvalue::Object& extra, protocol::AgentRunResult result);
// The last assistant text of the messages, else of the content blocks, else
// the result or output text; trimmed.
std::string lastAssistantText(const protocol::AgentRunResult& result);
std::string assistantTextFromAnyMessage(const jsonvalue::Value& message);

}  // namespace quarn::executor
