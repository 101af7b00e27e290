#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::websearch {

// The `WebSearch` tool, without a handler.
tool::Definition SearchDefinition();

}  // namespace quarn::websearch
