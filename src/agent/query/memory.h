#pragma once

// Texts of memory attachments: a nested instruction file and recalled
// memories.

#include <string>
#include <vector>

#include "quarn/protocol/message.h"

namespace quarn::query {

// "Contents of <path>:\n\n<content>"; "" without path or content.
std::string NestedMemory(const protocol::AttachmentMessage& attachment);
// One "<header>\n\n<content>" per usable memory, in order.
std::vector<std::string> RelevantMemories(const protocol::AttachmentMessage& attachment);

}  // namespace quarn::query
