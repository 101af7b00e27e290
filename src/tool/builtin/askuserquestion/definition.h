#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::askuserquestion {

// The `AskUserQuestion` tool, without a handler.
tool::Definition Definition();

}  // namespace quarn::askuserquestion
