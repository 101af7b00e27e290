#pragma once

// What the files of this module share beyond its public headers.

#include "memory/extraction/extraction.h"

namespace quarn::extraction {

// The "file_path" of an Edit or Write tool_use block, as written; "" for
// any other block.
std::string writtenFilePathFromBlock(const protocol::ContentBlock& block);

}  // namespace quarn::extraction
