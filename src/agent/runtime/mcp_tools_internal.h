#pragma once

// How a host MCP tool call reads its server's payload, for the call and its
// tests.

#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"

namespace quarn::runtime {

// The content blocks of an MCP call's payload: a list's objects (kept as a
// list), one object, or the text of "toolResult" or "text".
std::vector<protocol::ResultContentBlock> decodeMCPResultContentBlocks(const jsonvalue::Object& payload);

}  // namespace quarn::runtime
