// Chat Completions bodies as the service receives them: goldens of the
// written text, keys in byte order at every depth.

#include "provider/openai/chat_request.h"

#include <gtest/gtest.h>

#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::openai {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using quarn::testing::Parse;
using quarn::testing::ScopedEnv;

// These tests only build bodies, so nothing connects here. The address stands for a service that
// is not the first-party one, which decides whether metadata is written.
constexpr std::string_view kLocal = "http://127.0.0.1:1/v1";
constexpr std::string_view kPNG = "iVBORw0KGgo=";

// The process variables that would change a body.
class ChatRequestTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so these variables are unset again before every
  // test body. A test that needs one sets it with its own ScopedEnv.
  ScopedEnv model_{"OPENAI_MODEL", std::nullopt};
  ScopedEnv large_{"QUARN_DEFAULT_LARGE_MODEL", std::nullopt};
  ScopedEnv effort_{"QUARN_OPENAI_REASONING_EFFORT", std::nullopt};
  ScopedEnv streamOptions_{"QUARN_OPENAI_STREAM_OPTIONS", std::nullopt};
  ScopedEnv metadata_{"QUARN_OPENAI_METADATA", std::nullopt};
  ScopedEnv toolStream_{"QUARN_OPENAI_TOOL_STREAM", std::nullopt};
  ScopedEnv disableA_{"QUARN_OPENAI_DISABLE_THINKING", std::nullopt};
  ScopedEnv disableB_{"QUARN_DISABLE_THINKING", std::nullopt};

  // Runs the two steps in order, building the payload and then writing it as text. A failure is
  // recorded and gives an empty string, so the caller's comparison fails too and no missing value
  // is read.
  static std::string body(const Options& options, bool stream, const provider::Request& request) {
    auto payload = buildPayloadWithStream(options, stream, request);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(payload.has_value()) << payload.error().message();
    if (!payload) return "";
    auto text = marshalOpenAIBody(payload->Body);
    EXPECT_TRUE(text.has_value()) << text.error().message();
    return text ? *text : "";
  }
};

// The content is parsed as JSON, so plain text needs its own quotes inside the raw literal, as in
// R"("hi")".
provider::Message message(std::string role, std::string_view contentJSON) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = Parse(contentJSON);
  return m;
}

TEST_F(ChatRequestTest, WholeTurnGolden) {
  provider::Request request;
  // Must not show in the result: the configured alias "large" wins and becomes "o3", as the
  // fixture has unset QUARN_DEFAULT_LARGE_MODEL.
  request.Model = "ignored-by-the-configured-model";
  request.System = "You are terse.";
  // The block's text is trimmed and joined to System with an empty line between, giving "You are
  // terse.\n\nRules." in one system message.
  request.SystemBlocks = {{" Rules. ", "static", true}};
  request.MaxTokens = 1024;
  // Written as "high" for this model. The metadata on the next line is left out because the base
  // URL is not first-party.
  request.Effort = "xhigh";
  request.Metadata = Object{{"user_id", "u1"}};
  // The second user message becomes four wire messages in the order of its blocks: "before", the
  // tool result's text, the tool result's image as a user message of its own, and "after". The
  // blank media type comes out as image/png. The thinking block and the message with the system
  // role leave no trace, and the tool input is written as a string with sorted keys.
  request.Messages = {
      message("user", R"("list the files")"),
      message("assistant", R"([{"type":"thinking","thinking":"hm","signature":"s"},{"type":"text","text":"Looking."},
          {"type":"tool_use","id":"call_1","name":"Bash","input":{"z":1,"command":"ls"}}])"),
      message("user", R"([{"type":"text","text":"before"},
          {"type":"tool_result","tool_use_id":"call_1","is_error":false,"content":[{"type":"text","text":"a.txt"},
            {"type":"image","source":{"type":"base64","media_type":"","data":"iVBORw0KGgo="}}]},
          {"type":"text","text":"after"}])"),
      message("system", R"("dropped")"),
  };
  provider::ToolDefinition nested{.Name = " Bash ", .Description = "Runs a command."};
  // The null "properties" sits two levels down, inside the array's items, to show that the
  // replacement by {} reaches nested schemas.
  nested.InputSchema = Parse(R"({"type":"object","properties":{"list":{"type":"array","items":{"type":"object",
      "properties":null}}},"required":["list"]})").AsObject();
  // A raw schema keeps its own key order, "type" before "properties" and "b" before "a", and loses
  // only its spaces. It is the one exception to sorted keys in this body.
  provider::ToolDefinition raw{.Name = "Raw", .InputJSONSchema = R"({"type": "object", "properties": {"b": {}, "a": {}}})"};
  // Without a schema the tool gets an object schema with empty properties. The tool after it has a
  // blank name and is dropped.
  provider::ToolDefinition none{.Name = "Empty"};
  provider::ToolDefinition blank{.Name = "  "};
  request.Tools = {nested, raw, none, blank};

  const std::string got = body({.BaseURL = std::string(kLocal), .Model = "large"}, true, request);
  EXPECT_EQ(got,
            R"({"max_tokens":1024,"messages":[)"
            R"({"content":"You are terse.\n\nRules.","role":"system"},)"
            R"({"content":"list the files","role":"user"},)"
            R"({"content":"Looking.","role":"assistant","tool_calls":[{"function":{"arguments":"{\"command\":\"ls\",\"z\":1}","name":"Bash"},"id":"call_1","type":"function"}]},)"
            R"({"content":"before","role":"user"},)"
            R"({"content":"a.txt","role":"tool","tool_call_id":"call_1"},)"
            R"({"content":[{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"},)"
            R"({"content":"after","role":"user"}],)"
            R"("model":"o3","reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true},"tools":[)"
            R"({"function":{"description":"Runs a command.","name":"Bash","parameters":{"properties":{"list":{"items":{"properties":{},"type":"object"},"type":"array"}},"required":["list"],"type":"object"}},"type":"function"},)"
            R"({"function":{"description":"","name":"Raw","parameters":{"type":"object","properties":{"b":{},"a":{}}}},"type":"function"},)"
            R"({"function":{"description":"","name":"Empty","parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
}

// Each case converts a single message. Blank user text and an image whose data is not base64 leave
// no message at all, while an empty assistant message stays. Assistant content is null when its
// blocks hold no text. A tool input that is already a string keeps its key order, b before a, and
// a missing input is written as the string "null".
TEST_F(ChatRequestTest, ContentShapes) {
  struct Case {
    std::string name;
    provider::Message in;
    std::string want;  // the messages list
  } cases[] = {
      {"blank user text", message("user", R"("   ")"), "[]"},
      {"empty assistant text", message("assistant", R"("")"), R"([{"content":"","role":"assistant"}])"},
      {"thinking only", message("assistant", R"([{"type":"thinking","thinking":"t","signature":""}])"),
       R"([{"content":null,"role":"assistant"}])"},
      {"text and image", message("user", R"([{"type":"text","text":"see"},{"type":"image","source":{"type":"url","url":" http://i/x.png "}}])"),
       R"([{"content":[{"text":"see","type":"text"},{"image_url":{"url":"http://i/x.png"},"type":"image_url"}],"role":"user"}])"},
      {"image data not base64", message("user", R"([{"type":"image","source":{"type":"base64","data":"**"}}])"), "[]"},
      {"top-level data", message("user", R"([{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/gif"}])"),
       R"([{"content":[{"image_url":{"url":"data:image/gif;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"}])"},
      {"text input kept", message("assistant", R"([{"type":"tool_use","id":"t","name":"n","input":"{\"b\":1,\"a\":2}"}])"),
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"b\":1,\"a\":2}","name":"n"},"id":"t","type":"function"}]}])"},
      {"no input", message("assistant", R"([{"type":"tool_use","id":"t","name":"n"}])"),
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"null","name":"n"},"id":"t","type":"function"}]}])"},
      {"string tool result", message("user", R"([{"type":"tool_result","tool_use_id":"t","content":"done"}])"),
       R"([{"content":"done","role":"tool","tool_call_id":"t"}])"},
  };
  for (const Case& c : cases) {
    // The empty second argument is the system text, so no system message precedes the converted
    // one.
    EXPECT_EQ(quarn::testing::Json(Value(openAIMessages({c.in}, ""))), c.want) << c.name;
  }
}

TEST_F(ChatRequestTest, ModelRequiredAndOptionalMembers) {
  // The model is checked while the payload is built, so the error appears before any text is
  // written.
  auto missing = buildPayloadWithStream({}, true, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "provider: model is required");

  provider::Request request{.Model = "llama-3", .Messages = {message("user", R"("hi")")}};
  request.Tools = {{.Name = "T"}};
  request.Metadata = Object{{"source", "sdk"}};
  request.Effort = "high";
  // No stream members when not streaming; metadata goes only to the
  // first-party service; an unlisted model gets no effort unless the base
  // URL names the first-party host (a blank one does not).
  EXPECT_EQ(body({.BaseURL = std::string(kLocal)}, false, request),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"llama-3","tools":[{"function":{"description":"","name":"T","parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
  // An empty base URL counts as first-party for the metadata but not for the effort: the body has
  // "metadata" and no "reasoning_effort".
  EXPECT_EQ(body({}, false, request),
            R"({"messages":[{"content":"hi","role":"user"}],"metadata":{"source":"sdk"},"model":"llama-3","tools":[{"function":{"description":"","name":"T","parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
  // Dropping the only tool still leaves an empty "tools" list in the body, because the request did
  // name tools.
  request.Tools = {{.Name = " "}};
  // Adds "tool_stream" to the streaming body. "stream_options" stays absent for llama-3, though
  // gpt-4o and o3 get it at the same base URL.
  ScopedEnv toolStream("QUARN_OPENAI_TOOL_STREAM", "enabled");
  EXPECT_EQ(body({.BaseURL = std::string(kLocal)}, true, request),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"llama-3","stream":true,"tool_stream":true,"tools":[]})");
}

TEST_F(ChatRequestTest, CompatibilityCases) {
  const std::string zai = "https://api.z.ai/api/paas/v4";
  // Starts without a brace and ends just after "model": so that each case can put sorted keys
  // before it and its own model name after it.
  const std::string head = R"("messages":[{"content":"hi","role":"user"}],"model":)";
  // The same switch gives different bodies. At the z.ai address a GLM model gets a "thinking"
  // member; elsewhere it gets "chat_template_kwargs", which sorts before "messages". The qwen and
  // deepseek cases get neither. The model name keeps its case, as "GLM-4.6" shows.
  struct Case {
    std::string model;
    std::string baseURL;
    env::Map env;
    std::string want;
  } cases[] = {
      {"GLM-4.6", zai, {{"QUARN_DISABLE_THINKING", "1"}},
       "{" + head + R"("GLM-4.6","stream":true,"thinking":{"type":"disabled"}})"},
      {"glm-4.6", std::string(kLocal), {{"QUARN_DISABLE_THINKING", "1"}},
       R"({"chat_template_kwargs":{"enable_thinking":false},)" + head + R"("glm-4.6","stream":true})"},
      {"qwen3-coder", "https://open.bigmodel.cn/api/paas/v4", {{"QUARN_DISABLE_THINKING", "1"}},
       "{" + head + R"("qwen3-coder","stream":true})"},
      {"deepseek-chat", std::string(kLocal), {{"QUARN_DISABLE_THINKING", "yes"}},
       "{" + head + R"("deepseek-chat","stream":true})"},
      {"gpt-4o", std::string(kLocal), {},
       "{" + head + R"("gpt-4o","reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const Case& c : cases) {
    // Each request asks for high effort, but only the gpt-4o body carries it.
    const provider::Request request{.Model = c.model, .Messages = {message("user", R"("hi")")}, .Effort = "high"};
    EXPECT_EQ(body({.BaseURL = c.baseURL, .Env = c.env}, true, request), c.want) << c.model;
  }
}

TEST_F(ChatRequestTest, RawSchemas) {
  // With no null "properties" to replace, the text comes back untouched, spaces and key order
  // included. The next check needs a replacement, so the whole schema is rewritten with sorted
  // keys and no spaces.
  EXPECT_EQ(normalizeOpenAIToolRawSchema(R"({"z": 1, "a": {"properties": {}}})"), R"({"z": 1, "a": {"properties": {}}})");
  EXPECT_EQ(normalizeOpenAIToolRawSchema(R"({"z":1,"items":[{"properties":null},2]})"),
            R"({"items":[{"properties":{}},2],"z":1})");
  // Text that can't be parsed passes through here unchanged; the failure comes later, when the
  // body is written.
  EXPECT_EQ(normalizeOpenAIToolRawSchema("not json"), "not json");
  EXPECT_EQ(normalizeOpenAIToolRawSchema("null"), "null");

  // A schema that is no JSON fails the request instead of sending a broken
  // body.
  provider::Request request{.Model = "gpt-4o", .Messages = {message("user", R"("hi")")}};
  request.Tools = {{.Name = "Broken", .InputJSONSchema = R"({"type": "object", )"}};
  auto payload = buildPayloadWithStream({}, true, request);
  // Building succeeds even with the broken schema. A caller must therefore check the result of
  // marshalOpenAIBody as well.
  ASSERT_TRUE(payload.has_value());
  auto text = marshalOpenAIBody(payload->Body);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().message().starts_with("provider: marshal openai request failed: ")) << text.error().message();
}

TEST_F(ChatRequestTest, DataURLs) {
  // A blank media type gives image/png for this data.
  EXPECT_EQ(openAIDataURL(std::string(kPNG), " "), "data:image/png;base64,iVBORw0KGgo=");
  // A line break inside the base64 is accepted and copied into the URL as it stands.
  EXPECT_EQ(openAIDataURL("iVBORw0K\nGgo=", "image/jpeg"), "data:image/jpeg;base64,iVBORw0K\nGgo=");
  // Text that is already a data URL is trimmed and returned without a check of its payload: "xx"
  // passes.
  EXPECT_EQ(openAIDataURL(" data:image/png;base64,xx ", ""), "data:image/png;base64,xx");
  // The same data without its final "=" is refused, and refusal is an empty string rather than an
  // error.
  EXPECT_EQ(openAIDataURL("iVBORw0KGgo", ""), "");
  EXPECT_EQ(openAIDataURL("  ", "image/png"), "");
}

}  // namespace
}  // namespace quarn::openai
