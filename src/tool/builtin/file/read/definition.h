#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::fileread {

// The `Read` tool, without a handler.
tool::Definition ReadDefinition();

}  // namespace quarn::fileread
