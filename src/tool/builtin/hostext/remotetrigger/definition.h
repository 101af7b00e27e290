#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::hostext::remotetrigger {

// The `RemoteTrigger` tool, without a handler.
tool::Definition Definition();

}  // namespace quarn::hostext::remotetrigger
