#pragma once

// The tool's row of the built-in table (a fresh definition on every call),
// its input schema and the listing of the session's agent types.

#include <optional>
#include <string>
#include <vector>

#include "config/env/env.h"
#include "quarn/agent/definition.h"
#include "tool/tool.h"

namespace quarn::agenttool {

inline constexpr std::string_view kToolName = "Agent";
inline constexpr std::string_view kDisableBackgroundTasksEnv = "QUARN_DISABLE_BACKGROUND_TASKS";

// Whether "QUARN_DISABLE_BACKGROUND_TASKS" is true in the process
// environment; the session's own map is never asked.
bool BackgroundTasksDisabled();

// Whether agent types are listed in reminder messages instead of the tool's
// description: "QUARN_AGENT_LIST_IN_MESSAGES" in |environment|, else in the
// process environment, set to anything but a false value (blank counts as set).
bool ShouldInjectAgentListInMessages(const env::Map& environment);

// The `Agent` tool, without a handler.
tool::Definition Definition();
// Built on every call: run_in_background is offered only while background
// tasks are not switched off.
tool::JSONSchema InputSchema();

// One line per agent type whose name is not blank, by type in byte order:
// "- type: description (Tools: tools text)".
std::vector<std::string> formattedAgentLines(const agent::Definitions& definitions);

// The tool description listing the available agent types; |shortForm| (the
// coordinator's) stops after the listing.
std::string promptForDefinitions(const agent::Definitions& definitions, bool shortForm,
                                 const std::optional<env::Map>& environment);

}  // namespace quarn::agenttool
