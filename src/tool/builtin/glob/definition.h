#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::glob {

// The `Glob` tool, without a handler.
tool::Definition Definition();

// Its input schema: "pattern" (required) and "path".
tool::JSONSchema InputSchema();

}  // namespace quarn::glob
