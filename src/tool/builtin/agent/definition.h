#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include <string>
#include <vector>

#include "quarn/agent/definition.h"
#include "tool/tool.h"

namespace quarn::agenttool {

// The `Agent` tool, without a handler.
tool::Definition Definition();

// One line per agent type whose name is not blank, by type in byte order:
// "- type: description (Tools: tools text)".
std::vector<std::string> AgentListLines(const agent::Definitions& definitions);
// "All tools", the allowed names, the allowed names less the denied ones
// ("None" when nothing is left) or "All tools except " and the denied names.
std::string ToolsDescription(const agent::Definition& definition);

}  // namespace quarn::agenttool
