#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::bash {

// The `Bash` tool, without a handler.
tool::Definition Definition();

}  // namespace quarn::bash
