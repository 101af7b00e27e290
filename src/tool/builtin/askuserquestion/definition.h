#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::askuserquestion {

// The `AskUserQuestion` tool, without a handler.
tool::Definition Definition();
// Its input schema, built on each call.
tool::JSONSchema InputSchema();

}  // namespace quarn::askuserquestion
