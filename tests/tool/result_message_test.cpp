/*
 * Tests the path from a tool's raw result to the user message that carries it back to the
 * conversation. The normalize calls first make sure there is content to show, then NewExecution
 * builds a tool_result block, extra messages and a tool_use_result value from it. Most tests build
 * a small Result, run it along that path and compare the resulting JSON-like values whole, so an
 * added or missing key fails too. The last tests call the summary, updated-output and persistence
 * helpers directly.
 */
#include "tool/result_message.h"

#include <gtest/gtest.h>

namespace quarn::tool {
namespace {

using jsonvalue::List;
using jsonvalue::Value;
using JsonObject = jsonvalue::Object;
using protocol::ResultContentBlock;

ResultContentBlock text(std::string t) { return ResultContentBlock{.Text = std::move(t), .Type = "text"}; }
ResultContentBlock image() {
  return ResultContentBlock{.Data = "AAAA", .MIMEType = "image/png", .Type = "image"};
}

Request request() { return Request{.AssistantUUID = "", .Name = "Glob", .ToolUseID = "tu1"}; }

// Returns a reference rather than a copy, so the caller must keep the ExecutionResult alive while
// using it.
const Value& resultBlock(const ExecutionResult& e) {
  return e.Message.Get("message").Get("content").At(0);
}

TEST(ToolResultMessage, NoOutputTexts) {
  Result empty;
  Result r = NormalizeExecution("Glob", empty);
  ASSERT_EQ(r.Content.size(), 1u);
  EXPECT_EQ(r.Content[0].Text, "(Glob completed with no output)");
  // A blank tool name falls back to the word Tool, so the text never starts with an empty name
  // here.
  EXPECT_EQ(NormalizeExecution(" ", empty).Content[0].Text, "(Tool completed with no output)");

  // A failed result without output gets the same text as a successful one; only IsError tells them
  // apart.
  Result failed;
  failed.IsError = true;
  Result f = NormalizeExecution("Glob", failed);
  EXPECT_EQ(f.Content[0].Text, "(Glob completed with no output)");
  EXPECT_TRUE(f.IsError);

  // Structured output without content gets its own placeholder instead of the no-output text.
  Result structured;
  structured.StructuredOutput = JsonObject{{"k", 1}};
  Result s = NormalizeExecution("Glob", structured);
  EXPECT_EQ(s.Content[0].Text, "Structured output captured");
  ExecutionResult e = NewExecution(Definition{}, request(), s);
  ASSERT_EQ(e.Messages.size(), 2u);
  // The attachment comes before the user message. The same data is also repeated inside the
  // tool_result block and as tool_use_result.
  EXPECT_EQ(e.Messages[0], (JsonObject{{"type", "attachment"},
                                       {"attachment", JsonObject{{"type", "structured_output"},
                                                                 {"data", JsonObject{{"k", 1}}}}}}));
  EXPECT_EQ(e.Messages[1], e.Message);
  EXPECT_EQ(resultBlock(e).Get("structured_output"), Value(JsonObject{{"k", 1}}));
  EXPECT_EQ(e.Message.Get("tool_use_result"), Value(JsonObject{{"k", 1}}));
}

TEST(ToolResultMessage, ErrorImageMovesAfterTheBlock) {
  Result r;
  r.IsError = true;
  // An error whose only content is an image gains an empty text block in front, giving two blocks.
  // NewExecution then keeps the empty string as the tool_result content and places the image
  // beside that block, at index 1, not inside it.
  r.Content = {image()};
  // The padding shows that the code is trimmed: the block below carries E_X without spaces.
  r.ErrorCode = " E_X ";
  Result n = Normalize(r);
  ASSERT_EQ(n.Content.size(), 2u);
  EXPECT_EQ(n.Content[0].Type, "text");
  EXPECT_EQ(n.Content[0].Text, "");

  ExecutionResult e = NewExecution(Definition{}, request(), n);
  const Value& content = e.Message.Get("message").Get("content");
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(resultBlock(e), Value(JsonObject{{"type", "tool_result"},
                                             {"tool_use_id", "tu1"},
                                             {"is_error", true},
                                             {"content", ""},
                                             {"error_code", "E_X"}}));
  EXPECT_EQ(content.At(1), Value(JsonObject{{"type", "image"}, {"data", "AAAA"}, {"mime_type", "image/png"}}));
  // With no text to append, the summary is the bare word, without a colon.
  EXPECT_EQ(e.Message.Get("tool_use_result"), Value("Error"));
  // The key is present even though request() leaves AssistantUUID empty.
  EXPECT_TRUE(e.Message.Has("sourceToolAssistantUUID"));
  EXPECT_EQ(e.Message.Get("type"), Value("user"));
}

TEST(ToolResultMessage, StringContentOnlyForOneBareTextBlock) {
  auto contentOf = [](ResultContentBlock b) {
    Result r;
    r.Content = {std::move(b)};
    // The temporary ExecutionResult lives until the end of this statement, and the lambda's plain
    // auto return type yields a value, so nothing refers to it afterwards.
    return resultBlock(NewExecution(Definition{}, request(), Normalize(r))).Get("content");
  };
  EXPECT_EQ(contentOf(text("done")), Value("done"));

  // One additional key is enough to switch from the plain string to a list, since a string could
  // not carry cache_control.
  ResultContentBlock extra = text("done");
  extra.Additional = JsonObject{{"cache_control", "x"}};
  EXPECT_EQ(contentOf(extra),
            Value(List{JsonObject{{"type", "text"}, {"text", "done"}, {"cache_control", "x"}}}));

  ResultContentBlock preserve = text("done");
  // The marker key forces the list form but is itself left out of the output.
  preserve.Additional = JsonObject{{std::string(kPreserveContentArrayKey), true}};
  EXPECT_EQ(contentOf(preserve), Value(List{JsonObject{{"type", "text"}, {"text", "done"}}}));
}

TEST(ToolResultMessage, ToolUseResultAndNames) {
  Result r;
  r.Content = {text("done")};
  r.MCPMeta = JsonObject{{"_meta", 1}};
  // Names are trimmed, blanks dropped and duplicates merged after trimming, so these four entries
  // become A and B. Normalize is not called here, so NewExecution does this itself.
  r.AddedToolNames = {" A", "A ", "", "B"};
  // The empty object is dropped, which leaves two messages: the user message and the system one.
  r.AdditionalMessages = {JsonObject::New(), JsonObject{{"type", "system"}}};
  r.Metadata = JsonObject{{"m", 1}};
  ExecutionResult e = NewExecution(Definition{.Name = "x"}, request(), r);
  EXPECT_EQ(e.Message.Get("tool_use_result"), Value(JsonObject{{"_meta", 1}, {"content", "done"}}));
  EXPECT_EQ(resultBlock(e).Get("added_tool_names"), Value::StringListOf({"A", "B"}));
  EXPECT_EQ(resultBlock(e).Get("metadata"), Value(JsonObject{{"m", 1}}));
  EXPECT_EQ(e.Result.AddedToolNames, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(e.Messages.size(), 2u);
  EXPECT_EQ(e.Messages[1], (JsonObject{{"type", "system"}}));
  EXPECT_EQ(e.Definition.Name, "x");
  EXPECT_FALSE(e.PermissionDenial.has_value());

  // With the metadata cleared, an explicit ToolUseResult replaces the value derived from the
  // content, which would otherwise be based on "done".
  r.ToolUseResult = Value(JsonObject{{"own", true}});
  r.MCPMeta = JsonObject();
  EXPECT_EQ(NewExecution(Definition{}, request(), r).Message.Get("tool_use_result"),
            Value(JsonObject{{"own", true}}));
}

TEST(ToolResultMessage, Summaries) {
  Result err;
  err.IsError = true;
  // The error summary passes over the image and trims the text, giving "Error: boom".
  err.Content = {image(), text("  boom ")};
  EXPECT_EQ(ToolUseSummary(err), Value("Error: boom"));
  Result images;
  images.Content = {image()};
  EXPECT_EQ(ToolUseSummary(images),
            Value(List{JsonObject{{"type", "image"}, {"data", "AAAA"}, {"mime_type", "image/png"}}}));
  EXPECT_EQ(ToolUseSummary(Result{}), Value(""));
}

TEST(ToolResultMessage, UpdatedMCPOutput) {
  Result r;
  r.IsError = true;
  r.Content = {text("old")};
  r.StructuredOutput = JsonObject{{"keep", 1}};
  // An updated output replaces the old content and clears the error flag, while existing
  // structured keys stay and the new value is added next to them.
  Result u = FromUpdatedMCPOutput(Value(JsonObject{{"a", "<"}}), r);
  EXPECT_FALSE(u.IsError);
  ASSERT_EQ(u.Content.size(), 1u);
  EXPECT_EQ(u.Content[0].Text, R"({"a":"\u003c"})");
  EXPECT_EQ(u.StructuredOutput,
            (JsonObject{{"keep", 1}, {"updated_mcp_tool_output", JsonObject{{"a", "<"}}}}));
  // A string is used as it stands, without JSON quotes.
  EXPECT_EQ(FromUpdatedMCPOutput(Value("plain"), Result{}).Content[0].Text, "plain");
  EXPECT_EQ(r.StructuredOutput, (JsonObject{{"keep", 1}}));  // the input is not changed
}

TEST(ToolResultMessage, PersistableContent) {
  EXPECT_EQ(PersistableContent({image()}), std::nullopt);
  // A single image makes the whole list unpersistable, even beside text.
  EXPECT_EQ(PersistableContent({text("a"), image()}), std::nullopt);
  auto one = PersistableContent({text("a\n")});
  ASSERT_TRUE(one.has_value());
  // One text block is kept raw, including its trailing newline.
  EXPECT_EQ(one->Text, "a\n");
  EXPECT_FALSE(one->IsJSON);
  auto two = PersistableContent({text("a"), text("<b>")});
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE(two->IsJSON);
  // Several blocks become indented JSON, with angle brackets escaped.
  EXPECT_EQ(two->Text,
            "[\n  {\n    \"text\": \"a\",\n    \"type\": \"text\"\n  },\n  {\n    \"text\": "
            "\"\\u003cb\\u003e\",\n    \"type\": \"text\"\n  }\n]");
  // An empty list still yields a value, unlike one with images.
  auto none = PersistableContent({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Text, "[]");
}

}  // namespace
}  // namespace quarn::tool
