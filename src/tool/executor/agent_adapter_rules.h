#pragma once

// The Agent tool's questions about agent types, answered from the configured
// definitions, and the progress summary of a finished background run. Pure
// over their arguments, so the adapter and the headless runner share them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/agent/definition.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/executor/config.h"

namespace quarn::executor {


// Agent types are trimmed, then looked up exactly.
bool agentTypeAvailable(const agent::Definitions& definitions, std::string_view agentType);
// The definition's MaxTurns when above zero; none otherwise (zero is no override).
std::optional<int64_t> resolveAgentMaxTurns(const agent::Definitions& definitions,
                                            std::string_view agentType);
// The definition's trimmed critical reminder when not empty.
std::optional<std::string> resolveAgentCriticalSystemReminder(
    const agent::Definitions& definitions, std::string_view agentType);

struct AgentProgressSummary {
  std::string Summary;  // trimmed, never empty
  jsonvalue::Object Metadata;
};

// The summary of a finished background run, or none when no runner is
// given, the task asked for none ("enable_summarization" and
// "coordinator_mode" not true), there are two messages or fewer before or
// after dropping unanswered tool calls, or the runner fails or answers blank.
std::optional<AgentProgressSummary> runAgentProgressSummary(
    const platform::Context& ctx, const AgentSummaryRunner& runner, std::string_view taskID,
    const jsonvalue::Object& task, const protocol::AgentRunResult& run);

}  // namespace quarn::executor
