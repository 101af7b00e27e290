/*
 * Checks how file-related attachments are turned into text for the model. File and directory
 * attachments become imitated tool exchanges, a call message followed by its result, while
 * references, selections and diagnostics become single notes. Attachments are decoded from JSON
 * first, so the tests also cover keys that are missing, blank or of another type. In those cases
 * the renderers give an empty string, an empty list or no value instead of failing.
 */
#include "agent/query/file.h"

#include <limits>

#include <gtest/gtest.h>

#include "agent/query/internal.h"
#include "agent/query/meta.h"
#include "attachment_fixture.h"
#include "support/json.h"

namespace quarn::query {
namespace {

using fixture::ContentJSON;
using fixture::ContentText;
using fixture::DecodedAttachment;
using quarn::testing::Parse;

// Expectations go through the same helper as the rendered messages, so they follow any change to
// its wrapping text.
std::string reminderWrapped(std::string_view text) { return wrapInSystemReminder(text); }

// A "file" attachment of a text read of |content| from |startLine|.
protocol::AttachmentMessage textFileAttachment(std::string_view name, std::string_view content,
                                               int startLine, std::string_view extra = "") {
  // The arguments are placed in a JSON value and then printed, so quotes and line feeds in content
  // are escaped properly.
  jsonvalue::Object file{{"content", content}, {"startLine", startLine}};
  jsonvalue::Object attachment{
      {"type", "file"},
      {"filename", name},
      {"content", jsonvalue::Object{{"type", "text"}, {"file", file}}}};
  std::string json = jsonvalue::Stringify(attachment);
  // Cuts the closing brace, appends extra and closes the object again. So extra must be bare
  // members such as "truncated":true, without braces of its own.
  if (!extra.empty()) json = json.substr(0, json.size() - 1) + "," + std::string(extra) + "}";
  return DecodedAttachment(json);
}

// Each line ends in a line feed, so splitting gives one more piece than count: 2000 lines yield
// 2001 pieces, the last one empty.
std::string repeatedLines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "x\n";
  return out;
}

TEST(BuildFileAttachmentMessages, ReadCallAndNumberedResult) {
  auto messages = BuildFileAttachmentMessages(" s ", textFileAttachment("/a/b.txt", "one\ntwo\nthree", 10));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(ContentText(messages[0]),
            reminderWrapped(R"(Called the Read tool with the following input: {"file_path":"/a/b.txt"})"));
  // Numbering starts at startLine and is right-aligned to six columns: four spaces before 10.
  EXPECT_EQ(ContentText(messages[1]),
            reminderWrapped("Result of calling the Read tool:\n    10→one\n    11→two\n    12→three"));
  EXPECT_TRUE(messages[0].Raw.Get("is_meta").AsBool());
  // The session id is trimmed, and the messages carry no uuid of their own.
  EXPECT_EQ(messages[0].SessionID, "s");
  EXPECT_FALSE(messages[0].Raw.Has("uuid"));

  auto truncated = BuildFileAttachmentMessages(
      "s", textFileAttachment("/a/<b>&.txt", "one", 1, R"("truncated":true)"));
  // The truncated flag adds a third message after the call and the result.
  ASSERT_EQ(truncated.size(), 3u);
  // Angle brackets and the ampersand are escaped inside the JSON input of the call, while the note
  // for the model shows the path as it is.
  EXPECT_NE(ContentText(truncated[0]).find(R"({"file_path":"/a/\u003cb\u003e\u0026.txt"})"),
            std::string::npos);
  EXPECT_EQ(ContentText(truncated[2]),
            reminderWrapped("Note: The file /a/<b>&.txt was too large and has been truncated to the first "
                    "2000 lines. Don't tell the user about this truncation. Use Read to read more "
                    "of the file if you need."));
}

// A blank name counts as missing, here in all three places that could supply one. Content that is
// a plain string instead of an object gives no messages either, even with a valid path.
TEST(BuildFileAttachmentMessages, NothingWithoutPathOrContent) {
  EXPECT_TRUE(BuildFileAttachmentMessages(
                  "s", DecodedAttachment(R"({"type":"file","filename":" ","content":{"type":"text",
                       "filename":"","file":{"filePath":"  ","content":"x"}}})"))
                  .empty());
  EXPECT_TRUE(BuildFileAttachmentMessages(
                  "s", DecodedAttachment(R"({"type":"file","filename":"/a","content":"text"})"))
                  .empty());
  // The path may come from the file object.
  EXPECT_EQ(BuildFileAttachmentMessages(
                "s", DecodedAttachment(
                         R"({"type":"file","content":{"type":"text","file":{"filePath":"/p","content":"x"}}})"))
                .size(),
            2u);
}

TEST(FormatTextFileReadResult, CutsAndWarnings) {
  // Two lines each ending in a line feed number three lines, the last empty.
  EXPECT_EQ(formatTextFileReadResult(Parse(R"({"content":"a\nb\n"})").AsObject(), "/f"),
            "     1→a\n     2→b\n     3→");
  // 2000 lines and a final line feed are cut: only the empty last piece goes.
  const std::string cut =
      formatTextFileReadResult(jsonvalue::Object{{"content", repeatedLines(2000)}}, "/big.txt");
  // The text splits into 2001 pieces, one over the limit, so the note appears although no visible
  // text was lost.
  EXPECT_TRUE(cut.ends_with("  2000→x\n\nNote: The file /big.txt was too large and has been "
                            "truncated to the first 2000 lines. Use Read with offset and limit "
                            "parameters to read more of the file if needed."))
      << cut.substr(cut.size() - 200);
  // 1999 line feeds and a final x make exactly 2000 pieces, which fit without a note.
  const std::string full = formatTextFileReadResult(
      jsonvalue::Object{{"content", repeatedLines(1999) + "x"}}, "/big.txt");
  EXPECT_TRUE(full.ends_with("  2000→x"));

  // Empty content gives a warning chosen by the line counts: 0 lines means an empty file, while a
  // start of 50 in a file of 20 lines lies past its end.
  EXPECT_EQ(formatTextFileReadResult(Parse(R"({"content":"","totalLines":0})").AsObject(), "/f"),
            "<system-reminder>Warning: the file exists but the contents are empty.</system-reminder>");
  EXPECT_EQ(formatTextFileReadResult(Parse(R"({"startLine":50,"totalLines":20})").AsObject(), "/f"),
            "<system-reminder>Warning: the file exists but is shorter than the provided offset "
            "(50). The file has 20 lines.</system-reminder>");
  // Carriage returns stay part of their line.
  EXPECT_EQ(addLineNumbers("a\r\nb", 999999), "999999→a\r\n1000000→b");
}

TEST(FormatTextFileReadResult, LargeTexts) {
  const std::string ascii(60000, 'a');
  // The token estimate depends on the extension. 60000 characters count as about 30000 tokens for
  // .json, at two per token, but about 15000 for .md, at four, and the limit lies between the two.
  EXPECT_TRUE(textFileReadIsTooLarge(ascii, "/d/data.json"));
  EXPECT_FALSE(textFileReadIsTooLarge(ascii, "/d/notes.md"));
  // The extension is taken from the last path component, so .json in a directory name has no
  // effect.
  EXPECT_FALSE(textFileReadIsTooLarge(ascii, "/d.json/notes"));
  // 262145 is 256 × 1024 + 1 bytes, too large even for a file type with the lower token estimate.
  EXPECT_TRUE(textFileReadIsTooLarge(std::string(262145, '\n'), "/d/notes.md"));

  // The size shown comes from originalSize, 2048 × 1024 bytes or 2.0 MB, while the token count
  // comes from the text at hand: 60000 / 2.
  EXPECT_EQ(formatTextFileReadResult(jsonvalue::Object{{"content", ascii}, {"originalSize", 2048 * 1024}},
                                     "/d/data.json"),
            "File is too large to include inline: /d/data.json (2.0 MB, about 30000 tokens). Use "
            "Read with offset and limit parameters to read specific portions of the file.");
  // A blank path is replaced by a general phrase. An originalSize of 10 is smaller than the text
  // itself, so the text's length is shown: 60000 / 1024 is 58.6, rounded to 59 KB.
  EXPECT_EQ(largeTextFileReference(" ", ascii, jsonvalue::Object{{"originalSize", 10}}),
            "File is too large to include inline: the attached file (59 KB, about 15000 "
            "tokens). Use Read with offset and limit parameters to read specific portions of "
            "the file.");
}

TEST(FormatFileAttachmentResultContent, ByKind) {
  struct Case {
    const char* Content;
    bool Ok;
    const char* Want;  // the text, or the compact JSON of a block list
  };
  // Kinds with their own format give a short line, or a block list for an image; 1536 bytes show
  // as 1.5 KB. Other kinds fall back to the whole object as JSON with sorted keys and escaped
  // angle brackets. Kinds are matched by exact case, so "Text" takes that fallback. An image
  // without data, or an object without a type, gives no value.
  const Case cases[] = {
      {R"({"type":"pdf","file":{"filePath":" /d.pdf ","originalSize":1536}})", true,
       "Result of calling the Read tool:\nPDF file read: /d.pdf (1.5 KB)"},
      {R"({"type":"parts","file":{"filePath":"/d.pdf","originalSize":100,"count":3}})", true,
       "Result of calling the Read tool:\nPDF pages extracted: 3 page(s) from /d.pdf (100 B)"},
      {R"({"type":"image","file":{"base64":"QUJD","type":"image/png"}})", true,
       R"([{"data":"QUJD","mime_type":"image/png","type":"image"}])"},
      {R"({"type":"image","file":{"type":"image/png"}})", false, ""},
      {R"({"type":"notebook","file":{"cells":[]}})", true,
       R"(Result of calling the Read tool:
{"file":{"cells":[]},"type":"notebook"})"},
      {R"({"type":"Text","z":"<&>","a":1})", true,
       R"(Result of calling the Read tool:
{"a":1,"type":"Text","z":"\u003c\u0026\u003e"})"},
      {R"({"file":{}})", false, ""},
  };
  for (const auto& c : cases) {
    const auto content = formatFileAttachmentResultContent(Parse(c.Content).AsObject(), "/p");
    ASSERT_EQ(content.has_value(), c.Ok) << c.Content;
    if (!content) continue;
    // A string is compared as it is; printing it as JSON would add quotes and escapes.
    EXPECT_EQ(content->IsString() ? std::string(content->AsString()) : jsonvalue::Stringify(*content),
              c.Want)
        << c.Content;
  }
  // Kept out of the table because just the beginning of this longer text is compared.
  const auto unchanged = formatFileAttachmentResultContent(Parse(R"({"type":"file_unchanged"})").AsObject(), "/p");
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_TRUE(unchanged->AsString().starts_with(
      "Result of calling the Read tool:\nFile unchanged since last read."));
}

TEST(BuildDirectoryAttachmentMessages, ImitatedListing) {
  auto messages = BuildDirectoryAttachmentMessages(
      "s", DecodedAttachment(R"({"type":"directory","path":"/srv/my dir","content":" a\nb \n"})"));
  ASSERT_EQ(messages.size(), 2u);
  // The space in the path makes shell quoting necessary in the command, while the description
  // keeps the plain path.
  EXPECT_EQ(ContentText(messages[0]),
            reminderWrapped(R"(Called the Bash tool with the following input: {"command":"ls '/srv/my dir'","description":"Lists files in /srv/my dir"})"));
  // The listing is trimmed at both ends as a whole, and the line feed between a and b stays.
  EXPECT_EQ(ContentText(messages[1]), reminderWrapped("Result of calling the Bash tool:\na\nb"));
  // Without a listing there is no result to imitate, so the call message is left out as well.
  EXPECT_TRUE(BuildDirectoryAttachmentMessages(
                  "s", DecodedAttachment(R"({"type":"directory","path":"/srv"})"))
                  .empty());
  // cwd and stdout are accepted in place of path and content.
  EXPECT_EQ(BuildDirectoryAttachmentMessages(
                "s", DecodedAttachment(R"({"type":"directory","cwd":"/srv","stdout":"x"})"))
                .size(),
            2u);
}

TEST(FileNotes, RequiredValuesAndTexts) {
  EXPECT_EQ(CompactFileReference(DecodedAttachment(R"({"type":"compact_file_reference","filename":" /f "})")),
            "Note: /f was read before the last conversation was summarized, but the contents are "
            "too large to include. Use the Read tool if you need to access it.");
  // A note missing one of its required values is not rendered in part: it becomes the empty
  // string.
  EXPECT_EQ(OpenedFileInIDE(DecodedAttachment(R"({"type":"opened_file_in_ide"})")), "");
  EXPECT_EQ(PDFReference(DecodedAttachment(R"({"type":"pdf_reference","filename":"/d.pdf","page_count":40})")), "");
  // The size may arrive as a string: "2048" is read as a number and shown as 2.0 KB. Without
  // file_size, as in the check above, there is no note at all.
  const std::string pdf = PDFReference(DecodedAttachment(
      R"({"type":"pdf_reference","filename":"/d.pdf","page_count":40,"file_size":"2048"})"));
  EXPECT_TRUE(pdf.starts_with("PDF file: /d.pdf (40 pages, 2.0 KB). This PDF is too large to read all at once."));
  EXPECT_TRUE(pdf.ends_with("Maximum 20 pages per request."));
  const std::string edited = EditedTextFile(
      DecodedAttachment(R"({"type":"edited_text_file","filename":"/f","snippet":"1→x"})"));
  EXPECT_TRUE(edited.starts_with("Note: /f was modified, either by the user or by a linter."));
  EXPECT_TRUE(edited.ends_with("Here are the relevant changes (shown with line numbers):\n1→x"));
  EXPECT_EQ(EditedTextFile(DecodedAttachment(R"({"type":"edited_text_file","filename":"/f"})")), "");

  // 2500 characters are more than the 2000 that are kept, so the last 500 give way to the
  // truncation mark.
  const std::string selection(2500, 's');
  auto selected = DecodedAttachment(R"({"type":"selected_lines_in_ide","filename":"/f","line_start":3,
      "line_end":4,"content":")" + selection + R"("})");
  EXPECT_EQ(SelectedLinesInIDE(selected), "The user selected the lines 3 to 4 from /f:\n" +
                                              std::string(2000, 's') +
                                              "\n... (truncated)\n\nThis may or may not be "
                                              "related to the current task.");
  // A line number has to be whole; 4.5 is not rounded and the note is left empty.
  EXPECT_EQ(SelectedLinesInIDE(DecodedAttachment(
                R"({"type":"selected_lines_in_ide","filename":"/f","line_start":3,"line_end":4.5,"content":"x"})")),
            "");
}

TEST(Diagnostics, FilesAndLines) {
  const auto attachment = DecodedAttachment(R"({"type":"diagnostics","files":[
    {"uri":"file:///src/app.ts","diagnostics":[
      {"message":" bad ","severity":"Error","code":2322,"source":"ts","range":{"start":{"line":0,"character":4}}},
      {"severity":"Warning"},
      {"message":"huge","range":{"start":{"line":9223372036854775807,"character":-1}}}]},
    {"uri":"file:///src/quiet.ts","diagnostics":[{"severity":"Error"}]},
    {"uri":"noslash","diagnostics":[{"message":"m","severity":1}]},
    {"uri":"dir/","diagnostics":[{"message":"m"}]},
    {"diagnostics":[{"message":"no uri"}]}]})");
  // Files are headed by the part after the last slash; "dir/" has nothing there and is kept whole.
  // A missing severity reads Unknown, a missing range 1:1, and the numeric severity 1 is printed
  // as given.
  EXPECT_EQ(Diagnostics(attachment),
            "<new-diagnostics>The following new diagnostic issues were detected:\n\n"
            "app.ts:\n"
            "  [Error] [Line 1:5] bad [2322] (ts)\n"
            "  [Unknown] [Line 9223372036854775808:0] huge\n\n"
            "noslash:\n  [1] [Line 1:1] m\n\n"
            "dir/:\n  [Unknown] [Line 1:1] m"
            "</new-diagnostics>");
  EXPECT_EQ(Diagnostics(DecodedAttachment(R"({"type":"diagnostics","files":[]})")), "");
  // The list may also come under content when files is absent.
  EXPECT_EQ(Diagnostics(DecodedAttachment(
                R"({"type":"diagnostics","content":[{"uri":"/a","diagnostics":[{"message":"m"}]}]})")),
            "<new-diagnostics>The following new diagnostic issues were detected:\n\n"
            "a:\n  [Unknown] [Line 1:1] m</new-diagnostics>");
}

}  // namespace
}  // namespace quarn::query
