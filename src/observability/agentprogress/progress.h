#pragma once

// The side query that asks a model what a background agent is doing right
// now, in a few words. Only the request is built here; running it belongs
// to the tool executor.

#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"

namespace quarn::agentprogress {

inline constexpr std::string_view kAgentSummaryLabel = "agent_summary";

// The request for one progress summary: messages with unanswered tool calls
// removed, the prompt, and the fixed settings of the side query (no tools).
protocol::AgentSummaryRequest BuildRequest(std::string_view taskID, std::string_view agentID,
                                           std::string_view previousSummary,
                                           const jsonvalue::List& messages);

// The instruction prompt; a non-blank previous summary asks for something new.
std::string BuildSummaryPrompt(std::string_view previousSummary);

// |messages| without the assistant messages whose tool uses have no result
// anywhere in the list. Kept elements are the input's own values.
jsonvalue::List FilterIncompleteToolCalls(const jsonvalue::List& messages);

}  // namespace quarn::agentprogress
