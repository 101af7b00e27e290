#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::hostext::workflow {

// The `Workflow` tool, without a handler.
tool::Definition Definition();
tool::JSONSchema InputSchema();

}  // namespace quarn::hostext::workflow
