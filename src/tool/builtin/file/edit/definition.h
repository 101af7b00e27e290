#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::fileedit {

// The `Edit` tool, without a handler.
tool::Definition EditDefinition();

}  // namespace quarn::fileedit
