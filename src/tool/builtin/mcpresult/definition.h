#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::mcpresult {

// The `read_result` tool, without a handler.
tool::Definition Definition();
// Requires "result_ref" (at least one character); "limit" from 1 to 12000.
tool::JSONSchema InputSchema();

}  // namespace quarn::mcpresult
