#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::discoverskills {

// One optional "query" string, nothing else.
tool::JSONSchema InputSchema();
// The `DiscoverSkills` tool, without a handler.
tool::Definition Definition();

}  // namespace quarn::discoverskills
