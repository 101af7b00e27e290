#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/schema.h"
#include "tool/tool.h"

namespace quarn::hostext::sendusermessage {

// The `SendUserMessage` tool, without a handler.
tool::Definition Definition();
tool::JSONSchema InputSchema();

}  // namespace quarn::hostext::sendusermessage
