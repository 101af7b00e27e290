#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include <string>

#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::configtool {

// The `Config` tool, without a handler.
tool::Definition Definition();
// Its description, with one line per setting of the table.
std::string Prompt();
tool::JSONSchema InputSchema();

}  // namespace quarn::configtool
