/*
 * Raw tool results are turned into the shape passed on to the caller, and oversized ones are moved
 * into storage. Shaping rewrites content blocks, saves binary data below the project's
 * .quarn/mcp-results and adds a compact schema; storing swaps the content for a notice with a
 * reference that ReadResult accepts. The fixture's transform runs shaping alone and normalize runs
 * both stages, while direct calls of ProcessToolResultScoped start from an object that is already
 * shaped. Stored results are tied to project, owner and session, so reading one back takes the
 * same three values.
 */
#include "mcp/client/tool_results.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mcp/client/registry.h"
#include "platform/crypto/crypto.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::mcpclient {
namespace {

namespace fs = std::filesystem;
using testing::Parse;
using testing::Obj;
using testing::TempDir;

constexpr std::string_view kTinyPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

struct ShapingFixture {
  TempDir config;
  TempDir project;
  std::shared_ptr<Registry> registry;
  // No servers are configured. The methods tested here take the server name as a label for
  // messages and file names, so "srv" need not exist.
  ShapingFixture() {
    RegistryOptions options;
    options.ConfigDir = config.str();
    registry = NewRegistry(std::move(options));
  }
  platform::Result<jsonvalue::Object> transform(std::string_view raw, std::string_view server = "srv") {
    return registry->transformToolResult(project.str(), server, "tool", Parse(raw));
  }
  // Owner and session matter once a result is large enough to be stored; transform has no such
  // parameters because it never gets that far.
  platform::Result<jsonvalue::Object> normalize(const jsonvalue::Value& raw) {
    return registry->NormalizeToolResultScoped(project.str(), "srv", "tool", raw, "owner", "session");
  }
};

// Folds success and failure into one string, so that a single table can hold both kinds of
// expectation.
std::string shaped(const platform::Result<jsonvalue::Object>& out) {
  return out ? jsonvalue::Stringify(*out) : "error: " + out.error().message();
}

TEST(MCPToolResultsTest, ResultShapes) {
  ShapingFixture f;
  struct Case {
    std::string raw;
    std::string want;
  };
  // toolResult goes before all else, and being present is enough: a null becomes the text "null".
  // A null structuredContent, by contrast, is no result at all. Blocks of unknown type, bare
  // strings and resources with neither text nor blob are dropped without an error, but undecodable
  // or empty binary data fails the whole result. The image data has 11 characters, two full groups
  // of four and a cut-off third, so the error points at byte 8.
  for (const Case& c : std::vector<Case>{
           {R"({"toolResult": "done", "content": [{"type": "text", "text": "x"}], "structuredContent": {"a": 1}})",
            R"({"content":{"text":"done"}})"},
           {R"({"toolResult": null})", R"({"content":{"text":"null"}})"},
           {R"({"content": [{"type": "text", "text": "hi"}, {"type": "mystery"}]})",
            R"({"content":[{"text":"hi","type":"text"}],"schema":"[{text: string, type: string}]"})"},
           {R"({"content": [], "x": 1})", R"({"content":[],"x":1})"},
           {R"({"content": [], "structuredContent": {"n": 1}})",
            R"({"content":{"text":"{\"n\":1}"},"schema":"{n: number}","structuredContent":{"n":1}})"},
           {R"({"structuredContent": null})", "error: mcp: server \"srv\" tool \"tool\" returned unexpected result format"},
           {R"({})", "error: mcp: server \"srv\" tool \"tool\" returned unexpected result format"},
           {R"([1])", "error: mcp: server \"srv\" tool \"tool\" returned unexpected result format"},
           {R"({"content": [{"type": "resource_link", "name": "n", "uri": "u", "description": "d"},
                            {"type": "resource", "resource": {"uri": "file:///r", "text": "body"}},
                            {"type": "resource", "resource": {"uri": "file:///e"}}, "junk"]})",
            R"x({"content":[{"text":"[Resource link: n] u (d)","type":"text"},)x"
            R"({"text":"[Resource from srv at file:///r] body","type":"text"}],"schema":"[{text: string, type: string}]"})"},
           {R"({"content": [{"type": "image", "data": "iVBORw0KGgo"}]})",
            "error: mcp: decode image blob failed: illegal base64 data at input byte 8"},
           {R"({"content": [{"type": "image", "data": ""}]})", "error: mcp: image content is empty"},
           {R"({"content": [{"type": "audio", "data": "@@@@", "mimeType": "audio/wav"}]})",
            "error: mcp: decode audio-0 blob failed: illegal base64 data at input byte 0"},
       }) {
    EXPECT_EQ(shaped(f.transform(c.raw)), c.want) << c.raw;
  }
}

TEST(MCPToolResultsTest, ImagesAndBlobs) {
  ShapingFixture f;
  // 1536 / 1024 gives the "1.5KB" expected below; the eight characters of the next string give "8
  // bytes".
  std::string audio = platform::Base64Encode(std::string(1536, 'a'));
  std::string pdf = platform::Base64Encode("%PDF-1.4");
  // The server name holds a space and a slash on purpose: it appears unchanged in the texts but as
  // "a-b-c" in the file name, where a slash would start another directory.
  auto out = f.transform(R"({"content": [{"type": "text", "text": "t"}, {"type": "unknown"},
      {"type": "audio", "data": ")" + audio + R"(", "mimeType": "audio/wav"},
      {"type": "resource", "resource": {"uri": "mem://i", "blob": ")" + std::string(kTinyPNG) +
                             R"(", "mimeType": " IMAGE/PNG; x=y"}},
      {"type": "resource", "resource": {"uri": "mem://p", "blob": ")" + pdf + R"(", "mimeType": "application/pdf"}},
      {"type": "image", "data": ")" + std::string(kTinyPNG) + R"(", "mimeType": "jpg"}]})",
                         "a b/c");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  jsonvalue::List blocks = out->Get("content").AsList();
  // Six blocks go in and six come out, but not the same ones: the unknown block vanishes, and the
  // image resource becomes two, a text naming its source and the image itself. Indices below
  // therefore refer to the output.
  ASSERT_EQ(blocks.size(), 6u) << jsonvalue::Stringify(*out);
  std::string audioText = jsonvalue::StringValue(blocks[1].Get("text"));
  std::string dir = (f.project.path() / ".quarn" / "mcp-results").string();
  // The 2 in the file name is the block's position in the input, where the dropped block still
  // counts, although the text sits at index 1 of the output.
  EXPECT_TRUE(audioText.starts_with("[Audio from a b/c] Binary content (audio/wav, 1.5KB) saved to " + dir +
                                    "/a-b-c-audio-2-"))
      << audioText;
  EXPECT_TRUE(audioText.ends_with(".wav")) << audioText;
  EXPECT_EQ(jsonvalue::StringValue(blocks[2].Get("text")), "[Resource from a b/c at mem://i] ");
  EXPECT_EQ(jsonvalue::StringValue(blocks[3].Get("type")), "image");
  // Declared as " IMAGE/PNG; x=y": the type is trimmed, put in lower case and stripped of its
  // parameters. Without that the resource would not match as an image.
  EXPECT_EQ(jsonvalue::StringValue(blocks[3].Get("mime_type")), "image/png");
  EXPECT_EQ(jsonvalue::StringValue(blocks[3].Get("data")), kTinyPNG);
  std::string pdfText = jsonvalue::StringValue(blocks[4].Get("text"));
  EXPECT_TRUE(pdfText.starts_with("[Resource from a b/c at mem://p] Binary content (application/pdf, 8 bytes)"));
  EXPECT_TRUE(pdfText.ends_with(".pdf")) << pdfText;
  EXPECT_EQ(jsonvalue::StringValue(blocks[5].Get("mime_type")), "jpg");  // as declared, normalised
  // These are the keys of the leading text block; the data and mime_type of the image blocks do
  // not show up in the schema.
  EXPECT_EQ(jsonvalue::StringValue(out->Get("schema")), "[{text: string, type: string}]");
}

TEST(MCPToolResultsTest, AnUnwritableProjectStillSucceeds) {
  // A read-only project (root writes into one regardless, so there a file
  // stands where the directory would be created).
  ShapingFixture f;
  bool root = ::geteuid() == 0;
  if (root) {
    f.project.WriteFile(".quarn", "");
  } else {
    // Read and search permission stay, write permission goes, so that creating the .quarn
    // directory is what fails.
    fs::permissions(f.project.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto out = f.transform(R"({"content": [{"type": "text", "text": "kept"}, {"type": "audio", "data": "AAE="}]})");
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the directory unwritable for its removal.
  fs::permissions(f.project.path(), fs::perms::owner_all);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(jsonvalue::StringValue(out->Get("content").At(0).Get("text")), "kept");
  std::string text = jsonvalue::StringValue(out->Get("content").At(1).Get("text"));
  // The failure to save is told inside the block's text while the call succeeds, so the caller
  // still gets the neighbouring text. No mimeType was given, hence "unknown type"; "AAE=" decodes
  // to 2 bytes.
  EXPECT_TRUE(text.starts_with("[Audio from srv] Binary content (unknown type, 2 bytes) could not be saved to disk: "
                               "mcp: create result directory failed: "))
      << text;
}

TEST(MCPToolResultsTest, AnUnwritableProjectStillSucceedsThroughALink) {
  // A linked ".quarn/mcp-results" is refused the same way, and nothing lands outside.
  ShapingFixture f;
  TempDir outside;
  fs::create_directories(f.project.path() / ".quarn");
  // The target exists and can be written, so following the link would succeed. The expected
  // failure can thus come from nothing but the refusal of the link itself.
  fs::create_directory_symlink(outside.path(), f.project.path() / ".quarn" / "mcp-results");
  auto out = f.transform(R"({"content": [{"type": "audio", "data": "AAE=", "mimeType": "audio/ogg"}]})");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::string text = jsonvalue::StringValue(out->Get("content").At(0).Get("text"));
  EXPECT_NE(text.find("could not be saved to disk"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(MCPToolResultsTest, CompactSchemas) {
  struct Case {
    std::string json;
    // How many levels may still be written out; the table also starts from zero and below, where
    // the cut-off applies at once.
    int depth;
    std::string want;
  };
  // In the first case the depth runs out at the object inside tags, which becomes {...} while
  // everything around it is spelled out. An object at depth 0 is elided, and at -1 even a string
  // is, but null is still named. Of the twelve keys ten are written and the rest become a single
  // "...".
  for (const Case& c : std::vector<Case>{
           {R"([{"tags": [{"x": "s"}]}])", 2, "[{tags: [{...}]}]"},
           {R"({"a": null, "b": [], "c": true, "d": 1.5})", 2, "{a: null, b: [], c: boolean, d: number}"},
           {R"({"k01":1,"k02":1,"k03":1,"k04":1,"k05":1,"k06":1,"k07":1,"k08":1,"k09":1,"k10":1,"k11":1,"k12":1})",
            1, "{k01: number, k02: number, k03: number, k04: number, k05: number, k06: number, k07: number, "
               "k08: number, k09: number, k10: number, ...}"},
           {R"({"a": 1})", 0, "{...}"},
           {R"("s")", -1, "{...}"},
           {R"(null)", -1, "null"},
       }) {
    EXPECT_EQ(inferCompactSchema(Parse(c.json), c.depth), c.want) << c.json;
  }
}

TEST(MCPToolResultsTest, LargeResultsAreStoredBehindANotice) {
  ShapingFixture f;
  // A list whose compact JSON is exactly 16384 bytes stays inline; one byte more is stored.
  std::string frame = R"([{"text":"","type":"text"}])";
  // The frame is 27 bytes, so 16384 - 27 = 16357 letters make a list exactly at the limit, and one
  // letter more crosses it. The limit is inclusive.
  for (size_t size : {size_t(16384), size_t(16385)}) {
    std::string text(size - frame.size(), 'x');
    // The key order differs from that of the frame, but sorted output brings both to the same
    // text, so the length calculation holds.
    jsonvalue::Object normalized{{"content", jsonvalue::List{jsonvalue::Object{{"type", "text"}, {"text", text}}}}};
    auto out = f.registry->ProcessToolResultScoped(f.project.str(), "srv", "owner", "session", normalized);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->Has("externalized"), size == 16385) << size;
  }
  // With an image anywhere, 40000 bytes stay inline.
  jsonvalue::Object withImage{{"content", jsonvalue::List{
      jsonvalue::Object{{"type", "text"}, {"text", std::string(40000, 'y')}},
      jsonvalue::Object{{"type", "image"}, {"data", "AA=="}, {"mime_type", "image/png"}}}}};
  auto inline_ = f.registry->ProcessToolResultScoped(f.project.str(), "srv", "o", "s", withImage);
  ASSERT_TRUE(inline_.has_value());
  EXPECT_FALSE(inline_->Has("externalized"));

  // A single 20000-byte text is stored as the list of its blocks.
  auto stored = f.normalize(Parse(R"({"content": [{"type": "text", "text": ")" + std::string(20000, 'z') + R"("}]})"));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  std::string notice = jsonvalue::StringValue(stored->Get("content").Get("text"));
  std::string ref = jsonvalue::StringValue(stored->Get("result_ref"));
  std::vector<std::string> lines;
  // On the last line nl is npos; nl - at is then a huge count that substr cuts to the rest of the
  // string, and the loop ends after storing that piece.
  for (size_t at = 0;;) {
    size_t nl = notice.find('\n', at);
    lines.push_back(notice.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 10u) << notice;
  // 20000 letters and the 27 bytes of the frame make 20027 bytes; divided by 1024 that is 19.56,
  // shown as 19.6KB.
  EXPECT_NE(lines[0].find("(19.6KB)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "Result reference: " + ref);
  EXPECT_EQ(lines[2], "Format: JSON array with schema: [{text: string, type: string}]");
  EXPECT_EQ(lines[3], "SHA-256: " + jsonvalue::StringValue(stored->Get("sha256")));
  EXPECT_EQ(lines[4], "Expires at: " + jsonvalue::StringValue(stored->Get("expires_at")));
  EXPECT_EQ(lines[5], "Read policy:");
  EXPECT_NE(lines[6].find("read_result"), std::string::npos);
  EXPECT_NE(lines[6].find("next_cursor"), std::string::npos);
  EXPECT_NE(lines[7].find("Bash"), std::string::npos);
  EXPECT_TRUE(jsonvalue::StringValue(stored->Get("expires_at")).ends_with("Z"));
  // The schema has moved into the notice's Format line and is no longer a field of the result.
  EXPECT_FALSE(stored->Has("schema"));
  jsonvalue::Object meta = stored->Get("structuredContent").AsObject();
  EXPECT_EQ(jsonvalue::StringValue(meta.Get("format")), "json");
  // The path starts at an array index, not at "content", because the stored document is the block
  // list itself. Project, owner and session repeat those used by normalize.
  auto page = f.registry->ReadResult(f.project.str(), "owner", "session", ref, "/0/type", "", 0);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(jsonvalue::Stringify(page->Data), "\"text\"");
  EXPECT_EQ(jsonvalue::IntValue(meta.Get("size_bytes")), 20000 + 27);

  // Structured content with a JSON text is stored as that text; other text as plain text.
  std::string big(17000, 'w');
  // The same letters twice: inside brackets and quotes they parse as JSON, bare they do not, and
  // that decides the format.
  for (const auto& [text, format, description] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"[\"" + big + "\"]", "json", "JSON"}, {big, "text", "Plain text"}}) {
    jsonvalue::Object normalized{{"content", jsonvalue::List{jsonvalue::Object{{"type", "text"}, {"text", text}}}},
                                 {"structuredContent", jsonvalue::Object{{"n", 1}}},
                                 {"schema", "{n: number}"}};
    auto out = f.registry->ProcessToolResultScoped(f.project.str(), "srv", "owner", "session", normalized);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // The structuredContent passed in held {"n": 1}; in the stored result that field describes the
    // storage instead.
    EXPECT_EQ(jsonvalue::StringValue(out->Get("structuredContent").Get("format")), format);
    // The newline is part of the search, so "JSON" must end the line: the schema given above is
    // not mentioned in this notice.
    EXPECT_NE(jsonvalue::StringValue(out->Get("content").Get("text")).find("Format: " + description + "\n"),
              std::string::npos);
  }
  // A failed store fails the call.
  auto noScope = f.registry->NormalizeToolResultScoped(
      f.project.str(), "srv", "tool", Parse(R"({"content": [{"type": "text", "text": ")" + big + R"("}]})"), "o", "");
  ASSERT_FALSE(noScope.has_value());
  EXPECT_EQ(ResultReadErrorCode(noScope.error()), "result_scope_unavailable");
}

TEST(MCPToolResultsTest, FormatDescriptionsAndPersistContent) {
  struct Case {
    std::string json;
    std::string description;
    std::string persisted;
  };
  // Structured content replaces an empty list or an empty text, and is persisted as its compact
  // JSON text; a structured value that is already a string is kept without a second pair of
  // quotes. In the last case the description follows from content being a list, while what is
  // persisted is the texts joined by a newline, unlike the list of "text" blocks read back in the
  // test above.
  for (const Case& c : std::vector<Case>{
           {R"({"content": "abc"})", "Plain text", R"("abc")"},
           {R"({"content": {"text": "t"}, "schema": "{a: string}"})", "JSON with schema: {a: string}", R"({"text":"t"})"},
           {R"({"content": [], "structuredContent": {"a": 1}})", "JSON", R"("{\"a\":1}")"},
           {R"({"content": {"text": ""}, "structuredContent": "s", "schema": "string"})", "JSON with schema: string",
            R"("s")"},
           {R"({"content": [{"type": "x", "text": "a"}, {"text": "b"}]})", "JSON array", R"("a\nb")"},
       }) {
    jsonvalue::Object object = Obj(c.json);
    EXPECT_EQ(mcpResultFormatDescription(object), c.description) << c.json;
    EXPECT_EQ(jsonvalue::Stringify(mcpResultPersistContent(object)), c.persisted) << c.json;
  }
  // With a text present just its four characters count and the other key is ignored. An empty text
  // falls back to the length of the compact JSON, {"text":""}, which is 11. A missing estimate
  // becomes -1 and matches neither.
  EXPECT_EQ(estimateContentSize(Parse(R"({"text": "abcd", "x": 1})")).value_or(-1), 4);
  EXPECT_EQ(estimateContentSize(Parse(R"({"text": ""})")).value_or(-1), 11);
}

}  // namespace
}  // namespace quarn::mcpclient
