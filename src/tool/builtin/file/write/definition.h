#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::filewrite {

// The `Write` tool, without a handler.
tool::Definition WriteDefinition();
tool::JSONSchema WriteInputSchema();

}  // namespace quarn::filewrite
