#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include "tool/tool.h"

namespace quarn::sendmessage {

// The `SendMessage` tool, without a handler.
tool::Definition Definition();
// to, message and summary; to and message required; nothing else.
tool::JSONSchema InputSchema();

}  // namespace quarn::sendmessage
