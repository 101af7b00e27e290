#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::bgtask {

// The `TaskOutput` tool, without a handler.
tool::Definition OutputDefinition();
// The `TaskStop` tool, without a handler.
tool::Definition StopDefinition();

}  // namespace quarn::bgtask
