#pragma once

// A notebook's cells and outputs as content blocks for the model.

#include <cstddef>
#include <string>

#include "protocol/jsonvalue/tree.h"

namespace quarn::query {

// The cells of a notebook result's file object as text and image blocks,
// neighbouring text blocks merged; empty without cells.
jsonvalue::List buildNotebookAttachmentBlocks(const jsonvalue::Object& file);
// One cell as "<cell id=\"…\">prefix source</cell id=\"…\">".
jsonvalue::Object buildNotebookCellContentBlock(const jsonvalue::Object& cell, size_t index);
// A cell's output texts ("\n" + text) and images, in order.
jsonvalue::List buildNotebookCellOutputBlocks(const jsonvalue::Object& cell);
// A copy with empty text blocks dropped and neighbouring text blocks joined
// with "\n".
jsonvalue::List mergeAdjacentTextBlocks(const jsonvalue::List& blocks);
// A string as it is, or a list's string forms concatenated.
std::string notebookSourceText(const jsonvalue::Value& value);

}  // namespace quarn::query
