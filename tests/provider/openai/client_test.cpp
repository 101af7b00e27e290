// The options, endpoint, model, prompt, effort, host and capability rules
// of the OpenAI client, and the compatibility switches of Chat Completions.

#include "provider/openai/client.h"

#include <gtest/gtest.h>

#include "provider/openai/compat.h"
#include "provider/openai/internal.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::openai {
namespace {

using quarn::testing::ScopedEnv;

// An empty base falls back to the public API. A bare host gains "/v1/chat/completions", a path
// ending in /v1 gains just "/chat/completions", and one that already names the operation loses its
// trailing slash. The Azure deployment path gets no /v1, and its query must stay behind the
// extended path.
TEST(ChatCompletionsEndpointTest, PathsAndQueries) {
  struct Case {
    std::string base;
    std::string want;
  } cases[] = {
      {"", "https://api.openai.com/v1/chat/completions"},
      {"  http://127.0.0.1:8080  ", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://h/v1//", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions/", "http://h/v1/chat/completions"},
      {"https://x.openai.azure.com/openai/deployments/d?api-version=2024-06-01",
       "https://x.openai.azure.com/openai/deployments/d/chat/completions?api-version=2024-06-01"},
  };
  for (const Case& c : cases) {
    auto got = chatCompletionsEndpoint(c.base);
    ASSERT_TRUE(got.has_value()) << c.base;
    EXPECT_EQ(*got, c.want) << c.base;
  }
  // The IPv6 bracket is left open, so the base cannot be parsed. Only the prefix of the message is
  // compared, which leaves the detail after it free to change.
  auto bad = chatCompletionsEndpoint("http://[::1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("provider: invalid openai base url: ")) << bad.error().message();
}

// The first argument is the configured model and the second the one from the request. A configured
// "zadivo-grando-4-6[1m]" passes through with its marker, while the same marker on a request's
// model is dropped before the alias is looked up.
TEST(ResolveModelTest, ConfiguredWinsAndTheMarkerLeavesOnlyTheRequest) {
  // Cleared so that a value in the caller's environment cannot redirect "large" away from "o3".
  ScopedEnv large("QUARN_DEFAULT_LARGE_MODEL", std::nullopt);
  const env::Map none;
  EXPECT_EQ(resolveModel("large", "gpt-4.1", none), "o3");
  EXPECT_EQ(resolveModel("", "zadivo-mezzo-4-6[1m]", none), "gpt-4o");
  EXPECT_EQ(resolveModel("", " qwen3-coder ", none), "qwen3-coder");
  EXPECT_EQ(resolveModel("zadivo-grando-4-6[1m]", "x", none), "zadivo-grando-4-6[1m]");
  EXPECT_EQ(resolveModel("", "small", none), "gpt-4o-mini");
  // The same alias that gave "o3" above now follows the variable in the session map.
  EXPECT_EQ(resolveModel("", "large", {{"QUARN_DEFAULT_LARGE_MODEL", "glm-4.6"}}), "glm-4.6");
  EXPECT_EQ(resolveModel(" ", "  ", none), "");
  // The alias lookup respects case: the capital Z keeps this name from being mapped.
  EXPECT_EQ(mapOpenAIModelAlias("Zadivo-mezzo-4-6"), "Zadivo-mezzo-4-6");
}

TEST(SystemPromptAndEffortTest, Flattened) {
  std::vector<provider::SystemBlock> blocks = {{"  first  ", "prefix", true}, {"   ", "static", false},
                                               {"third", "dynamic", false}};
  // Pieces are trimmed, blank ones dropped and the rest joined by an empty line, whatever the kind
  // of the block. Four pieces go in here and three come out, so the blank one leaves no doubled
  // separator.
  EXPECT_EQ(openAISystemPrompt(" system ", blocks), "system\n\nfirst\n\nthird");
  EXPECT_EQ(openAISystemPrompt("", {}), "");
  // Words above "high" are lowered to it, and a word outside the known set, such as "minimal",
  // gives the same empty result as no effort.
  EXPECT_EQ(openAINormalizedEffort("XHIGH"), "high");
  EXPECT_EQ(openAINormalizedEffort("max"), "high");
  EXPECT_EQ(openAINormalizedEffort(" Medium "), "medium");
  EXPECT_EQ(openAINormalizedEffort("minimal"), "");
  EXPECT_EQ(openAINormalizedEffort(""), "");
}

TEST(HostClassificationTest, FirstPartyAndAzure) {
  EXPECT_TRUE(isFirstPartyOpenAIBaseURL(""));
  EXPECT_TRUE(isFirstPartyOpenAIBaseURL("https://API.OpenAI.com:443/v1"));
  // Without a scheme the text is not recognised as naming the host, even though it spells it
  // exactly.
  EXPECT_FALSE(isFirstPartyOpenAIBaseURL("api.openai.com"));
  EXPECT_FALSE(isFirstPartyOpenAIBaseURL("http://127.0.0.1:9/v1"));
  // The second argument names a further host to count as first party, which lets a loopback server
  // stand in for the public one.
  EXPECT_TRUE(isFirstPartyOpenAIBaseURL("http://127.0.0.1:9/v1", "127.0.0.1"));
  EXPECT_TRUE(isAzureOpenAIBaseURL("https://Res.OpenAI.Azure.com:8443/openai"));
  EXPECT_TRUE(isAzureOpenAIBaseURL("https://r.services.ai.azure.com"));
  // The Azure suffix has to end the host name; finding it in the middle is not enough.
  EXPECT_FALSE(isAzureOpenAIBaseURL("https://r.openai.azure.com.example.org"));
  EXPECT_FALSE(isAzureOpenAIBaseURL(""));
  EXPECT_TRUE(isAzureOpenAIHost(" X.COGNITIVESERVICES.AZURE.COM "));
}

TEST(ClientCapabilityTest, VariablesOrHost) {
  // With all three variables unset, the host alone decides: everything is on for the default
  // endpoint and off for a loopback one.
  ScopedEnv user("QUARN_MULTIMODAL_USER_CONTENT", std::nullopt);
  ScopedEnv tool("QUARN_MULTIMODAL_TOOL_RESULT", std::nullopt);
  ScopedEnv remote("QUARN_REMOTE_IMAGE_URL", std::nullopt);
  const provider::MultimodalTransportCapabilities all{true, true, true};
  EXPECT_EQ(Client({}).MultimodalTransportCapabilities(), all);
  EXPECT_EQ(Client({.BaseURL = "http://127.0.0.1:1/v1"}).MultimodalTransportCapabilities(),
            provider::MultimodalTransportCapabilities{});
  {
    // A variable that is set but empty differs from an unset one: it switches its capability off
    // even on the first-party host.
    ScopedEnv empty("QUARN_REMOTE_IMAGE_URL", "");
    const provider::MultimodalTransportCapabilities want{true, true, false};
    EXPECT_EQ(Client({}).MultimodalTransportCapabilities(), want);
  }
  // One word in the session map, matched without regard to case or blanks, turns on its own
  // capability. The other two still follow the host and stay off.
  Client local({.BaseURL = "http://127.0.0.1:1/v1", .Env = {{"QUARN_MULTIMODAL_TOOL_RESULT", " Yes "}}});
  const provider::MultimodalTransportCapabilities want{false, true, false};
  EXPECT_EQ(local.MultimodalTransportCapabilities(), want);
  EXPECT_EQ(local.ToolDiscoveryTransport(), "schema_promotion");
}

// The request is empty as well, with no model, yet the missing handler is what gets reported under
// both protocols. No server is needed for this test.
TEST(ClientStreamTest, HandlerRequiredWhateverTheProtocol) {
  for (Protocol protocol : {Protocol::kChatCompletions, Protocol::kResponses}) {
    Client client({.Protocol = protocol});
    auto got = client.Stream(platform::Context::Background(), {}, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "provider: stream handler is required");
  }
}

TEST(CompatibleSwitchesTest, BoolEnvWordsAndSources) {
  // The process says "on", so a result of false below can only have come from the session map.
  ScopedEnv process("QUARN_OPENAI_TOOL_STREAM", "on");
  EXPECT_EQ(openAICompatibleBoolEnv({}, {kEnvToolStream}), (CompatBool{true, true}));
  EXPECT_EQ(openAICompatibleBoolEnv({{"QUARN_OPENAI_TOOL_STREAM", "Disabled"}}, {kEnvToolStream}),
            (CompatBool{false, true}));
  // A blank session value lets the process environment decide.
  EXPECT_EQ(openAICompatibleBoolEnv({{"QUARN_OPENAI_TOOL_STREAM", " "}}, {kEnvToolStream}), (CompatBool{true, true}));
  EXPECT_EQ(openAICompatibleBoolEnv({{"QUARN_OPENAI_TOOL_STREAM", "enabled"}}, {kEnvToolStream}),
            (CompatBool{true, true}));
  // Names are tried in order and an unknown word is passed over: "maybe" under A decides nothing,
  // then "0" under B gives false.
  EXPECT_EQ(openAICompatibleBoolEnv({{"A", "maybe"}, {"B", "0"}}, {"A", "B"}), (CompatBool{false, true}));
  EXPECT_EQ(openAICompatibleBoolEnv({}, {"QUARN_TEST_UNSET_SWITCH"}), CompatBool{});
}

TEST(CompatibleSwitchesTest, ModelFamiliesAndHosts) {
  ScopedEnv effort("QUARN_OPENAI_REASONING_EFFORT", std::nullopt);
  ScopedEnv streamOptions("QUARN_OPENAI_STREAM_OPTIONS", std::nullopt);
  const std::string local = "http://127.0.0.1:1/v1";
  // Model family words outrank the "gpt" prefix, as "gpt-qwen" shows. An unknown name such as
  // "llama-3" is accepted only with the OpenAI URL written out; an empty base does not help it
  // here.
  struct Case {
    std::string model;
    std::string base;
    bool want;
  } cases[] = {
      {"gpt-4o", local, true},        {"o3-mini", local, true},         {"GLM-4.6", local, false},
      {"gpt-qwen", local, false},     {"moonshot-kimi", local, false},  {"deepseek-chat", "", false},
      {"doubao-pro", local, false},   {"llama-3", local, false},        {"llama-3", "", false},
      {"llama-3", "https://api.openai.com/v1", true}, {"gemma-3", local, false},
  };
  for (const Case& c : cases) {
    // Both switches share one table because they follow the same model and host rules when their
    // variables are unset.
    EXPECT_EQ(openAICompatibleSupportsReasoningEffort(c.model, c.base, {}), c.want) << c.model << " " << c.base;
    EXPECT_EQ(openAICompatibleSupportsStreamOptions(c.model, c.base, {}), c.want) << c.model << " " << c.base;
  }
  // "enabled" is no word of these two switches.
  EXPECT_FALSE(openAICompatibleSupportsStreamOptions("llama", local, {{"QUARN_OPENAI_STREAM_OPTIONS", "enabled"}}));
  // The variable overrides the model's name in both directions: "1" enables it for a GLM model,
  // and "off" below disables it for a GPT model.
  EXPECT_TRUE(openAICompatibleSupportsStreamOptions("glm-4", local, {{"QUARN_OPENAI_STREAM_OPTIONS", "1"}}));
  EXPECT_FALSE(openAICompatibleSupportsReasoningEffort("gpt-4o", local, {{"QUARN_OPENAI_REASONING_EFFORT", "off"}}));
  ScopedEnv metadata("QUARN_OPENAI_METADATA", std::nullopt);
  // Metadata depends on the host and takes no model. Its switch does accept "enabled", unlike the
  // two above.
  EXPECT_TRUE(openAICompatibleSupportsMetadata("", {}));
  EXPECT_FALSE(openAICompatibleSupportsMetadata(local, {}));
  EXPECT_TRUE(openAICompatibleSupportsMetadata(local, {{"QUARN_OPENAI_METADATA", "enabled"}}));
}

TEST(CompatibleSwitchesTest, ThinkingOverride) {
  ScopedEnv a("QUARN_OPENAI_DISABLE_THINKING", std::nullopt);
  ScopedEnv b("QUARN_DISABLE_THINKING", std::nullopt);
  // Padded and capitalised on purpose, since the type is trimmed and lowercased before it is
  // compared.
  const std::optional<provider::ThinkingConfig> disabled = provider::ThinkingConfig{.Type = " Disabled "};
  const std::string zai = "https://api.z.ai/api/paas/v4";
  const std::string local = "http://127.0.0.1:1/v1";
  // The body member depends on model and host together. GLM on the Z.AI host takes the "thinking"
  // object, while GLM, Qwen and Gemma on another host take the template argument. Qwen on the Z.AI
  // host and DeepSeek get nothing. A variable set to "false" wins over a request that disables
  // thinking, and with neither set there is no override.
  struct Case {
    std::string model;
    std::string base;
    std::optional<provider::ThinkingConfig> thinking;
    env::Map env;
    std::string want;
  } cases[] = {
      {"GLM-4.6", zai, std::nullopt, {{"QUARN_DISABLE_THINKING", "1"}}, R"({"thinking":{"type":"disabled"}})"},
      {"glm-4.6", local, disabled, {}, R"({"chat_template_kwargs":{"enable_thinking":false}})"},
      {"qwen3-32b", zai, disabled, {}, "null"},
      {"Qwen3-32B", local, disabled, {}, R"({"chat_template_kwargs":{"enable_thinking":false}})"},
      {"gemma-3", local, disabled, {}, R"({"chat_template_kwargs":{"enable_thinking":false}})"},
      {"deepseek-r1", local, disabled, {}, "null"},
      {"glm-4.6", local, disabled, {{"QUARN_OPENAI_DISABLE_THINKING", "false"}}, "null"},
      {"glm-4.6", local, std::nullopt, {}, "null"},
      {" ", local, disabled, {}, "null"},
  };
  for (const Case& c : cases) {
    // Wrapping the result in a Value makes a missing override print as "null", so one string
    // comparison covers both outcomes.
    EXPECT_EQ(quarn::testing::Json(jsonvalue::Value(openAICompatibleThinkingOverride(c.model, c.base, c.thinking, c.env))),
              c.want)
        << c.model << " " << c.base;
  }
  EXPECT_EQ(openAIThinkingDebugValue(quarn::testing::Obj(R"({"model":"m"})")), "none");
  EXPECT_EQ(openAIThinkingDebugValue(quarn::testing::Obj(R"({"chat_template_kwargs":{"enable_thinking":false}})")),
            "chat_template_kwargs.enable_thinking=false");
  EXPECT_EQ(openAIThinkingDebugValue(quarn::testing::Obj(R"({"thinking":{"type":" disabled "}})")),
            "thinking.disabled");
  // An unfamiliar template argument is reported by its container's name alone, without a value.
  EXPECT_EQ(openAIThinkingDebugValue(quarn::testing::Obj(R"({"chat_template_kwargs":{"x":1}})")),
            "chat_template_kwargs");
}

}  // namespace
}  // namespace quarn::openai
