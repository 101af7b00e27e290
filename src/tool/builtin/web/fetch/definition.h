#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::webfetch {

// The `WebFetch` tool, without a handler.
tool::Definition FetchDefinition();

}  // namespace quarn::webfetch
