/*
 * Checks how a tool result is reshaped once the tool has run or been refused. Text over a limit
 * taken from the tool's annotations is written to a file in the workspace and replaced by a
 * wrapper holding the path and a preview. The helpers behind that, for sizes, file names and
 * preview cuts, are also tested directly without a runtime. The rest covers the result built for a
 * refused permission and the schema hint appended for deferred tools.
 */
#include "tool/executor/result_shaping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "support/test_tools.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

// The mask removes the file type bits from st_mode and leaves the permission, setuid, setgid and
// sticky bits. A failed stat is recorded as a test failure but does not stop the test.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The annotation key is a parameter because the threshold can be given under more than one name.
tool::Definition limited(std::string_view key, int64_t limit) {
  tool::Definition d = testing::EchoTool("Big");
  d.Annotations.Set(key, limit);
  return d;
}

struct Persisting : ::testing::Test {
  // Keeps a value from the outer environment out of these tests. Being declared first, it is
  // destroyed last, after the runtime.
  testing::ScopedEnv isolation{"QUARN_RUNTIME_ISOLATION", std::nullopt};
  testing::TempDir dir;
  std::shared_ptr<Runtime> rt;
  void SetUp() override {
    Config c;
    c.Workspace.WorkingDirectory = dir.str();
    // GoogleTest builds a new fixture for each test, so stored files and ids from one test cannot
    // collide with those of another.
    rt = NewRuntime(c);
  }
  // The id matters here because the name of the output file is derived from it.
  tool::Result persist(const tool::Definition& d, std::string id, std::string content) {
    tool::Request req = testing::ToolRequest(d.Name, std::move(id));
    return rt->maybePersistLargeToolResult(d, req, testing::TextResult(std::move(content)));
  }
};

TEST_F(Persisting, ThresholdAndFiles) {
  const tool::Definition d = limited("quarn/maxResultSizeChars", 1000);
  // The limit is inclusive: 1000 characters pass untouched and 1001 are persisted. The kept result
  // claims no file, so the next call with the same id still gets the plain name.
  tool::Result kept = persist(d, "toolu_a", std::string(1000, 'x'));
  EXPECT_EQ(kept.Content[0].Text, std::string(1000, 'x'));
  EXPECT_TRUE(kept.Metadata.IsNull());

  const std::string content(1001, 'y');
  tool::Result out = persist(d, "toolu_a", content);
  const std::string path = (dir.path() / ".quarn/tool-results/toolu_a.txt").string();
  ASSERT_EQ(out.Content.size(), 1u);
  // Units are decimal, so 1001 bytes print as 1.0 KB. The content fits in the preview, so it
  // appears whole and without a "..." line.
  EXPECT_EQ(out.Content[0].Text,
            "<persisted-output>\nOutput too large (1.0 KB). Full output saved to: " + path +
                "\n\nPreview (first 2.0 KB):\n" + content + "\n</persisted-output>");
  EXPECT_EQ(dir.ReadFile(".quarn/tool-results/toolu_a.txt"), content);
  // The output is readable and writable by its owner alone, although others may list the
  // directory.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.path() / ".quarn/tool-results"), 0755u);
  EXPECT_EQ(out.Metadata.Get("persisted_output_path").AsString(), path);
  EXPECT_EQ(out.Metadata.Get("persisted_output_size"), jsonvalue::Value(1001));
  // The path and size are published twice, with snake case keys in Metadata and camel case keys
  // here, so a change to one has to be made in the other.
  EXPECT_EQ(out.StructuredOutput.Get("persistedOutputPath").AsString(), path);
  EXPECT_EQ(out.StructuredOutput.Get("persistedOutputSize"), jsonvalue::Value(1001));
  // ToolUseResult keeps the full text and not the wrapper.
  EXPECT_EQ(out.ToolUseResult, jsonvalue::Value(content));

  // The same id again never points at the earlier file.
  const std::string second(1002, 'z');
  tool::Result again = persist(d, "toolu_a", second);
  // The counter goes before the extension, and the first file stays unchanged.
  EXPECT_EQ(again.Metadata.Get("persisted_output_path").AsString(),
            (dir.path() / ".quarn/tool-results/toolu_a-1.txt").string());
  EXPECT_EQ(dir.ReadFile(".quarn/tool-results/toolu_a.txt"), content);
  EXPECT_EQ(dir.ReadFile(".quarn/tool-results/toolu_a-1.txt"), second);
  // Ids that sanitise alike get files of their own too.
  tool::Result slash = persist(d, "..a/b", content);
  tool::Result underscore = persist(d, "a_b", second);
  EXPECT_EQ(dir.ReadFile(".quarn/tool-results/a_b.txt"), content);
  EXPECT_EQ(dir.ReadFile(".quarn/tool-results/a_b-1.txt"), second);
}

TEST_F(Persisting, ThresholdAnnotations) {
  // An empty want means there is no threshold. Going down the rows: no annotation gives none,
  // 100000 is capped at 50000, and a floating 1000.0 counts as 1000. A zero under the quarn key
  // switches persistence off even though the other key asks for 1000, and negative or non-numeric
  // values give none as well.
  struct Case {
    std::vector<std::pair<std::string, jsonvalue::Value>> annotations;
    std::optional<int64_t> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"diredizar/maxResultSizeChars", 100000}}, 50000},
      {{{"diredizar/maxResultSizeChars", 1000.0}}, 1000},
      {{{"diredizar/maxResultSizeChars", "1000"}}, std::nullopt},  // text is not a number here
      {{{"quarn/maxResultSizeChars", 0}, {"diredizar/maxResultSizeChars", 1000}}, std::nullopt},
      {{{"quarn/maxResultSizeChars", -5}}, std::nullopt},
      {{{"quarn/maxResultSizeChars", "many"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new definition for each row keeps annotations from carrying over.
    tool::Definition d;
    for (const auto& [k, v] : c.annotations) d.Annotations.Set(k, v);
    EXPECT_EQ(toolResultPersistenceThreshold(d), c.want) << jsonvalue::Stringify(jsonvalue::Value(d.Annotations));
  }
  // Two text blocks go to a JSON file; an image block is never persisted.
  const tool::Definition d = limited("quarn/maxResultSizeChars", 10);
  tool::Result two = testing::TextResult(std::string(20, 'a'));
  // std::vector allows appending one of its own elements, even when the call reallocates.
  two.Content.push_back(two.Content[0]);
  auto out = rt->maybePersistLargeToolResult(d, testing::ToolRequest("Big", "j"), two);
  EXPECT_TRUE(out.Metadata.Get("persisted_output_path").AsString().ends_with("/j.json"));
  tool::Result image = two;
  // With one block turned into an image both blocks survive; a persisted result would hold a
  // single wrapper block.
  image.Content[1].Type = "image";
  image.Content[1].Data = std::string(100, 'b');
  out = rt->maybePersistLargeToolResult(d, testing::ToolRequest("Big", "k"), image);
  EXPECT_EQ(out.Content.size(), 2u);
}

TEST(ResultShapingTest, SizesStemsAndPreviews) {
  EXPECT_EQ(formatToolResultSize(999), "999 B");
  EXPECT_EQ(formatToolResultSize(1000), "1.0 KB");
  // The unit is chosen before rounding: 999999 is below a million, so it stays in KB, and 999.999
  // rounds up to 1000.0.
  EXPECT_EQ(formatToolResultSize(999999), "1000.0 KB");
  EXPECT_EQ(formatToolResultSize(1000000), "1.0 MB");

  EXPECT_EQ(sanitizeToolResultFileName("..a/b"), "a_b");
  // Nothing is left once the dots are stripped, so a fixed name is used instead.
  EXPECT_EQ(sanitizeToolResultFileName("..."), "tool-result");
  // The two-byte letter counts as one character and the invalid byte as another, giving two
  // underscores. The inner dot stays, the trailing one goes.
  EXPECT_EQ(sanitizeToolResultFileName("é\xff-x.y."), "__-x.y");

  std::string content(3000, 'c');
  // A newline late in the 2000-byte window is a preferred cut, so the preview ends before it with
  // 1500 bytes. The one at 900 below comes too early to be used, and the cut falls at exactly
  // 2000.
  content[1500] = '\n';
  auto [p1, short1] = toolResultPreview(content, 2000);
  EXPECT_EQ(p1.size(), 1500u);
  EXPECT_TRUE(short1);
  content[1500] = 'c';
  content[900] = '\n';
  auto [p2, short2] = toolResultPreview(content, 2000);
  EXPECT_EQ(p2.size(), 2000u);
  // The dots tell the reader that text was left out: 3000 bytes do not fit in the preview.
  EXPECT_TRUE(persistedOutputText(content, "/p").ends_with("\n...\n</persisted-output>"));
}

TEST(ResultShapingTest, DenialsAndDecisionBlocks) {
  tool::Definition d;
  d.Name = " Tool ";
  tool::Request req = testing::ToolRequest("Tool", " id ", jsonvalue::Object{{"a", 1}});
  permission::Decision ask;
  ask.Behavior = "ask";
  // Three blocks go in and two come out: the first has no type and is taken as text, the empty one
  // is dropped, and the image keeps its MIME type.
  ask.ContentBlocks = {jsonvalue::Object{{"text", "one"}}, jsonvalue::Object{},
                       jsonvalue::Object{{"type", "image"}, {"data", "AAAA"}, {"mime_type", "image/png"}}};
  auto r = syntheticPermissionDeniedResult(req, d, ask);
  EXPECT_EQ(r.Result.Content[0].Text, "Permission denied");
  ASSERT_EQ(r.Result.AdditionalContent.size(), 2u);
  EXPECT_EQ(r.Result.AdditionalContent[0].Type, "text");
  EXPECT_EQ(r.Result.AdditionalContent[1].MIMEType, "image/png");
  ASSERT_TRUE(r.PermissionDenial);
  EXPECT_EQ(r.PermissionDenial->ToolName, "Tool");
  // The blanks around the request's id are trimmed in the denial record.
  EXPECT_EQ(r.PermissionDenial->ToolUseID, "id");
  EXPECT_EQ(r.PermissionDenial->ToolInput, (jsonvalue::Object{{"a", 1}}));

  permission::Decision deny = ask;
  // The blocks are the same as before; with "deny" they are left out of the result.
  deny.Behavior = "deny";
  EXPECT_TRUE(syntheticPermissionDeniedResult(req, d, deny).Result.AdditionalContent.empty());

  permission::Decision allow;
  // Feedback becomes a text block of its own, placed ahead of the decision's blocks.
  allow.AcceptFeedback = "thanks";
  allow.ContentBlocks = {jsonvalue::Object{{"type", " text "}, {"text", "two"}}};
  auto blocks = permissionDecisionContentBlocks(allow);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Text, "thanks");
  EXPECT_EQ(blocks[1].Text, "two");
  EXPECT_EQ(blocks[1].Type, "text");
}

TEST(ResultShapingTest, DeferredHint) {
  tool::Definition mcp;
  mcp.Name = "mcp__s__t";
  mcp.Source = "mcp";
  PermissionContext context;
  // Without tool search there is no way to act on the hint, so it is empty.
  EXPECT_EQ(deferredToolSchemaHint(mcp, context), "");
  context.ToolSearchAvailable = true;
  const std::string hint = deferredToolSchemaHint(mcp, context);
  // The leading blank line lets the hint be appended straight to existing text.
  EXPECT_TRUE(hint.starts_with("\n\n"));
  EXPECT_NE(hint.find("\"select:mcp__s__t\""), std::string::npos);
  context.ToolDiscoveryMode = ToolDiscoveryMode::SchemaPromotion;
  // The wording depends on the discovery mode, so a hint built for one mode does not fit the
  // other.
  EXPECT_NE(deferredToolSchemaHint(mcp, context), hint);

  tool::Definition search = mcp;
  // The search tool gets no hint about itself, even with an MCP source.
  search.Name = "ToolSearch";
  EXPECT_EQ(deferredToolSchemaHint(search, context), "");
  tool::Definition always = mcp;
  // The text "true" is accepted for this flag, unlike the size limits, which must be real numbers.
  always.Annotations.Set("diredizar/alwaysLoad", "true");
  EXPECT_EQ(deferredToolSchemaHint(always, context), "");

  tool::Result r;
  // The result has no content blocks, so the hint becomes a new one, while the existing
  // ToolUseResult string is extended in place.
  r.ToolUseResult = "Error: x";
  r = appendDeferredToolSchemaHintToResult("\n\nhint", r);
  ASSERT_EQ(r.Content.size(), 1u);
  EXPECT_EQ(r.Content[0].Text, "\n\nhint");
  EXPECT_EQ(r.ToolUseResult, jsonvalue::Value("Error: x\n\nhint"));
  // A hint of blanks changes nothing.
  EXPECT_EQ(appendDeferredToolSchemaHintToResult("  ", r).Content[0].Text, "\n\nhint");
}

}  // namespace
}  // namespace quarn::executor
