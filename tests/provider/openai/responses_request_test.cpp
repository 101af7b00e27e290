// The Responses request body built from provider requests, and the
// endpoint of every kind of base URL, Azure included.

#include "provider/openai/responses_request.h"

#include <gtest/gtest.h>

#include "provider/openai/chat_request.h"
#include "provider/openai/responses_ids.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::openai {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;
using quarn::testing::Parse;
using quarn::testing::ScopedEnv;

// Clears the variables that could alter a body and points the default options at a loopback host,
// where prompt caching and metadata are off unless a test turns them on.
class ResponsesPayloadTest : public ::testing::Test {
 protected:
  ScopedEnv model_{"OPENAI_MODEL", std::nullopt};
  ScopedEnv cache_{"QUARN_OPENAI_PROMPT_CACHE", std::nullopt};
  ScopedEnv mode_{"QUARN_OPENAI_PROMPT_CACHE_MODE", std::nullopt};
  ScopedEnv metadata_{"QUARN_OPENAI_METADATA", std::nullopt};
  Options local_{.BaseURL = "http://127.0.0.1:9/v1"};

  // Builds with local_ unless other options are passed. A failed build is recorded as a test
  // failure and gives back an empty object, so the caller's own checks still run. The error is
  // read only in that case, since a successful result holds none.
  jsonvalue::Object body(const provider::Request& r, bool stream = true, const Options* o = nullptr) {
    auto built = buildResponsesPayload(o ? *o : local_, stream, r);
    EXPECT_TRUE(built.has_value()) << built.error().message();
    return built ? built->Body : jsonvalue::Object();
  }
  // The smallest request the tests start from: a model and one user message. It is returned by
  // value, so each test can change its own.
  static provider::Request basic() {
    provider::Request r;
    r.Model = "gpt-4o";
    r.Messages = {{.Role = "user", .Content = jsonvalue::Value("hi")}};
    return r;
  }
  // Narrows a comparison to the conversation items, so other members of the body cannot affect it.
  static std::string input(const jsonvalue::Object& b) { return Json(b.Get("input")); }
};

TEST_F(ResponsesPayloadTest, ABasicStreamingBody) {
  provider::Request r = basic();
  r.System = " Be brief. ";
  r.SystemBlocks = {{.Text = "rules", .Kind = "static"}};
  // The system text comes before its blocks in "instructions", trimmed and joined by an empty
  // line. The members print in sorted order, which the expected text relies on.
  EXPECT_EQ(Json(body(r)),
            R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"}],)"
            R"("instructions":"Be brief.\n\nrules","model":"gpt-4o","store":false,"stream":true})");
  // Without streaming the member is left out, not sent as false.
  EXPECT_FALSE(body(r, false).Has("stream"));
  // A model of blanks counts as missing, and with none configured the build fails.
  r.Model = " ";
  auto missing = buildResponsesPayload(local_, true, r);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "provider: model is required");
  // A configured model wins over the request's.
  Options configured = local_;
  configured.Model = "large";
  EXPECT_EQ(jsonvalue::StringValue(body(basic(), true, &configured).Get("model")), "o3");
}

TEST_F(ResponsesPayloadTest, MaxTokensReasoningAndTextFormat) {
  provider::Request r = basic();
  // Small limits are raised to 16, so 5 becomes 16, while 0 means no limit and leaves the member
  // out.
  r.MaxTokens = 5;
  EXPECT_EQ(Json(body(r).Get("max_output_tokens")), "16");
  r.MaxTokens = 0;
  EXPECT_FALSE(body(r).Has("max_output_tokens"));

  // A known effort asks for reasoning with a summary, and "minimal" asks for none. Enabled
  // thinking without an effort asks for the summary alone, and disabled thinking overrides even
  // "high".
  struct Case {
    std::string effort;
    std::optional<provider::ThinkingConfig> thinking;
    std::string reasoning;  // "" for none
  } cases[] = {
      {" Medium ", std::nullopt, R"({"effort":"medium","summary":"auto"})"},
      {"minimal", std::nullopt, ""},
      {"", provider::ThinkingConfig{.Type = "enabled"}, R"({"summary":"auto"})"},
      {"high", provider::ThinkingConfig{.Type = " Disabled "}, ""},
      // The larger words ask for the most the service knows.
      {"XHIGH", std::nullopt, R"({"effort":"high","summary":"auto"})"},
      {"max", std::nullopt, R"({"effort":"high","summary":"auto"})"},
  };
  for (const Case& c : cases) {
    r.Effort = c.effort;
    r.Thinking = c.thinking;
    const jsonvalue::Object b = body(r);
    // "include" asks for the encrypted reasoning, so it must appear and vanish together with
    // "reasoning".
    if (c.reasoning.empty()) {
      EXPECT_FALSE(b.Has("reasoning")) << c.effort;
      EXPECT_FALSE(b.Has("include")) << c.effort;
    } else {
      EXPECT_EQ(Json(b.Get("reasoning")), c.reasoning) << c.effort;
      EXPECT_EQ(Json(b.Get("include")), R"(["reasoning.encrypted_content"])");
    }
  }
  // The request is shared by the whole test, so the last row's effort and thinking are cleared
  // before the format is checked.
  r.Effort.clear();
  r.Thinking.reset();
  r.OutputFormat = provider::OutputFormat{.Schema = Obj(R"({"type":"object","properties":{"a":{"type":"string"}}})")};
  EXPECT_EQ(Json(body(r).Get("text")),
            R"({"format":{"name":"quarn_output","schema":{"properties":{"a":{"type":"string"}},"type":"object"},)"
            R"("strict":true,"type":"json_schema"}})");
  // An empty schema counts as no output format, and the whole "text" member disappears.
  r.OutputFormat->Schema = jsonvalue::Object::New();
  EXPECT_FALSE(body(r).Has("text"));
}

TEST_F(ResponsesPayloadTest, ToolsAreFlatFunctions) {
  provider::Request r = basic();
  // The first tool gives its schema as an object, the second as raw text. The name is trimmed, a
  // null "properties" becomes an empty object, and a strict flag that is not set is written out as
  // false.
  r.Tools = {{.Name = " Read ", .Description = "Reads.", .InputSchema = Obj(R"({"type":"object","properties":null})"),
              .Strict = true},
             {.Name = "Raw", .InputJSONSchema = R"({"type":"object", "required":["z"], "properties":{"z":{}}})"}};
  auto built = buildResponsesPayload(local_, true, r);
  ASSERT_TRUE(built.has_value());
  // Marshalled to text because the order inside the raw schema is under test: "required" stays
  // ahead of "properties", where sorting would swap them.
  auto text = marshalOpenAIBody(built->Body, "openai responses request");
  ASSERT_TRUE(text.has_value());
  // The raw schema keeps its own member order.
  EXPECT_NE(text->find(R"("tools":[{"description":"Reads.","name":"Read","parameters":{"properties":{},"type":"object"},)"
                       R"("strict":true,"type":"function"},{"description":"","name":"Raw","parameters":)"
                       R"({"type":"object","required":["z"],"properties":{"z":{}}},"strict":false,"type":"function"}])"),
            std::string::npos)
      << *text;
  // A tool with a blank name is skipped, but the list itself remains and is empty.
  r.Tools = {{.Name = "  "}};
  EXPECT_EQ(Json(body(r).Get("tools")), "[]");
}

TEST_F(ResponsesPayloadTest, UserTurnsKeepTheirOrderAroundToolResults) {
  provider::Request r = basic();
  // Text met before a tool result has to be emitted as its own message first. The five user blocks
  // therefore become message A, the output of call_1, message B, and the outputs of call_2 and
  // call_3. Collecting the text into a single message would lose that order. The message with the
  // system role adds no item.
  r.Messages = {
      {.Role = "assistant", .Content = Parse(R"([{"type":"tool_use","id":"call_1|fc_1","name":"Read","input":{"a":1}},
                                                   {"type":"tool_use","id":"call_2","name":"Read","input":{}},
                                                   {"type":"tool_use","id":"call_3","name":"Read","input":{}}])")},
      {.Role = "user",
       .Content = Parse(R"([{"type":"text","text":"A"},
                            {"type":"tool_result","tool_use_id":"call_1|fc_1","content":"R","is_error":true},
                            {"type":"text","text":"B"},
                            {"type":"tool_result","tool_use_id":"call_2","content":""},
                            {"type":"tool_result","tool_use_id":"call_3","content":[
                              {"type":"image","source":{"type":"base64","media_type":"image/png","data":"aGk="}}]}])")},
      {.Role = "system", .Content = jsonvalue::Value("ignored")},
  };
  // "call_1|fc_1" splits into call id and item id; call_2 and call_3 have no second half, so their
  // item ids are hashed from the call id. Arguments travel as a JSON string, an empty result gets
  // a placeholder text, and an image becomes a data URL. The placeholder line needs the x
  // delimiter because its closing parenthesis and quote would end a plain raw string.
  EXPECT_EQ(input(body(r)),
            R"([{"arguments":"{\"a\":1}","call_id":"call_1","id":"fc_1","name":"Read","type":"function_call"},)"
            R"({"arguments":"{}","call_id":"call_2","id":"fc_)" + shortResponsesHash("call_2") +
                R"(","name":"Read","type":"function_call"},)"
                R"({"arguments":"{}","call_id":"call_3","id":"fc_)" + shortResponsesHash("call_3") +
                R"(","name":"Read","type":"function_call"},)"
                R"({"content":[{"text":"A","type":"input_text"}],"role":"user","type":"message"},)"
                R"({"call_id":"call_1","output":"R","type":"function_call_output"},)"
                R"({"content":[{"text":"B","type":"input_text"}],"role":"user","type":"message"},)"
                R"x({"call_id":"call_2","output":"(no tool output)","type":"function_call_output"},)x"
                R"({"call_id":"call_3","output":[{"image_url":"data:image/png;base64,aGk=","type":"input_image"}],)"
                R"("type":"function_call_output"}])");
}

TEST_F(ResponsesPayloadTest, AssistantTurnsReplayTheirSignatures) {
  // Written with sorted members and no spaces, so the same string can serve as the signature and
  // as part of the expected output.
  const std::string reasoning =
      R"({"encrypted_content":"gAAAA-opaque","id":"rs_1","summary":[{"text":"plan","type":"summary_text"}],"type":"reasoning"})";
  provider::Request r = basic();
  jsonvalue::List blocks = jsonvalue::List::New();
  // This signature is not a reasoning item, so the block is left out of the input.
  blocks.Append(Obj(R"({"type":"thinking","thinking":"plan","signature":"plain text"})"));
  jsonvalue::Object thinking = Obj(R"({"type":"thinking","thinking":"plan"})");
  // Set separately so that the JSON inside the signature needs no second layer of escaping.
  thinking.Set("signature", reasoning);
  blocks.Append(thinking);
  // The signature has the right type, but its encrypted content is blank, so this block is dropped
  // too.
  blocks.Append(Obj(R"({"type":"redacted_thinking","signature":"{\"type\":\"reasoning\",\"encrypted_content\":\" \"}"})"));
  blocks.Append(Obj(R"({"type":"text","text":"A"})"));
  // A text block with a replay signature becomes a message of its own, since id, status and phase
  // belong to that one message. A before it and C after it therefore land in separate messages.
  blocks.Append(Obj(
      R"({"type":"text","text":"B","signature":"{\"v\":1,\"type\":\"message\",\"id\":\"msg_1\",\"status\":\"completed\",\"phase\":\"commentary\"}"})"));
  blocks.Append(Obj(R"({"type":"text","text":"C"})"));
  // An image in an assistant turn is skipped without ending the current message, which is why C
  // and D share one.
  blocks.Append(Obj(R"({"type":"image"})"));
  blocks.Append(Obj(R"({"type":"text","text":"D"})"));
  r.Messages = {{.Role = "user", .Content = jsonvalue::Value("go")}, {.Role = "assistant", .Content = blocks}};
  EXPECT_EQ(input(body(r)),
            R"([{"content":[{"text":"go","type":"input_text"}],"role":"user","type":"message"},)" + reasoning +
                R"(,{"content":[{"text":"A","type":"output_text"}],"role":"assistant","type":"message"},)"
                R"({"content":[{"text":"B","type":"output_text"}],"id":"msg_1","phase":"commentary","role":"assistant",)"
                R"("status":"completed","type":"message"},)"
                R"({"content":[{"text":"C","type":"output_text"},{"text":"D","type":"output_text"}],"role":"assistant",)"
                R"("type":"message"}])");
  // Assistant text of blanks alone produces no item at all.
  r.Messages = {{.Role = "assistant", .Content = jsonvalue::Value("  ")}};
  EXPECT_EQ(input(body(r)), "[]");
}

TEST_F(ResponsesPayloadTest, TheDeveloperCacheItemReplacesTheInstructions) {
  provider::Request r = basic();
  r.System = "sys";
  r.SystemBlocks = {{.Text = "stable", .Kind = "static"}, {.Text = "now", .Kind = "dynamic"}};
  r.PromptCache = provider::PromptCacheConfig{.Key = "k"};
  Options cached = local_;
  // The loopback host is not first party, so the cache has to be switched on explicitly. The mode
  // is what moves the system prompt into a developer item.
  cached.Env = {{"QUARN_OPENAI_PROMPT_CACHE", "on"}, {"QUARN_OPENAI_PROMPT_CACHE_MODE", "implicit"}};
  const jsonvalue::Object b = body(r, true, &cached);
  // The prompt must not be sent twice: once it is in the developer item, "instructions" has to be
  // absent.
  EXPECT_FALSE(b.Has("instructions"));
  const jsonvalue::List items = b.Get("input").AsList();
  // The developer item comes first and the user message second, which keeps the stable text at the
  // start of the input.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(jsonvalue::StringValue(items[0].AsObject().Get("role")), "developer");
  EXPECT_EQ(Json(b.Get("prompt_cache_options")), R"({"mode":"implicit"})");
  EXPECT_EQ(jsonvalue::StringValue(b.Get("prompt_cache_key")), "quarn:" + shortResponsesHash("k"));
  // Without a mode the system prompt stays in "instructions".
  cached.Env.erase("QUARN_OPENAI_PROMPT_CACHE_MODE");
  // All blocks are joined here, the dynamic one included, in their given order.
  EXPECT_EQ(jsonvalue::StringValue(body(r, true, &cached).Get("instructions")), "sys\n\nstable\n\nnow");
  // A request that must not write the cache gets neither.
  cached.Env["QUARN_OPENAI_PROMPT_CACHE_MODE"] = "explicit";
  // SkipWrite outranks both the switch and the mode, and the system prompt falls back to
  // "instructions" so that it is not lost.
  r.PromptCache->SkipWrite = true;
  const jsonvalue::Object skipped = body(r, true, &cached);
  EXPECT_TRUE(skipped.Has("instructions"));
  EXPECT_FALSE(skipped.Has("prompt_cache_key"));
  EXPECT_FALSE(skipped.Has("prompt_cache_options"));
}

TEST_F(ResponsesPayloadTest, MetadataFollowsItsSwitch) {
  provider::Request r = basic();
  r.Metadata = Obj(R"({"user_id":"u1"})");
  // The metadata is dropped silently for a host that is not first party, until the switch in the
  // session map allows it.
  EXPECT_FALSE(body(r).Has("metadata"));
  Options on = local_;
  on.Env = {{"QUARN_OPENAI_METADATA", "1"}};
  EXPECT_EQ(Json(body(r, true, &on).Get("metadata")), R"({"user_id":"u1"})");
}

TEST(ResponsesEndpointTest, EveryRow) {
  // On ordinary hosts a known operation suffix is replaced and a bare host gains /v1. On Azure the
  // root, "/openai" and a project path are extended to "/openai/v1/responses", while another path
  // such as "/custom" gains only "/responses". Suffixes are matched without regard to case, yet
  // the given spelling is kept, as in "/OpenAI/V1/responses".
  struct Case {
    std::string base;
    std::string want;  // "" when it fails
  } cases[] = {
      {"", "https://api.openai.com/v1/responses"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1/responses"},
      {"http://127.0.0.1:8080/v1/chat/completions", "http://127.0.0.1:8080/v1/responses"},
      {"http://127.0.0.1:8080/v1/responses/", "http://127.0.0.1:8080/v1/responses"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/responses"},
      {"http://gw.example/v1?api-version=1", "http://gw.example/v1/responses?api-version=1"},
      {"https://res.openai.azure.com", "https://res.openai.azure.com/openai/v1/responses"},
      {"https://res.openai.azure.com/openai", "https://res.openai.azure.com/openai/v1/responses"},
      {"https://res.openai.azure.com/openai/v1/", "https://res.openai.azure.com/openai/v1/responses"},
      {"https://RES.OpenAI.Azure.com:443/OpenAI/V1", "https://RES.OpenAI.Azure.com:443/OpenAI/V1/responses"},
      {"https://res.openai.azure.com/openai/v1/Responses", "https://res.openai.azure.com/openai/v1/Responses"},
      {"https://res.cognitiveservices.azure.com/custom", "https://res.cognitiveservices.azure.com/custom/responses"},
      {"https://res.services.ai.azure.com/api/projects/p",
       "https://res.services.ai.azure.com/api/projects/p/openai/v1/responses"},
      {"https://res.openai.azure.com/openai/deployments/x", ""},
      {"https://res.openai.azure.com/openai/images/generations", ""},
      {"https://res.openai.azure.com/openai/v1/chat/completions", ""},
  };
  for (const Case& c : cases) {
    auto got = responsesEndpoint(c.base);
    // An empty expectation marks the Azure operation URLs that are refused. The full message is
    // compared because it tells the user which base forms do work.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.base;
      EXPECT_EQ(got.error().message(),
                "provider: Azure Responses base URL cannot use /deployments, /images/generations, or "
                "/chat/completions operation URLs; use the Azure resource root, /openai, or /openai/v1");
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.base;
    }
  }
  // This parse failure carries the same prefix as the one from chatCompletionsEndpoint.
  auto bad = responsesEndpoint("http://[::1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("provider: invalid openai base url: ")) << bad.error().message();
}

TEST(ResponsesEndpointTest, AzureHostsAreInjectable) {
  // Listing the loopback address as an Azure host applies the Azure path rules to it: the bare
  // root gains "/openai/v1/responses" where it would otherwise gain "/v1/responses".
  const std::string_view loopback[] = {"127.0.0.1"};
  auto got = responsesEndpoint("http://127.0.0.1:9", loopback, "127.0.0.1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "http://127.0.0.1:9/openai/v1/responses");
  // The refusal of deployment paths applies to listed hosts too, and does not depend on the third
  // argument.
  EXPECT_FALSE(responsesEndpoint("http://127.0.0.1:9/openai/deployments/d/x", loopback).has_value());
}

}  // namespace
}  // namespace quarn::openai
