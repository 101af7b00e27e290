#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::fileread {

// The `Read` tool, without a handler.
tool::Definition ReadDefinition();
tool::JSONSchema ReadInputSchema();

}  // namespace quarn::fileread
