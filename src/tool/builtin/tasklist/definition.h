#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::tasklist {

// The `TaskCreate` tool, without a handler.
tool::Definition CreateDefinition();
// The `TaskGet` tool, without a handler.
tool::Definition GetDefinition();
// The `TaskUpdate` tool, without a handler.
tool::Definition UpdateDefinition();
// The `TaskList` tool, without a handler.
tool::Definition ListDefinition();

}  // namespace quarn::tasklist
