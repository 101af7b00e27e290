#pragma once

// The contents of an attached MCP resource for the model.

#include <string_view>
#include <vector>

#include "protocol/jsonvalue/tree.h"
#include "quarn/protocol/message.h"

namespace quarn::query {

// Three text blocks per text item, a "[Binary content: …]" block per blob,
// or a "<mcp-resource …>" text when there is nothing to show.
jsonvalue::Value formatMCPResourceAttachmentContent(const protocol::AttachmentMessage& attachment);
// That content as one wrapped meta user message.
std::vector<protocol::ReceivedMessage> BuildMCPResourceAttachmentMessages(
    std::string_view sessionID, const protocol::AttachmentMessage& attachment);

}  // namespace quarn::query
