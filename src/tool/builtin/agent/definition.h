#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include <string>
#include <vector>

#include "config/env/env.h"
#include "quarn/agent/definition.h"
#include "tool/tool.h"

namespace quarn::agenttool {

// Whether agent types are listed in reminder messages instead of the tool's
// description: "QUARN_AGENT_LIST_IN_MESSAGES" in |environment|, else in the
// process environment, set to anything but a false value (blank counts as set).
bool ShouldInjectAgentListInMessages(const env::Map& environment);

// The `Agent` tool, without a handler.
tool::Definition Definition();

// One line per agent type whose name is not blank, by type in byte order:
// "- type: description (Tools: tools text)".
std::vector<std::string> AgentListLines(const agent::Definitions& definitions);
// "All tools", the allowed names, the allowed names less the denied ones
// ("None" when nothing is left) or "All tools except " and the denied names.
std::string ToolsDescription(const agent::Definition& definition);

}  // namespace quarn::agenttool
