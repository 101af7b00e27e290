#pragma once

// The contents of an attached MCP resource for the model.

#include <string_view>
#include <vector>

#include "protocol/jsonvalue/tree.h"
#include "quarn/protocol/message.h"

namespace quarn::query {

// That content as one wrapped meta user message.
std::vector<protocol::ReceivedMessage> BuildMCPResourceAttachmentMessages(
    std::string_view sessionID, const protocol::AttachmentMessage& attachment);

}  // namespace quarn::query
