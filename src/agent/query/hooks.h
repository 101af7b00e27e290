#pragma once

// Texts of hook outcomes: a blocking error and a late asynchronous answer.

#include <string>
#include <vector>

#include "quarn/protocol/message.h"

namespace quarn::query {

// The trimmed "hook_name", else the trimmed "hook_event", else "Unknown".
std::string ResolveHookName(const protocol::AttachmentMessage& attachment);
// "<hook> hook blocking error from command: "<command>": <message>", or
// without a command "<hook> hook blocking error: <message>"; "" without a
// message.
std::string HookBlockingError(const protocol::AttachmentMessage& attachment);
// The system message and the additional context of the "response" object,
// each when not empty.
std::vector<std::string> AsyncHookResponse(const protocol::AttachmentMessage& attachment);

}  // namespace quarn::query
