#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include <string>

#include "tool/tool.h"

namespace quarn::websearch {

// The `WebSearch` tool, without a handler; its description states the
// current month.
tool::Definition SearchDefinition();
tool::JSONSchema SearchInputSchema();

}  // namespace quarn::websearch
