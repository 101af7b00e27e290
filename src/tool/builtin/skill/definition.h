#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::skilltool {

// The input schema: "skill" (required) and "args", nothing else.
tool::JSONSchema ToolInputSchema();
// The `Skill` tool, without a handler.
tool::Definition ToolDefinition();

}  // namespace quarn::skilltool
