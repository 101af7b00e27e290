#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::webfetch {

// The `WebFetch` tool, without a handler.
tool::Definition FetchDefinition();
// "url" (a URI) and "prompt", both required, nothing else.
tool::JSONSchema FetchInputSchema();

}  // namespace quarn::webfetch
