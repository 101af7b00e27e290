#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::discoverskills {

// The `DiscoverSkills` tool, without a handler.
tool::Definition Definition();

}  // namespace quarn::discoverskills
