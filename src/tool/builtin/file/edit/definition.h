#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::fileedit {

// The `Edit` tool, without a handler.
tool::Definition EditDefinition();
tool::JSONSchema EditInputSchema();

}  // namespace quarn::fileedit
