/*
 * Checks how notebook cells become content blocks for a message. Each cell is turned into
 * marked-up text, its outputs follow as text or images, and neighbouring texts are then merged so
 * that images alone split them. The tests take these steps one at a time and together, and once
 * through the file attachment path, which adds the system-reminder wrapping.
 */
#include "agent/query/notebook.h"

#include <gtest/gtest.h>

#include "agent/query/file.h"
#include "agent/query/meta.h"
#include "attachment_fixture.h"
#include "support/json.h"

namespace quarn::query {
namespace {

using quarn::testing::Parse;

// The argument is pasted into the object as raw JSON, so a test can also pass something that is
// not an array, such as a quoted string.
std::string notebookBlocksJSON(std::string_view cells) {
  return jsonvalue::Stringify(
      buildNotebookAttachmentBlocks(Parse(R"({"cells":)" + std::string(cells) + "}").AsObject()));
}

TEST(BuildNotebookCellContentBlock, MarkupByKindAndLanguage) {
  struct Case {
    const char* Cell;
    const char* Want;
  };
  // A cell_id wins over id, and a blank id falls back to the index, here 4, giving "cell-4". The
  // type is shown unless it is code, and the language unless it is Python, both compared without
  // regard to case. The first row needs the j delimiter because its text contains a parenthesis
  // followed by a quote.
  const Case cases[] = {
      {R"j({"cell_type":"code","id":"abc","source":"print(1)","language":"python"})j",
       R"(<cell id="abc">print(1)</cell id="abc">)"},
      {R"({"cell_type":"markdown","cell_id":"m","id":"ignored","source":"# T"})",
       R"(<cell id="m"><cell_type>markdown</cell_type># T</cell id="m">)"},
      {R"({"cell_type":"code","id":"r","source":"x <- 1","language":"R"})",
       R"(<cell id="r"><language>R</language>x <- 1</cell id="r">)"},
      {R"({"cell_type":"CODE","id":"p","source":"1","language":"Python"})",
       R"(<cell id="p">1</cell id="p">)"},
      {R"({"id":" ","source":["a\n","b"]})", R"(<cell id="cell-4">a
b</cell id="cell-4">)"},
      {R"({"id":"e"})", R"(<cell id="e"></cell id="e">)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonvalue::StringValue(buildNotebookCellContentBlock(Parse(c.Cell).AsObject(), 4).Get("text")),
              c.Want)
        << c.Cell;
  }
}

// The index counts skipped items too: the string at position 1 gives no block, yet the cell after
// it is named "cell-2".
TEST(BuildNotebookAttachmentBlocks, OutputsAndMerging) {
  // An image output between two cells leaves text, image, text.
  EXPECT_EQ(
      notebookBlocksJSON(R"([{"id":"a","source":"1","outputs":[{"image":{"image_data":"QQ==","media_type":"image/png"}}]},
                             "skipped", {"source":"2"}])"),
      R"([{"text":"<cell id=\"a\">1</cell id=\"a\">","type":"text"},)"
      R"({"data":"QQ==","mime_type":"image/png","type":"image"},)"
      R"({"text":"<cell id=\"cell-2\">2</cell id=\"cell-2\">","type":"text"}])");
  // An output text joins the cells' text into one block; an image without a
  // media type and an empty output add nothing.
  EXPECT_EQ(notebookBlocksJSON(R"([{"id":"a","source":"1","outputs":[{"text":["o","k"]},{"text":""},
                                   {"image":{"data":"QQ=="}},{}]},{"id":"b","source":"2"}])"),
            R"([{"text":"<cell id=\"a\">1</cell id=\"a\">\n\nok\n<cell id=\"b\">2</cell id=\"b\">","type":"text"}])");
  EXPECT_EQ(notebookBlocksJSON("[]"), "[]");
  EXPECT_EQ(notebookBlocksJSON(R"("cells")"), "[]");
  // A cell object without members yields nothing at all, not even an empty cell tag.
  EXPECT_EQ(notebookBlocksJSON(R"([{}, 3])"), "[]");
}

TEST(BuildNotebookAttachmentBlocks, WrappedAsAFileResult) {
  auto messages = BuildFileAttachmentMessages(
      "s", fixture::DecodedAttachment(R"({"type":"file","filename":"/n.ipynb","content":{"type":"notebook",
          "file":{"cells":[{"id":"a","source":"1","outputs":[{"image":{"base64":"QQ==","type":"image/png"}}]},
                           {"id":"b","source":"2"}]}}})"));
  // Two messages are expected, and the cell blocks are in the second.
  ASSERT_EQ(messages.size(), 2u);
  // Wrapping comes after merging, so each run of text has its own reminder while the image between
  // them is left bare. The image here is given with the keys base64 and type, and comes out with
  // the same keys as before.
  EXPECT_EQ(fixture::ContentJSON(messages[1]),
            R"([{"text":"<system-reminder>\n<cell id=\"a\">1</cell id=\"a\">\n</system-reminder>","type":"text"},)"
            R"({"data":"QQ==","mime_type":"image/png","type":"image"},)"
            R"({"text":"<system-reminder>\n<cell id=\"b\">2</cell id=\"b\">\n</system-reminder>","type":"text"}])");
}

// Texts are joined with a newline and not trimmed, so "a" and " b" give "a\n b". The empty text
// and the empty object between them vanish without breaking the run; the image does break it.
TEST(MergeAdjacentTextBlocks, DropsEmptyTextsAndKeepsOthers) {
  EXPECT_EQ(jsonvalue::Stringify(mergeAdjacentTextBlocks(Parse(
                R"([{"type":"text","text":"a"},{"type":"TEXT","text":""},{},{"type":"text","text":" b"},
                    {"type":"image","data":"x"},{"type":"text","text":"c"}])")
                                                          .AsList())),
            R"([{"text":"a\n b","type":"text"},{"data":"x","type":"image"},{"text":"c","type":"text"}])");
  // List items are joined without a separator; the number is written as text and null adds
  // nothing.
  EXPECT_EQ(notebookSourceText(Parse(R"(["a", 1, null, "b"])")), "a1b");
  EXPECT_EQ(notebookSourceText(Parse("{}")), "");
}

}  // namespace
}  // namespace quarn::query
