#pragma once

// The steps of the Agent tool's run and the tools text of its agent-type
// listing, for the module and its tests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "quarn/agent/definition.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"
#include "quarn/protocol/message.h"
#include "tool/builtin/agent/run.h"
#include "tool/tool.h"

namespace quarn::agenttool {

inline constexpr std::chrono::milliseconds kDefaultForegroundIdleTimeout{240000};

// "All tools", the allowed names, the allowed names less the denied ones
// ("None" when nothing is left) or "All tools except " and the denied names.
std::string toolsDescription(const agent::Definition& definition);

// The resolved model and its size ("small", "medium", "large" or empty);
// both empty for an empty model.
std::pair<std::string, std::string> resolveAgentModel(std::string_view model,
                                                      const std::function<std::string(std::string_view)>& resolve);

// A "local_agent" record, typed: the tool reads the one it makes and gives
// the task store its ToMap; a stored record read for a run passes through
// one too (agentRunRequestFromTask). The texts are as stored.
struct AgentTask {
  std::string AgentID;
  std::string AgentType;
  std::string Description;
  std::string OutputFile;
  std::string Prompt;
  std::string QuerySource;
  std::string ToolUseID;  // trimmed; empty: no "tool_use_id"
  int64_t StartTimeMS = 0;
  bool CanReadOutputFile = false;
  bool IsBackgrounded = false;
  bool RunInBackground = false;
  // Stored only when non-empty, above zero or true.
  std::string Model;
  std::string ModelSize;
  std::string Name;
  std::string CWD;
  std::string Isolation;
  std::string Mode;
  int64_t MaxTurns = 0;
  std::string CriticalSystemReminder;
  bool CoordinatorMode = false;
  bool EnableSummarization = false;
  bool IsFork = false;
  jsonvalue::List ForkContextMessages;
  jsonvalue::List ContentReplacements;
  std::string ForkParentSystemPrompt;

  // The record of a new run: its fixed keys, then the optional ones.
  jsonvalue::Object ToMap() const;
};
// The run request of a record: texts trimmed (the prompt and description
// as stored), lists deep-copied; no initial messages.
protocol::AgentRunRequest agentRunRequest(const AgentTask& task);

// The metadata's "runner", else |runnerName|, else "adapter"; trimmed.
std::string agentRunnerName(const jsonvalue::Object& metadata, std::string_view runnerName);
// One {"type": "text", "text"} per text block of the result (a blank type
// counts as text); without any, one holding |resultText| trimmed, or the
// no-output note when that is blank.
jsonvalue::List agentResultContent(const protocol::AgentRunResult& result, std::string_view resultText);
// The content objects as result blocks, then the continuation and usage
// block.
std::vector<protocol::ResultContentBlock> resultBlocksFromContent(const jsonvalue::List& content,
                                                                  std::string_view agentID, int64_t tokens,
                                                                  int64_t toolUses, int64_t durationMs);
// A copy with the missing usage keys: the token counts 0, the others null.
jsonvalue::Object normalizeUsage(const jsonvalue::Object& usage);
// Input, cache creation, cache read and output tokens added up.
int64_t tokenCountFromUsage(const jsonvalue::Object& usage);
// A float truncated, an exact number parsed as a base-10 integer, a signed
// integer; 0 for anything else.
int64_t intFromAny(const jsonvalue::Value& value);
// isFork, forkContextMessageCount and hasForkParentSystemPrompt from the
// record, when it is a fork.
void addForkOutputMetadata(jsonvalue::Object& out, const AgentTask& task);

// The foreground road: runs the subagent on a task of its own and gives up
// after the idle limit without a message, or when |ctx| ends.
platform::Result<protocol::AgentRunResult> runForegroundAgentWithIdleWatchdog(
    const platform::Context& ctx, const AgentTask& task, const Options& options, const tool::Request& request,
    std::chrono::steady_clock::time_point start);
// A deep copy of the message's raw object for the reported types; none
// for the others and for an empty object.
std::optional<jsonvalue::Object> agentProgressMessagePayload(const protocol::ReceivedMessage& message);
// "agent_" and the first non-blank id of the message, the payload, the
// call, the agent, or "progress".
std::string agentProgressMessageID(const jsonvalue::Object& payload, std::string_view toolUseID,
                                   std::string_view agentID, const protocol::ReceivedMessage& message);
// "agent subagent <id> idle timeout after <limit> (no progress)".
std::string agentIdleTimeoutMessage(std::string_view agentID, std::chrono::milliseconds limit);

}  // namespace quarn::agenttool
