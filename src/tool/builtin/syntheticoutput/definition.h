#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::syntheticoutput {

// The `StructuredOutput` tool, without a handler.
tool::Definition Definition();
// The same definition under the name `SyntheticOutput`.
tool::Definition SyntheticAliasDefinition();

}  // namespace quarn::syntheticoutput
