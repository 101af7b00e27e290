#pragma once

// What the files of this module share beyond its public headers.

#include "agent/query/mcp.h"

namespace quarn::query {

// Three text blocks per text item, a "[Binary content: …]" block per blob,
// or a "<mcp-resource …>" text when there is nothing to show; always ok.
std::pair<jsonvalue::Value, bool> formatMCPResourceAttachmentContent(
    const protocol::AttachmentMessage& attachment);

}  // namespace quarn::query
