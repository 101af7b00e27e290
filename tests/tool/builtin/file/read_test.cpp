/*
 * Runs the Read tool on real files in a fixture directory and checks the text, metadata and
 * structured output it returns. Two plain tests cover the definition and the input parser; the
 * others go through read(), which turns a JSON string into a request and runs it against env_.
 * That environment lives as long as one test, so a later read can be answered from what an earlier
 * one recorded, and tests change its fields to pick the model, the limits or the PDF extractor.
 * Refusals come back as ordinary results with a message, so they are compared like file contents.
 */
#include "tool/builtin/file/read/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "environment/media/image/image.h"
#include "environment/media/image/image_internal.h"
#include "file_env_fixture.h"
#include "platform/crypto/crypto.h"
#include "support/fifo.h"
#include "support/json.h"
#include "support/pdf_fixture.h"
#include "tool/builtin/file/read/definition.h"
#include "tool/builtin/file/read/read_internal.h"

namespace quarn::fileread {
namespace {

using testing::Json;
using testing::Obj;
using testing::ResultText;

// env_ is built from fx_, so fx_ must stay declared first: members are initialized in declaration
// order. GoogleTest makes a new object for each test, so recorded reads and changed settings do
// not leak from one test to the next.
class ReadTest : public ::testing::Test {
 protected:
  // A refusal still arrives as a Result, so an empty r means that Run itself failed. That is
  // reported here, and the empty Result lets the caller go on to its own checks.
  tool::Result read(std::string_view inputJSON) {
    auto r = fileread::Run(platform::Context::Background(), testing::FileRequest("Read", Obj(inputJSON)), env_);
    EXPECT_TRUE(r);
    return r ? *r : tool::Result{};
  }
  testing::FileEnvFixture fx_;
  file::FileEnv env_ = fx_.Env();
};

TEST(ReadDefinitionTest, SchemaAndAnnotations) {
  auto d = ReadDefinition();
  EXPECT_TRUE(d.ConcurrencySafe);
  EXPECT_EQ(d.Annotations.Get("diredizar/searchHint").AsString(), "read files, images, PDFs, notebooks");
  // The schema is searched as raw text, so these checks also fix the order of the keys: "required"
  // must be followed directly by "additionalProperties".
  const std::string schema = ReadInputSchema().RawJSON().value_or("");
  EXPECT_NE(schema.find(R"("limit":{"description":)"), std::string::npos) << schema;
  EXPECT_NE(schema.find(R"("exclusiveMinimum":0,"maximum":9007199254740991)"), std::string::npos) << schema;
  EXPECT_NE(schema.find(R"("required":["file_path"],"additionalProperties":false)"), std::string::npos) << schema;
}

// Each input breaks one rule and must be refused by the parser alone, with no file touched. The
// open range "3-" gets the same message as "1-21", which asks for 21 pages, one over the maximum.
TEST(ReadInputTest, RefusalsBeforeThePath) {
  struct Case {
    std::string input, error;
  } cases[] = {
      {R"({"file_path":"a","cell_id":"c"})", R"(unrecognized input field "cell_id")"},
      {R"({})", "missing required file_path"},
      {R"({"file_path":5})", "file_path must be a string"},
      {R"({"file_path":"a","offset":2.5})", "offset must be an integer"},
      {R"({"file_path":"a","offset":-1})", "offset must be a nonnegative integer"},
      {R"({"file_path":"a","limit":0})", "limit must be a positive integer"},
      {R"({"file_path":"a","pages":3})", "pages must be a string"},
      {R"({"file_path":"a","pages":"3-"})",
       R"(Page range "3-" exceeds maximum of 20 pages per request. Please use a smaller range.)"},
      {R"({"file_path":"a","pages":"1-21"})",
       R"(Page range "1-21" exceeds maximum of 20 pages per request. Please use a smaller range.)"},
      {R"({"file_path":"a","pages":""})",
       R"(Invalid pages parameter: "". Use formats like "1-5", "3", or "10-20". Pages are 1-indexed.)"},
  };
  for (const auto& c : cases) {
    auto in = parseReadInput(Obj(c.input), 2000);
    ASSERT_FALSE(in) << c.input;
    EXPECT_EQ(in.error().message(), c.error);
  }
  // The accepted forms: a number given as a string becomes 7, blanks around the page range are
  // trimmed, and 1-20 is exactly the 20 pages allowed. Limit takes the 2000 passed as the second
  // argument, while HasLimit stays false to show that the caller gave none.
  auto ok = parseReadInput(Obj(R"({"file_path":"a","offset":"7","pages":" 1-20 "})"), 2000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Offset, 7);
  EXPECT_EQ(ok->Limit, 2000);
  EXPECT_FALSE(ok->HasLimit);
  EXPECT_EQ(ok->Pages, "1-20");
  // The canonical name loses the outer blanks, the capitals and the "-x:0" tail.
  EXPECT_EQ(canonicalFileReadModelName(" Zadivo-Grando-4-6-x:0 "), "zadivo-grando-4-6");
}

TEST_F(ReadTest, NumberedLinesRecordedAndDeduplicated) {
  fx_.dir().WriteFile("notes.txt", "a\nb\n");
  auto r = read(R"({"file_path":"notes.txt"})");
  ASSERT_FALSE(r.IsError) << ResultText(r);
  EXPECT_TRUE(ResultText(r).starts_with("1\ta\n2\tb\n3\t\n\n<system-reminder>\n")) << ResultText(r);
  EXPECT_EQ(Json(r.Metadata.Get("line_count")), "3");
  EXPECT_EQ(Json(r.StructuredOutput.Get("file").AsObject().Get("content")), R"("a\nb\n")");
  // The read is recorded under the full path with the plain file text, without line numbers or
  // reminder.
  auto recorded = fx_.Read(fx_.Path("notes.txt"));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->Content, "a\nb\n");
  EXPECT_TRUE(recorded->State.FromRead);

  // The same window of an unchanged file yields a short notice and no content. The key includes
  // the window, as the read with a limit below shows.
  auto again = read(R"({"file_path":"notes.txt"})");
  EXPECT_TRUE(ResultText(again).starts_with("File unchanged since last read."));
  EXPECT_EQ(Json(again.StructuredOutput), R"({"file":{"filePath":"notes.txt"},"type":"file_unchanged"})");
  // Another window reads again.
  EXPECT_EQ(ResultText(read(R"({"file_path":"notes.txt","limit":1})")).substr(0, 4), "1\ta\n");
}

TEST_F(ReadTest, WindowsWarningsAndTheReminder) {
  fx_.dir().WriteFile("three.txt", "x\ny\nz");
  // With this model no reminder is added after the lines, so the whole result text can be compared
  // exactly.
  env_.CurrentModel = "zadivo-grando-4-6";
  struct Case {
    std::string input, text;
  } cases[] = {
      {R"({"file_path":"three.txt","offset":0})", "1\tx\n2\ty\n3\tz"},
      {R"({"file_path":"three.txt","offset":3})", "3\tz"},
      {R"({"file_path":"three.txt","offset":2,"limit":1})", "2\ty\n\n[truncated after 1 lines]"},
      {R"({"file_path":"three.txt","offset":4})",
       "<system-reminder>Warning: the file exists but is shorter than the provided offset (4). The file has 3 "
       "lines.</system-reminder>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultText(read(c.input)), c.text) << c.input;
  fx_.dir().WriteFile("empty.txt", "");
  EXPECT_EQ(ResultText(read(R"({"file_path":"empty.txt"})")),
            "<system-reminder>Warning: the file exists but the contents are empty.</system-reminder>");
  // An empty file is recorded as read too, although only a warning was shown.
  EXPECT_TRUE(fx_.Read(fx_.Path("empty.txt")));
}

TEST_F(ReadTest, StreamedWindowsDecodeAsTheyGo) {
  env_.CurrentModel = "zadivo-grando-4-6";
  // UTF-16LE with CRLF, read through a window.
  std::string utf16 = "\xff\xfe";
  // Each ASCII character becomes its own byte followed by a zero byte, which is its UTF-16LE form
  // after the byte order mark above.
  for (char c : std::string("l1\r\nl2\r\nl3")) utf16 += std::string{c, '\0'};
  fx_.dir().WriteFile("wide.txt", utf16);
  auto r = read(R"({"file_path":"wide.txt","offset":2,"limit":1})");
  EXPECT_EQ(ResultText(r), "2\tl2\n\n[truncated after 1 lines]");
  EXPECT_EQ(r.Metadata.Get("encoding").AsString(), "utf-16le");
  EXPECT_EQ(r.Metadata.Get("line_ending").AsString(), "CRLF");
  EXPECT_EQ(Json(r.Metadata.Get("line_count")), "3");
  // Only the window is recorded, decoded and without its line break, not the whole file.
  EXPECT_EQ(fx_.Read(fx_.Path("wide.txt"))->Content, "l2");

  fx_.dir().WriteFile("bad.dat", "ok\n\xc3\x28");
  EXPECT_EQ(ResultText(read(R"({"file_path":"bad.dat","limit":1})")), "file is not valid UTF-8 text: bad.dat");
  EXPECT_EQ(ResultText(read(R"({"file_path":"bad.dat"})")), "file is not valid UTF-8 text: bad.dat");

  // Larger than the no-limit maximum: refused whole, read in a window.
  std::string big;
  // The loop makes 318890 bytes, above the 262144 allowed without a limit.
  for (int i = 0; i < 30000; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_GT(big.size(), 262144u);
  fx_.dir().WriteFile("big.log", big);
  EXPECT_TRUE(ResultText(read(R"({"file_path":"big.log"})"))
                  .starts_with("file is too large to read at once: big.log (" + std::to_string(big.size()) +
                               " bytes, max 262144 bytes)."));
  auto window = read(R"({"file_path":"big.log","offset":29999,"limit":10})");
  EXPECT_EQ(ResultText(window), "29999\tline 29998\n30000\tline 29999\n30001\t");
}

// A window streamed from a file shows the lines and gives the counts the
// whole text gives: line breaks of every kind, a CR LF across the reader's
// 64 KiB pieces and a CR at one's start, a final CR; windows at the start,
// inside, at the end and past it.
TEST_F(ReadTest, StreamedWindowsCountAsTheWholeText) {
  env_.CurrentModel = "zadivo-grando-4-6";
  // The line limit lies far above the roughly 3000 rows below, so the read without a window
  // returns every line and can serve as the reference.
  env_.DefaultLineLimit = 100000;
  env_.ReadMaxTokens = 0;
  std::string body;
  // Just over 150000 bytes reach into a third 64 KiB piece but stay below the 262144 bytes at
  // which a read without a limit is refused.
  for (int i = 0; body.size() < 150000; ++i) body += "row " + std::to_string(i) + " " + std::string(40, 'q') + "\n";
  std::string crlfAtCut = "h1\r\nh2\rh3\n" + body;
  // Index 65535 is the last byte of the first 64 KiB piece, so the CR ends one piece and the LF
  // begins the next. Counting each piece alone would make two breaks of this one.
  crlfAtCut.replace(65535, 2, "\r\n");
  std::string crAtStart = body;
  // Index 65536 is the first byte of the second piece. The bytes on both sides are 'q', so this CR
  // stands alone.
  crAtStart[65536] = '\r';
  const std::vector<std::string> texts = {body, crlfAtCut, crAtStart, body + "tail\r", "a\rb\r\rc"};
  // Splits result text at LF only. A missing final LF is handled by taking the end of the text as
  // the cut, and a final LF adds no empty entry.
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      const size_t lf = std::min(text.find('\n', at), text.size());
      out.push_back(text.substr(at, lf - at));
      at = lf + 1;
    }
    return out;
  };
  for (size_t t = 0; t < texts.size(); ++t) {
    const std::string name = "text" + std::to_string(t) + ".txt";
    fx_.dir().WriteFile(name, texts[t]);
    const auto whole = read(R"({"file_path":")" + name + R"("})");
    ASSERT_FALSE(whole.IsError) << ResultText(whole);
    const std::vector<std::string> shown = lines(ResultText(whole));
    const int64_t total = whole.Metadata.Get("line_count").AsInt64();
    // Two windows depend on the total: one starts on the last line but one and asks for more than
    // is left, the other starts past the end. For the four-line text, offset 500 is past the end
    // as well.
    for (auto [offset, limit] : {std::pair<int64_t, int64_t>{1, 2}, {3, 4}, {500, 3}, {total - 1, 10}, {total + 5, 1}}) {
      const auto window = read(R"({"file_path":")" + name + R"(","offset":)" + std::to_string(offset) +
                               R"(,"limit":)" + std::to_string(limit) + "}");
      ASSERT_FALSE(window.IsError) << ResultText(window);
      EXPECT_EQ(window.Metadata.Get("line_count").AsInt64(), total) << t << " at " << offset;
      EXPECT_EQ(window.Metadata.Get("line_ending").AsString(), whole.Metadata.Get("line_ending").AsString()) << t;
      // Past the end there is a warning and no lines to compare, but the counts above must still
      // agree.
      if (offset > total) continue;
      std::vector<std::string> want(shown.begin() + (offset - 1),
                                    shown.begin() + std::min<int64_t>(offset - 1 + limit, total));
      std::vector<std::string> got = lines(ResultText(window));
      // Drops whatever follows the wanted lines, such as the truncation notice. If the window came
      // back too short, the padding is empty strings, which never equal a numbered line.
      got.resize(want.size());
      EXPECT_EQ(got, want) << t << " at " << offset;
    }
  }
}

TEST_F(ReadTest, HugeSparseFilesAndSpecialFilesAnswerAtOnce) {
  const auto sparse = fx_.Path("sparse.log");
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets a length of 4 GiB without writing data. The cast comes before the shift because 4 << 30
    // does not fit in a 32-bit int.
    ASSERT_EQ(::ftruncate(fd, int64_t{4} << 30), 0);
    ::close(fd);
  }
  // Even with a limit there is a ceiling, 1073741824 bytes, far above the 262144 for a whole read.
  EXPECT_EQ(ResultText(read(R"({"file_path":"sparse.log","limit":5})")),
            "file is too large to read at once: sparse.log (4294967296 bytes, max 1073741824 bytes). Use offset and "
            "limit to read a specific range.");
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so the refusal
  // has to come without such an open or the test would hang.
  ASSERT_EQ(::mkfifo(fx_.Path("pipe").c_str(), 0600), 0);
  const std::string blocked = "Cannot read 'pipe': this device file would block or produce infinite output.";
  EXPECT_EQ(ResultText(read(R"({"file_path":"pipe"})")), blocked);
  EXPECT_EQ(ResultText(read(R"({"file_path":"pipe","limit":3})")), blocked);
  EXPECT_EQ(ResultText(read(R"({"file_path":"/dev/zero"})")),
            "Cannot read '/dev/zero': this device file would block or produce infinite output.");
  EXPECT_EQ(ResultText(read(R"({"file_path":"/dev/null"})")),
            "Cannot read '/dev/null': this device file would block or produce infinite output.");
  // No x.zip was created: the extension alone decides, before the file is looked for.
  EXPECT_EQ(ResultText(read(R"({"file_path":"x.zip"})")),
            "This tool cannot read binary files. The file appears to be a binary .zip file. Please use appropriate "
            "tools for binary file analysis.");
  // An empty path counts as given, unlike a missing file_path, and resolves to a directory.
  EXPECT_EQ(ResultText(read(R"({"file_path":""})")), "path is a directory: ");
  EXPECT_TRUE(ResultText(read(R"({"file_path":"missing.txt"})")).starts_with("File does not exist."));
}

TEST_F(ReadTest, ImagesComeBackDownscaled) {
  media::Picture picture;
  picture.Width = 3000;
  picture.Height = 1000;
  // Four bytes per pixel.
  picture.Pixels.assign(size_t{3000} * 1000 * 4, 200);
  auto png = media::encodePNG(picture);
  ASSERT_TRUE(png);
  fx_.dir().WriteFile("wide.png", *png);
  auto r = read(R"({"file_path":"wide.png"})");
  ASSERT_FALSE(r.IsError) << ResultText(r);
  ASSERT_EQ(r.Content.size(), 2u);
  EXPECT_EQ(r.Content[1].Type, "image");
  auto sent = platform::Base64Decode(r.Content[1].Data);
  ASSERT_TRUE(sent);
  // Measures the bytes actually sent, so "originalWidth" here is the reduced width. The block's
  // own dimensions keep both sizes: 3000 shrinks to 2000, and 1000 * 2000 / 3000 rounds to 667.
  EXPECT_EQ(Json(media::ImageDimensions(*sent).Get("originalWidth")), "2000");
  EXPECT_EQ(Json(r.Content[1].Additional.Get("dimensions")),
            R"({"displayHeight":667,"displayWidth":2000,"originalHeight":1000,"originalWidth":3000})");
  const auto file = r.StructuredOutput.Get("file").AsObject();
  EXPECT_EQ(Json(file.Get("downsampled")), "true");
  // The size is that of the decoded image, not of its longer Base64 text.
  EXPECT_EQ(Json(file.Get("processedSize")), std::to_string(sent->size()));
  EXPECT_EQ(ResultText(r), "Read image: wide.png (" + std::to_string(sent->size()) + " bytes)");

  // Small JPEG bytes behind a .png name go out as they are, typed by content.
  picture.Width = picture.Height = 4;
  picture.Pixels.assign(64, 90);
  auto jpeg = media::encodeJPEG(picture, 80);
  ASSERT_TRUE(jpeg);
  fx_.dir().WriteFile("small.png", *jpeg);
  auto small = read(R"({"file_path":"small.png"})");
  EXPECT_EQ(small.Content[1].MIMEType, "image/jpeg");
  EXPECT_EQ(Json(small.StructuredOutput.Get("file").AsObject().Get("downsampled")), "false");

  const auto huge = fx_.Path("huge.png");
  int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // The file is all zero bytes and no image at all, yet the message is about size, so the size is
  // checked before the content.
  ASSERT_EQ(::ftruncate(fd, 20000001), 0);
  ::close(fd);
  EXPECT_EQ(ResultText(read(R"({"file_path":"huge.png"})")), "file is too large to read as image: huge.png (20000001 bytes)");
  fx_.dir().WriteFile("empty.png", "");
  EXPECT_EQ(ResultText(read(R"({"file_path":"empty.png"})")), "Image file is empty: empty.png");
}

TEST_F(ReadTest, PDFsWholeOrAsPages) {
  fx_.dir().WriteFile("doc.pdf", testing::MakePDF(3));
  fx_.dir().WriteFile("long.pdf", testing::MakePDF(11));
  fx_.dir().WriteFile("fake.pdf", "hello");
  auto whole = read(R"({"file_path":"doc.pdf"})");
  ASSERT_FALSE(whole.IsError) << ResultText(whole);
  ASSERT_EQ(whole.Content.size(), 2u);
  EXPECT_EQ(whole.Content[1].Type, "document");
  EXPECT_EQ(whole.Content[1].Additional.Get("title").AsString(), "doc.pdf");
  EXPECT_EQ(Json(whole.Metadata.Get("page_count")), "3");

  // Eleven pages are too many without a range, while the three of doc.pdf go out whole as one
  // document block.
  EXPECT_EQ(ResultText(read(R"({"file_path":"long.pdf"})")),
            "This PDF has 11 pages, which is too many to read at once. Use the pages parameter to read specific page "
            "ranges (e.g., pages: \"1-5\"). Maximum 20 pages per request.");
  EXPECT_EQ(ResultText(read(R"({"file_path":"fake.pdf"})")),
            "File is not a valid PDF (missing %PDF- header): fake.pdf");
  EXPECT_EQ(ResultText(read(R"({"file_path":"doc.pdf","pages":"5"})")),
            "Page range \"5\" starts after the end of the PDF (3 pages).");

  // Points TMPDIR into the test directory for the rest of the test, so temporaries placed by that
  // variable land there.
  testing::ScopedEnv tmp{"TMPDIR", fx_.dir().str()};
  auto pages = read(R"({"file_path":"doc.pdf","pages":"2-3"})");
  ASSERT_FALSE(pages.IsError) << ResultText(pages);
  const std::string size = std::to_string(testing::MakePDF(3).size());
  EXPECT_EQ(ResultText(pages), "PDF pages extracted: 2 page(s) from doc.pdf (" + size + " bytes)");
  // One text block, then one JPEG for each of pages 2 and 3.
  ASSERT_EQ(pages.Content.size(), 3u);
  EXPECT_EQ(pages.Content[1].MIMEType, "image/jpeg");
  EXPECT_EQ(pages.StructuredOutput.Get("type").AsString(), "parts");

  env_.PDFPageExtractor = nullptr;
  // A range that ends past the last page is cut to it, so 2-8 of three pages selects two; only a
  // start past the end is refused. Without an extractor the selection is still reported, with
  // "extracted" false.
  auto none = read(R"({"file_path":"doc.pdf","pages":"2-8"})");
  EXPECT_EQ(ResultText(none), "PDF pages selected: 2 page(s) from doc.pdf (" + size +
                                  " bytes). No PDF page extractor is configured for headless rendering.");
  EXPECT_EQ(Json(none.Metadata.Get("extracted")), "false");
}

TEST_F(ReadTest, NotebooksRenderTheirCells) {
  // The first cell has no id and is named "cell-0" by its position. Source given as an array is
  // joined, as is stream text. Only the markdown cell shows its type, and the image output adds
  // nothing to the result text.
  fx_.dir().WriteFile("n.ipynb", R"({"metadata":{},"cells":[
    {"cell_type":"code","source":["x = 1\n","x"],"execution_count":7,
     "outputs":[{"output_type":"execute_result","data":{"text/plain":"1"}},
                {"output_type":"display_data","data":{"image/png":"..."}},
                {"output_type":"stream","text":["a","b\n"]}]},
    {"id":"m1","cell_type":"markdown","source":"# Title"}]})");
  auto r = read(R"({"file_path":"n.ipynb"})");
  ASSERT_FALSE(r.IsError) << ResultText(r);
  EXPECT_EQ(ResultText(r),
            "<cell id=\"cell-0\"><execution_count>7</execution_count>x = 1\nx</cell id=\"cell-0\">\n1\nab\n"
            "<cell id=\"m1\"><cell_type>markdown</cell_type># Title</cell id=\"m1\">");
  EXPECT_EQ(Json(r.Metadata.Get("notebook")), "true");
  fx_.dir().WriteFile("e.ipynb", R"({"cells":[]})");
  auto empty = read(R"({"file_path":"e.ipynb"})");
  EXPECT_EQ(ResultText(empty), "(empty notebook)");
  // An empty cell list is reported as null, not as [].
  EXPECT_EQ(Json(empty.StructuredOutput.Get("file").AsObject().Get("cells")), "null");
  // The id must be a string. Only the start of the message is compared, leaving the parser's
  // wording free.
  fx_.dir().WriteFile("bad.ipynb", R"({"cells":[{"id":5}]})");
  EXPECT_TRUE(ResultText(read(R"({"file_path":"bad.ipynb"})")).starts_with("failed to read notebook bad.ipynb: "));
}

}  // namespace
}  // namespace quarn::fileread
