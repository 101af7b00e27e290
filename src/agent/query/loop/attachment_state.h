#pragma once

// What an attachment tells the conversation beyond its messages: the files it
// read and the memory files it loaded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/protocol/message.h"

namespace quarn::loop {

// The distinct trimmed paths an attachment read, in the order found.
std::vector<std::string> extractAttachmentReadPaths(const protocol::AttachmentMessage& attachment);
// The first strict-integer modification time of the attachment (for "file"
// also of its content's file object); 0 for none or a blank path.
int64_t extractAttachmentReadMTime(const protocol::AttachmentMessage& attachment,
                                   std::string_view path);
// The distinct memory file paths of a nested_memory or relevant_memories
// attachment.
std::vector<std::string> extractAttachmentMemoryPaths(const protocol::AttachmentMessage& attachment);
// The path in path="…" of a memory header; "" without both quotes.
std::string extractMemoryPathFromHeader(std::string_view header);

}  // namespace quarn::loop
