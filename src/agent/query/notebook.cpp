/*
 * Converts a notebook into content blocks. Each non-empty cell becomes a tagged source block
 * followed by blocks for its outputs, in notebook order. A last pass joins neighbouring text
 * blocks, so images are what divides the result.
 */
#include "agent/query/notebook.h"

#include "agent/query/meta.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"

namespace quarn::query {

namespace {

// Ignores case but does not trim, so a type with outer spaces is treated as not text.
bool isTextBlock(const jsonvalue::Object& block) {
  return platform::EqualFold(jsonvalue::StringValue(block.Get("type")), "text");
}

jsonvalue::Object notebookTextBlock(std::string text) {
  return jsonvalue::Object{{"type", "text"}, {"text", std::move(text)}};
}

}  // namespace

std::string notebookSourceText(const jsonvalue::Value& value) {
  if (value.IsString()) return std::string(value.AsString());
  // Anything that is neither a string nor one of the list forms counts as no source.
  if (!value.IsList() && !value.IsStringList() && !value.IsObjectList()) return "";
  std::string out;
  // Pieces are joined without a separator and must carry their own line breaks: ["a\n", "b"] gives
  // "a\nb".
  for (const auto& item : jsonvalue::SliceValue(value)) out += jsonvalue::StringValue(item);
  return out;
}

jsonvalue::Object buildNotebookCellContentBlock(const jsonvalue::Object& cell, size_t index) {
  const std::string kind = jsonvalue::TrimmedStringValue(cell.Get("cell_type"));
  std::string id = jsonvalue::FirstNonEmptyTrimmedString(cell.Get("cell_id"), cell.Get("id"));
  // The fallback uses the zero-based position, so the third cell without an id becomes "cell-2".
  if (id.empty()) id = "cell-" + platform::FormatUint(index);
  const std::string language = jsonvalue::TrimmedStringValue(cell.Get("language"));
  const bool code = platform::EqualFold(kind, "code");
  std::string prefix;
  // The two prefixes exclude each other: a markdown cell names its type, a code cell names its
  // language unless that is Python or blank. A cell with no type gets neither, even if it has a
  // language.
  if (!kind.empty() && !code) prefix = "<cell_type>" + kind + "</cell_type>";
  if (code && !language.empty() && !platform::EqualFold(language, "python")) {
    prefix = "<language>" + language + "</language>";
  }
  return notebookTextBlock("<cell id=\"" + id + "\">" + prefix +
                           notebookSourceText(cell.Get("source")) + "</cell id=\"" + id + "\">");
}

jsonvalue::List buildNotebookCellOutputBlocks(const jsonvalue::Object& cell) {
  jsonvalue::List out = jsonvalue::List::New();
  for (const auto& item : jsonvalue::SliceValue(cell.Get("outputs"))) {
    const jsonvalue::Object output = jsonvalue::MapValue(item);
    if (output.empty()) continue;
    if (std::string text = notebookSourceText(output.Get("text")); !text.empty()) {
      // This newline adds to the one inserted on merging, so a blank line separates the output
      // from the cell's closing tag.
      out.Append(notebookTextBlock("\n" + text));
    }
    const jsonvalue::Object image = jsonvalue::MapValue(output.Get("image"));
    if (image.empty()) continue;
    std::string data = jsonvalue::FirstNonEmptyTrimmedString(
        image.Get("image_data"), image.Get("base64"), image.Get("data"));
    std::string mime = jsonvalue::FirstNonEmptyTrimmedString(
        image.Get("media_type"), image.Get("type"), image.Get("mime_type"));
    // An image needs both data and a type; without either it is dropped, though the same output's
    // text has already been added.
    if (data.empty() || mime.empty()) continue;
    out.Append(jsonvalue::Object{
        {"type", "image"}, {"data", std::move(data)}, {"mime_type", std::move(mime)}});
  }
  return out;
}

// Collects a run of text in pending and writes it out when another kind of block, or the end, is
// reached. Joined blocks are rebuilt with type and text only, so other members of a text block are
// not carried over.
jsonvalue::List mergeAdjacentTextBlocks(const jsonvalue::List& blocks) {
  jsonvalue::List out = jsonvalue::List::New(blocks.size());
  bool lastIsText = false;
  std::string pending;  // the text of the trailing text block, not yet appended
  auto flush = [&] {
    if (lastIsText) out.Append(notebookTextBlock(std::move(pending)));
    // A moved-from string has an unspecified value, so it is cleared before reuse.
    pending.clear();
    lastIsText = false;
  };
  for (const auto& item : CloneContentBlocks(blocks)) {
    jsonvalue::Object block = item.AsObject();
    if (isTextBlock(block)) {
      std::string text = jsonvalue::StringValue(block.Get("text"));
      // Skipping an empty block does not end the run: "a", "", "b" gives "a\nb".
      if (text.empty()) continue;
      if (lastIsText) {
        pending += "\n";
        pending += text;
      } else {
        pending = std::move(text);
        lastIsText = true;
      }
      continue;
    }
    // The collected text must go out before this block, or it would end up after it.
    flush();
    out.Append(std::move(block));
  }
  // Without this last call a notebook ending in text would lose that text.
  flush();
  return out;
}

jsonvalue::List buildNotebookAttachmentBlocks(const jsonvalue::Object& file) {
  const jsonvalue::List cells = jsonvalue::SliceValue(file.Get("cells"));
  jsonvalue::List blocks = jsonvalue::List::New();
  for (size_t i = 0; i < cells.size(); ++i) {
    const jsonvalue::Object cell = jsonvalue::MapValue(cells.At(i));
    if (cell.empty()) continue;
    // Passes the position in the full list. Skipped empty cells still count, so fallback ids match
    // the notebook's own positions.
    blocks.Append(buildNotebookCellContentBlock(cell, i));
    for (const auto& output : buildNotebookCellOutputBlocks(cell)) blocks.Append(output);
  }
  if (blocks.empty()) return blocks;
  return mergeAdjacentTextBlocks(blocks);
}

}  // namespace quarn::query
