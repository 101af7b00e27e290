#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::grep {

// The `Grep` tool, without a handler.
tool::Definition Definition();

// Its input schema: fourteen properties, "pattern" required, nothing else.
tool::JSONSchema InputSchema();

}  // namespace quarn::grep
