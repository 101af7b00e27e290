#pragma once

// The default runner of child agents: a subagent, a background agent or a
// background memory job runs in this process with an agent runtime of its
// own, built from a snapshot of the parent's configuration, on the parent's
// provider. The child runtime is closed on every way out of the run.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/config.h"
#include "agent/query/loop/query_result.h"
#include "client/normalize.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/client/options.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/host_callbacks.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {
class Runtime;
}

namespace quarn::client {

inline constexpr std::string_view kErrAgentRunnerUnavailable = "agent_runner_unavailable: session runtime is closed";
inline constexpr std::string_view kEnvSubagentModel = "QUARN_SUBAGENT_MODEL";
inline constexpr std::string_view kAgentIDPrefix = "subagent-";

using AgentRunner = std::function<platform::Result<protocol::AgentRunResult>(const platform::Context&,
                                                                             const protocol::AgentRunRequest&)>;

// What the runner needs of its parent session, read at each run.
struct AgentRunnerParent {
  std::function<std::shared_ptr<runtime::Runtime>()> Runtime;
  std::function<std::shared_ptr<provider::Client>()> Provider;
  std::function<client::Options()> Options;
  // The parent's MCP authentication, installed in every child.
  runtime::MCPAuthenticateHandler MCPAuthenticate;
  // Builds the child runtime; empty: runtime::Runtime::New.
  std::function<platform::Result<std::shared_ptr<runtime::Runtime>>(runtime::Config)> NewRuntime;
};

class SessionEngine;
// The parent as the session engine gives it; the engine outlives its runtime
// and so every child run.
AgentRunnerParent agentRunnerParent(SessionEngine& engine);
AgentRunner defaultAgentRunner(AgentRunnerParent parent);

// --- The steps of a run ---------------------------------------------------------

// "auto_dream", "session_memory" and "extract_memories", trimmed.
bool isBackgroundMemoryQuerySource(std::string_view source);
// "auto_dream" and "extract_memories": the jobs that keep the memory store.
bool usesPersistentMemoryStore(std::string_view source);
// Denies every question of a background memory child, naming the tool.
platform::Result<permission::Decision> denyBackgroundMemoryTool(const platform::Context& ctx,
                                                                const permission::Request& request);

// The child's configuration, on the snapshot of the parent's.
void applyAgentRunRequestToRuntimeConfig(runtime::Config& config, std::string_view agentID,
                                         const protocol::AgentRunRequest& request);
// Existing entries first, all trimmed and cleaned, blanks, "." and repeats
// dropped.
std::vector<std::string> appendAgentRunDirectories(const std::vector<std::string>& existing,
                                                   const std::vector<std::string>& extra);

// The child's permission mode: "default" for a background memory job, else
// the requested mode when it is no more permissive than the parent's, else
// the parent's.
std::string agentRunPermissionModeForRequest(std::string_view parentMode, const protocol::AgentRunRequest& request);
std::string agentRunPermissionMode(std::string_view requested, std::string_view parent);
// Whether |requested| lets a session do without asking no more than |parent|
// (exact spellings; an unknown mode is within nothing but itself).
bool permissionModeWithin(std::string_view requested, std::string_view parent);
// The request's maximum when at least 1, else the parent's.
int64_t agentRunMaxTurns(int64_t requested, int64_t fallback);

// The raw object of a message (deep copy), else its JSON form read back.
std::optional<jsonvalue::Object> receivedMessageRaw(const protocol::ReceivedMessage& message);
// The non-blank texts of an assistant message, one a line; "" otherwise.
std::string agentOutputMessageLine(const protocol::ReceivedMessage& message);
// Appends the message's line to |path|; a file that cannot be opened is
// passed over.
void appendAgentOutputMessage(std::string_view path, const protocol::ReceivedMessage& message);
// Tool-use blocks of the assistant objects.
int64_t countToolUseMessages(const std::vector<jsonvalue::Object>& objects);
// Each message with the session id (raw "session_id" set, "sessionId"
// removed); unchanged for a blank id.
std::vector<protocol::ReceivedMessage> bindAgentRunMessagesToSession(std::vector<protocol::ReceivedMessage> messages,
                                                                     std::string_view sessionID);
// The request's fork context messages, then its initial messages.
jsonvalue::List agentRunInitialMessages(const protocol::AgentRunRequest& request);

// The outcome of a child query.
protocol::AgentRunResult agentRunResult(const loop::QueryResult& result, std::string_view agentID,
                                        std::string_view transcriptPath, const std::vector<jsonvalue::Object>& collected);

}  // namespace quarn::client
