/*
 * Tests how a provider request becomes the JSON body sent to the endpoint. Each test fills a
 * Request and the shared options_, builds the body with buildPayloadWithStream and mostly compares
 * the marshalled text, so key order and omitted keys are checked too. The tests cover defaults,
 * model names, content and tool conversion, extra settings from the environment, cache markers and
 * endpoint differences. One test runs the later steps, choosing the betas and then trimming the
 * body, and the last shows that the request itself is not altered.
 */
#include "provider/diredizar/internal.h"
#include "provider/diredizar/payload.h"

#include <gtest/gtest.h>

#include "provider/diredizar/betas.h"
#include "provider/diredizar/clean_env.h"
#include "provider/diredizar/json_helpers.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using provider::Message;
using provider::Request;
using testing::DecodeValue;

// GoogleTest makes a new fixture for each test, so options_ starts at its defaults every time.
// Within one test it keeps its changes from one body() call to the next, so the order of the steps
// matters.
class PayloadTest : public testing::CleanEnvTest {
 protected:
  // Builds with the current options_ and returns the text. A failed build or write records a test
  // failure and gives "", so the comparison that follows fails as well.
  std::string body(const Request& request, bool stream = true) {
    auto built = buildPayloadWithStream(options_, request, stream);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
    if (!built) return "";
    return testing::Marshal(*built);
  }

  Options options_;
};

Request simple(std::string model = "zadivo-mezzo-4-6") {
  Request r;
  r.Model = std::move(model);
  r.Messages = {Message{.Role = "user", .Content = "hi"}};
  return r;
}

// The plain string "hi" becomes a text block because prompt caching is on by default and the
// marker needs a block to sit on. Tests that disable the cache avoid this.
constexpr std::string_view kHi =
    R"("messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}])";

TEST_F(PayloadTest, DefaultsAndTopLevelKeys) {
  EXPECT_EQ(body(simple()), "{\"model\":\"zadivo-mezzo-4-6\"," + std::string(kHi) +
                                ",\"max_tokens\":4096,\"temperature\":1,\"stream\":true}");
  Request r = simple();
  // A token limit below zero falls back to 4096.
  r.MaxTokens = -3;
  // A blank type becomes "enabled", and without a budget no budget_tokens key is written. Once
  // thinking is set, even as "disabled" further down, the default temperature is left out.
  r.Thinking = provider::ThinkingConfig{.Type = " "};
  r.Metadata = Object{{"user_id", "u"}};
  r.ContextManagement = Object{{"edits", jsonvalue::List::New()}};
  r.Speed = " FAST ";
  // The effort is matched without regard to case, and "xhigh" is sent as "max".
  r.Effort = "XHIGH";
  // A negative remainder is raised to 0, while a total of 0, as tried further down, drops the
  // whole task budget.
  r.TaskBudget = provider::TaskBudget{.Total = 10, .Remaining = -5};
  r.OutputFormat = provider::OutputFormat{.Schema = Object{{"type", "object"}}, .Type = ""};
  // Without streaming the "stream" key is absent, not false.
  EXPECT_EQ(body(r, false),
            "{\"model\":\"zadivo-mezzo-4-6\"," + std::string(kHi) +
                R"(,"metadata":{"user_id":"u"},"max_tokens":4096,"thinking":{"type":"enabled"},)"
                R"("output_config":{"effort":"max","task_budget":{"type":"tokens","total":10,"remaining":0},)"
                R"("format":{"type":"json_schema","schema":{"type":"object"}}},"speed":"fast","context_management":{"edits":[]}})");

  r = simple();
  r.Thinking = provider::ThinkingConfig{.BudgetTokens = 2048, .Type = "disabled"};
  // A zero budget, an empty output format and an unknown effort leave nothing to send, so
  // "output_config" is missing altogether. The unknown speed is dropped too.
  r.TaskBudget = provider::TaskBudget{.Total = 0};
  r.OutputFormat = provider::OutputFormat{};
  r.Effort = "extreme";
  r.Speed = "slow";
  EXPECT_EQ(body(r), "{\"model\":\"zadivo-mezzo-4-6\"," + std::string(kHi) +
                         R"(,"max_tokens":4096,"thinking":{"type":"disabled","budget_tokens":2048},"stream":true})");
}

TEST_F(PayloadTest, ModelRemapAndRequiredModel) {
  struct Case {
    std::string baseURL;
    bool disable;
    std::string defaultLarge;
    std::string model;
    std::string want;
  };
  // Old large models move to the newer default, or to DefaultLargeModel if that is set, and keep a
  // "[1m]" suffix. Model names match in any case, but the suffix does not: "[1M]" leaves the name
  // as it was. With the remap disabled or a base URL that is not official, the name is only
  // trimmed.
  for (const Case& c : std::vector<Case>{
           {"", false, "", " zadivo-grando-4-1[1m] ", "zadivo-grando-4-6[1m]"},
           {"", false, " big-one ", "ZADIVO-GRANDO-4-0", "big-one"},
           {"https://api.diredizar.com:443", false, "", "zadivo-grando-4-20250514", "zadivo-grando-4-6"},
           {"", false, "", "zadivo-grando-4-1[1M]", "zadivo-grando-4-1[1M]"},
           {"", true, "", " zadivo-grando-4-1[1m] ", "zadivo-grando-4-1[1m]"},
           {"https://proxy.example.com", false, "", " zadivo-grando-4-1[1m] ", "zadivo-grando-4-1[1m]"},
           {"", false, "", "zadivo-grando-4-5", "zadivo-grando-4-5"},
       }) {
    // Each row sets all three options, so nothing carries over from the row before.
    options_.BaseURL = c.baseURL;
    options_.DisableLegacyModelRemap = c.disable;
    options_.DefaultLargeModel = c.defaultLarge;
    EXPECT_EQ(normalizeRequestModel(options_, c.model), c.want) << c.model << " " << c.baseURL;
  }
  auto failed = buildPayloadWithStream(options_, simple("   "), true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "provider: model is required");
}

TEST_F(PayloadTest, MessagesAndContentNormalised) {
  Request r = simple();
  // The message with a blank role is dropped. An image with only a url or data gets a "source",
  // but one that already has a source is left alone, its extra "url" included. The media type is
  // lowercased and cut at its parameters, so " Image/JPEG; q=1" gives image/jpeg, and a blank one
  // gives image/png. Images nested in a tool result are converted as well, and an element that is
  // no object passes through. AssistantID and Usage do not reach the body.
  r.Messages = {
      Message{.Role = " ", .Content = "dropped"},
      Message{.Role = " user ",
              .Content = DecodeValue(
                  R"([{"type":"image","url":" https://x/y.png "},)"
                  R"({"type":"image","data":"QUJD","mimeType":" Image/JPEG; q=1"},)"
                  R"({"type":"image","data":"QUJD","mime_type":" "},)"
                  R"({"type":"image","source":{"type":"base64"},"url":"kept"},)"
                  R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"image","url":"u"}]},)"
                  R"("plain text element"])")},
      Message{.Role = "assistant", .Content = "text stays text", .AssistantID = "a1", .Usage = Object{{"x", 1}}},
  };
  // With the cache on, markers would be added to the content; with it off, the assistant's string
  // also stays a string.
  r.PromptCache = provider::PromptCacheConfig{.Disabled = true};
  EXPECT_EQ(body(r),
            R"({"model":"zadivo-mezzo-4-6","messages":[{"role":"user","content":[)"
            R"({"type":"image","source":{"type":"url","url":"https://x/y.png"}},)"
            R"({"type":"image","source":{"data":"QUJD","media_type":"image/jpeg","type":"base64"}},)"
            R"({"type":"image","source":{"data":"QUJD","media_type":"image/png","type":"base64"}},)"
            R"({"type":"image","source":{"type":"base64"},"url":"kept"},)"
            R"({"type":"tool_result","content":[{"source":{"type":"url","url":"u"},"type":"image"}],"tool_use_id":"t"},)"
            R"("plain text element"]},{"role":"assistant","content":"text stays text"}],)"
            R"("max_tokens":4096,"temperature":1,"stream":true})");
}

TEST_F(PayloadTest, ToolsEncoded) {
  Request r = simple();
  r.PromptCache = provider::PromptCacheConfig{.Disabled = true};
  r.Messages.clear();
  // A tool with a blank name is dropped, and a missing schema becomes an empty object schema. If
  // both schema forms are given, the raw text wins over InputSchema and is copied with its spacing
  // and line break.
  r.Tools = {
      {.Name = " plain "},
      {.Name = "  "},
      {.Name = "raw", .Description = "<d&>", .InputSchema = Object{{"ignored", true}},
       .InputJSONSchema = "{\"type\": \"object\",\n \"properties\": {}}", .Strict = true,
       .EagerInputStreaming = true, .DeferLoading = true, .CacheControl = Object{{"type", "ephemeral"}}},
      {.Name = "schema", .InputSchema = DecodeValue(R"({"required":["b"],"properties":{"b":{"type":"string","description":"B"}},"type":"object"})").AsObject()},
  };
  EXPECT_EQ(body(r),
            R"({"model":"zadivo-mezzo-4-6","messages":[],"tools":[)"
            R"({"name":"plain","description":"","input_schema":{"type":"object","properties":{}}},)"
            "{\"name\":\"raw\",\"description\":\"<d&>\",\"input_schema\":{\"type\": \"object\",\n \"properties\": {}},"
            R"("strict":true,"eager_input_streaming":true,"defer_loading":true,"cache_control":{"type":"ephemeral"}},)"
            R"({"name":"schema","description":"","input_schema":{"type":"object","properties":{"b":{"description":"B","type":"string"}},"required":["b"]}}],)"
            R"("max_tokens":4096,"temperature":1,"stream":true})");

  // Index 2 counts the request's tools, including the blank one that is dropped. Building still
  // succeeds, since raw text is checked only by marshalPayload; callers must handle errors from
  // both steps.
  r.Tools[2].InputJSONSchema = "{bad";
  auto built = buildPayloadWithStream(options_, r, true);
  ASSERT_TRUE(built.has_value());
  auto written = marshalPayload(*built);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "provider: invalid raw JSON at payload.tools[].input_schema");
}

TEST_F(PayloadTest, ExtraBodyAndMetadata) {
  Request r = simple();
  r.PromptCache = provider::PromptCacheConfig{.Disabled = true};
  r.Messages.clear();
  r.Metadata = Object{{"user_id", R"({"a":2,"b":3})"}};
  r.OutputFormat = provider::OutputFormat{.Schema = Object{{"s", 1}}};
  r.Effort = "low";
  options_.Env = {{"QUARN_EXTRA_METADATA", R"( {"a":1,"c":"<&>"} )"}};
  // This comes from the process while the metadata comes from the options map; both sources are
  // consulted.
  SetEnv("QUARN_EXTRA_BODY", R"({"max_tokens":7,"output_config":{"format":{"keep":true}},"zeta":[1]})");
  // In user_id the request's own "a":2 wins over the extra "a":1, and "c" is added. The merged
  // object is stored as a string, in which <, > and & are escaped. The extra body replaces
  // max_tokens, but output_config is merged one level deep: "effort" survives, while "format" is
  // replaced as a whole.
  EXPECT_EQ(body(r),
            R"({"model":"zadivo-mezzo-4-6","messages":[],"metadata":{"user_id":"{\"a\":2,\"b\":3,\"c\":\"\\u003c\\u0026\\u003e\"}"},)"
            R"("max_tokens":7,"temperature":1,"output_config":{"effort":"low","format":{"keep":true}},"stream":true,"zeta":[1]})");

  // A user_id that is no JSON object is replaced; no request metadata gives
  // only user_id. A map entry masks the process value; a list is ignored.
  r.Metadata = Object();
  // The list hides the process value and is then ignored, so max_tokens returns to 4096 and "zeta"
  // is gone.
  options_.Env = {{"QUARN_EXTRA_METADATA", R"({"a":1})"}, {"QUARN_EXTRA_BODY", "[1]"}};
  EXPECT_EQ(body(r),
            R"({"model":"zadivo-mezzo-4-6","messages":[],"metadata":{"user_id":"{\"a\":1}"},)"
            R"("max_tokens":4096,"temperature":1,"output_config":{"effort":"low","format":{"type":"json_schema","schema":{"s":1}}},"stream":true})");
  r.Metadata = Object{{"user_id", "plain"}, {"client", "c"}};
  // An empty output_config merges nothing, so both effort and format stay. The "client" entry also
  // survives when user_id is replaced.
  options_.Env = {{"QUARN_EXTRA_METADATA", R"({"a":1})"}, {"QUARN_EXTRA_BODY", R"({"output_config":{}})"}};
  EXPECT_EQ(body(r),
            R"({"model":"zadivo-mezzo-4-6","messages":[],"metadata":{"user_id":"{\"a\":1}","client":"c"},)"
            R"("max_tokens":4096,"temperature":1,"output_config":{"effort":"low","format":{"type":"json_schema","schema":{"s":1}}},"stream":true})");
}

TEST_F(PayloadTest, ToolResultIDCompatibility) {
  Request r = simple();
  r.PromptCache = provider::PromptCacheConfig{.Disabled = true};
  // The cases differ in what "id" must become: the type matches in any letter case, " t1 " is
  // trimmed for the new id but kept in tool_use_id, the nested result gets an id of its own, and
  // an existing "keep" is not overwritten.
  r.Messages = {Message{.Role = "user", .Content = DecodeValue(
      R"([{"type":"Tool_Result","tool_use_id":" t1 ","content":[{"type":"tool_result","tool_use_id":"t2"}]},)"
      R"({"type":"tool_result","tool_use_id":"t3","id":"keep"}])")}};
  const std::string rewritten =
      R"({"model":"zadivo-mezzo-4-6","messages":[{"role":"user","content":[)"
      R"({"type":"Tool_Result","content":[{"id":"t2","tool_use_id":"t2","type":"tool_result"}],"id":"t1","tool_use_id":" t1 "},)"
      R"({"type":"tool_result","id":"keep","tool_use_id":"t3"}]}],"max_tokens":4096,"temperature":1,"stream":true})";
  const std::string plain =
      R"({"model":"zadivo-mezzo-4-6","messages":[{"role":"user","content":[)"
      R"({"type":"Tool_Result","content":[{"tool_use_id":"t2","type":"tool_result"}],"tool_use_id":" t1 "},)"
      R"({"type":"tool_result","id":"keep","tool_use_id":"t3"}]}],"max_tokens":4096,"temperature":1,"stream":true})";
  options_.BaseURL = "https://open.bigmodel.cn/api/diredizar";
  EXPECT_EQ(body(r), rewritten);
  // A subdomain, mixed case and a port still match the host rule.
  options_.BaseURL = "https://EU.BigModel.cn:8443";
  EXPECT_EQ(body(r), rewritten);
  // A recognised value in the process environment beats the host rule both ways: "0" turns the
  // rewrite off for a matching host, "1" turns it on without one. The unknown "maybe" hands the
  // choice back to the host.
  SetEnv("QUARN_DIREDIZAR_TOOL_RESULT_ID_COMPAT", "0");
  EXPECT_EQ(body(r), plain);
  options_.BaseURL = "";
  SetEnv("QUARN_DIREDIZAR_TOOL_RESULT_ID_COMPAT", "1");
  EXPECT_EQ(body(r), rewritten);
  SetEnv("QUARN_DIREDIZAR_TOOL_RESULT_ID_COMPAT", "maybe");
  EXPECT_EQ(body(r), plain);
  // The name only ends in the same letters; without a dot before them it is another domain. The
  // variable is still "maybe" here, so the host decides.
  options_.BaseURL = "https://notbigmodel.cn";
  EXPECT_EQ(body(r), plain);
}

TEST_F(PayloadTest, GlobalScopeAndRenderingTools) {
  Request r = simple();
  r.Messages.clear();
  // The first member is the text sent. The second, the kind of block, is not sent, but decides
  // along with the flag where cache markers go.
  r.SystemBlocks = {{"A", "prefix", false}, {"B", "static", true}, {"C", "dynamic", false}};
  r.Tools = {{.Name = "mcp__srv__t", .DeferLoading = true}};
  const std::string head = R"({"model":"zadivo-mezzo-4-6","messages":[],"system":[{"type":"text","text":"A")";
  // Cuts the body before the tools, which follow the system blocks in the fixed key order. The
  // request needs at least one tool, or the find fails and the whole body is returned.
  auto system = [&](const Request& req) {
    std::string out = body(req);
    return out.substr(0, out.find(",\"tools\""));
  };
  // With the only tool deferred, global caching applies: just the flagged block B carries a
  // marker, with the scope "global".
  EXPECT_EQ(system(r), head + R"(},{"type":"text","text":"B","cache_control":{"type":"ephemeral","scope":"global"}},{"type":"text","text":"C"}])");
  // Once the tool is no longer deferred, the global scope is given up, and A and B each get a
  // plain marker. The dynamic block C has none either way.
  r.Tools[0].DeferLoading = false;
  const std::string boundary = head + R"(,"cache_control":{"type":"ephemeral"}},{"type":"text","text":"B","cache_control":{"type":"ephemeral"}},{"type":"text","text":"C"}])";
  EXPECT_EQ(system(r), boundary);
  r.Tools[0].DeferLoading = true;
  // Turning the first-party switch off has the same effect, even though the tool is deferred
  // again.
  options_.Env = {{"QUARN_IS_FIRSTPARTY", "0"}};
  EXPECT_EQ(system(r), boundary);
}

TEST_F(PayloadTest, BodyThroughBetasAndEndpointTrimming) {
  Request r;
  r.Model = "zadivo-mezzo-4-6";
  r.SystemBlocks = {{"You are <qrn> & friends.", "static", false}};
  r.Messages = {Message{.Role = "user", .Content = "run it"}};
  r.Tools = {{.Name = "Bash", .Description = "Runs a command.",
              .InputSchema = DecodeValue(R"({"type":"object","properties":{"command":{"type":"string","description":"c"}},"required":["command"]})").AsObject(),
              .Strict = true, .EagerInputStreaming = true}};
  r.Thinking = provider::ThinkingConfig{.BudgetTokens = 1024};
  r.Effort = "high";
  r.MaxTokens = 8192;
  r.ContextManagement = Object{{"edits", jsonvalue::List{Value(Object{{"type", "clear"}})}}};
  // Not being first party is what makes the later trimming visible: strict, eager_input_streaming
  // and context_management are set above but missing from the final text.
  options_.Env = {{"QUARN_IS_FIRSTPARTY", "0"}};

  auto built = buildPayloadWithStream(options_, r, true);
  ASSERT_TRUE(built.has_value());
  // The betas are worked out from the untrimmed body and then passed to
  // finalizePayloadForEndpoint, so the two calls must run in this order. Thinking and effort each
  // bring one beta here, and their fields stay in the body.
  const std::vector<std::string> betas = requestBetasForEndpointAndTransport(
      options_.Betas, r.Betas, *built, r.Model, options_.BaseURL, options_.Env, "schema_promotion");
  EXPECT_EQ(betas, (std::vector<std::string>{"interleaved-thinking-2025-05-14", "effort-2025-11-24"}));
  EXPECT_EQ(testing::Marshal(finalizePayloadForEndpoint(*built, betas, r.Model, options_.BaseURL, options_.Env)),
            R"({"model":"zadivo-mezzo-4-6",)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"run it","cache_control":{"type":"ephemeral"}}]}],)"
            R"("system":[{"type":"text","text":"You are <qrn> & friends.","cache_control":{"type":"ephemeral"}}],)"
            R"("tools":[{"name":"Bash","description":"Runs a command.","input_schema":{"type":"object",)"
            R"("properties":{"command":{"description":"c","type":"string"}},"required":["command"]}}],)"
            R"("max_tokens":8192,"thinking":{"type":"enabled","budget_tokens":1024},)"
            R"("output_config":{"effort":"high"},"stream":true})");
}

TEST_F(PayloadTest, RequestIsLeftUnchanged) {
  Request r = simple();
  // The block gives the builder several things to rewrite: a tool result without "id" and a nested
  // image with only a url. The base URL and the extra metadata set below switch on the id rewrite
  // and the user_id merge.
  r.Messages = {Message{.Role = "user", .Content = DecodeValue(
      R"([{"type":"tool_result","tool_use_id":"t","cache_control":{"type":"x"},"content":[{"type":"image","url":"u"}]}])")}};
  r.Metadata = Object{{"user_id", "{}"}};
  r.Tools = {{.Name = "t", .InputSchema = Object{{"type", "object"}}, .CacheControl = Object{{"type", "e"}}}};
  r.ContextManagement = Object{{"a", 1}};
  r.OutputFormat = provider::OutputFormat{.Schema = Object{{"s", 1}}};
  const Request before = r;
  options_.BaseURL = "https://open.bigmodel.cn";
  options_.Env = {{"QUARN_EXTRA_METADATA", R"({"z":1})"}};
  auto built = buildPayloadWithStream(options_, r, true);
  ASSERT_TRUE(built.has_value());
  // Change everything reachable in the body.
  Object changed = *built;
  // The new model value goes into a copy of the built body; the deeper change below tests values
  // that may share storage with the request.
  changed.Set("model", "x");
  // Plain message content goes into the body without a copy: a change of the
  // body's blocks must still not reach the request.
  const auto* messages = changed.Get("messages").AsObjectList();
  // AsObjectList gives a pointer that may be null, so it is checked before front() is used.
  ASSERT_TRUE(messages != nullptr && !messages->empty());
  Object first = messages->front();
  // The mutable slots lead down to the first content block, so the Set below changes it in place.
  jsonvalue::Slot content = first.FindMutable("content");
  ASSERT_TRUE(content);
  jsonvalue::Slot block = content->MutableAt(0);
  ASSERT_TRUE(block);
  block->Set("tool_use_id", "changed");
  EXPECT_EQ(jsonvalue::Stringify(r.Messages[0].Content), jsonvalue::Stringify(before.Messages[0].Content));
  // The body's user_id has the extra "z" merged in, while the request still holds its own "{}".
  EXPECT_EQ(jsonvalue::Stringify(r.Metadata), R"({"user_id":"{}"})");
  EXPECT_EQ(jsonvalue::Stringify(r.Tools[0].InputSchema), R"({"type":"object"})");
  EXPECT_EQ(jsonvalue::Stringify(r.Tools[0].CacheControl), R"({"type":"e"})");
  EXPECT_EQ(jsonvalue::Stringify(r.ContextManagement), R"({"a":1})");
  EXPECT_EQ(jsonvalue::Stringify(r.OutputFormat->Schema), R"({"s":1})");
}

}  // namespace
}  // namespace quarn::diredizar
