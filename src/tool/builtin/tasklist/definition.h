#pragma once

// The tools' rows of the built-in table: a fresh definition on every call.

#include "tool/schema.h"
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

// The TaskUpdate input schema, properties in their documented order.
tool::JSONSchema UpdateInputSchema();

}  // namespace quarn::tasklist
