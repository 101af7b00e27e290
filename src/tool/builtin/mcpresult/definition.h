#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::mcpresult {

// The `read_result` tool, without a handler.
tool::Definition Definition();

}  // namespace quarn::mcpresult
