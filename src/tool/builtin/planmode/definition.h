#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::planmode {

// The `ExitPlanMode` tool, without a handler.
tool::Definition ExitDefinition();
// The `EnterPlanMode` tool, without a handler.
tool::Definition EnterDefinition();
// The `VerifyPlanExecution` tool, without a handler.
tool::Definition VerifyDefinition();

}  // namespace quarn::planmode
