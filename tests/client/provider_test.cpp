/*
 * Checks how environment maps and options choose and configure a model provider. A provider object
 * is picked first, and applyProvider then builds the client or returns an error, so a bad setting
 * surfaces at build time. ProviderClientRef stands in front of a client that can be swapped while
 * a call is running, which is tested with two fake servers and a stalled stream. The remaining
 * cases cover model defaults and the separate client for images, which starts from its own set of
 * variables.
 */
#include "client/provider.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/client_env.h"
#include "client/normalize.h"
#include "provider/diredizar/options.h"
#include "provider/openai/client.h"
#include "support/fake_diredizar.h"

namespace quarn::client {
namespace {

using namespace std::chrono_literals;

// The map is taken by value so that a case can pass a literal and have it moved into the call.
platform::Result<std::shared_ptr<provider::Client>> build(const Provider& p, env::Map env = {}) {
  return p.applyProvider({std::move(env), {}});
}

TEST(ProviderSelectionTest, ModesChooseTheProvider) {
  CleanClientEnv clean;
  // Modes are matched without case and have aliases. QUARN_API_PROVIDER comes first, and a blank
  // value there gives way to QUARN_MODEL_PROVIDER.
  struct Case {
    env::Map env;
    std::string want;  // "diredizar", "chat_completions", "responses" or an error
  } cases[] = {
      {{}, "diredizar"},
      {{{"QUARN_API_PROVIDER", "Diredizar-Compatible"}}, "diredizar"},
      {{{"QUARN_API_PROVIDER", "OpenAI-Compatible"}}, "chat_completions"},
      {{{"QUARN_API_PROVIDER", "chat_completions"}}, "chat_completions"},
      {{{"QUARN_API_PROVIDER", "OPENAI_RESPONSES"}}, "responses"},
      {{{"QUARN_API_PROVIDER", " "}, {"QUARN_MODEL_PROVIDER", "responses"}}, "responses"},
      {{{"QUARN_API_PROVIDER", "diredizar"}, {"QUARN_MODEL_PROVIDER", "openai"}}, "diredizar"},
      {{{"QUARN_API_PROVIDER", "bogus"}}, R"(client: provider mode "bogus" is not implemented)"},
  };
  for (const Case& c : cases) {
    // defaultProvider returns an object even for "bogus". The unknown mode becomes an error only
    // when the client is built, so the result can be dereferenced here.
    auto client = build(*defaultProvider(c.env), c.env);
    if (!client) {
      EXPECT_EQ(client.error().message(), c.want);
      continue;
    }
    // The client's concrete type tells which provider was chosen, and for OpenAI the protocol
    // separates the two remaining outcomes.
    if (auto* openAI = dynamic_cast<openai::Client*>(client->get())) {
      EXPECT_EQ(openai::ProtocolName(openAI->options().Protocol), c.want);
    } else {
      EXPECT_NE(dynamic_cast<diredizar::Client*>(client->get()), nullptr);
      EXPECT_EQ("diredizar", c.want);
    }
  }
  // The process environment counts when the map has no mode.
  testing::ScopedEnv process("QUARN_MODEL_PROVIDER", "openai");
  auto client = build(*defaultProvider({}));
  ASSERT_TRUE(client.has_value());
  EXPECT_NE(dynamic_cast<openai::Client*>(client->get()), nullptr);
  // A provider that cannot be built names no model, even though the map holds one.
  EXPECT_TRUE(defaultProvider({{"QUARN_API_PROVIDER", "bogus"}})->runtimeModel({{"QUARN_MODEL", "m"}}).empty());
}

TEST(ProviderSelectionTest, ToolDiscoveryTransportByBaseURL) {
  CleanClientEnv clean;
  // With nothing configured the URL decides: no URL or the Diredizar host gives native references,
  // whatever the port and letter case, while another host or an unparsable URL gives schema
  // promotion. A configured value or the variable overrides that. Disabling betas overrides a
  // valid configured value, but an unknown one is still an error.
  struct Case {
    std::string configured;
    env::Map env;
    std::string baseURL, want;
  } cases[] = {
      {"", {}, "", "native_references"},
      {"", {}, "https://API.diredizar.com:8443/v1", "native_references"},
      {"", {}, "http://127.0.0.1:9", "schema_promotion"},
      {"", {}, "http://[::1", "schema_promotion"},
      {" native_references ", {}, "http://127.0.0.1:9", "native_references"},
      {"", {{"QUARN_TOOL_DISCOVERY_TRANSPORT", "native_references"}}, "http://x", "native_references"},
      {"native_references", {{"QUARN_DISABLE_EXPERIMENTAL_BETAS", "1"}}, "", "schema_promotion"},
      {"wrong", {{"QUARN_DISABLE_EXPERIMENTAL_BETAS", "1"}}, "",
       R"(client: configure Diredizar provider capability: provider: unsupported tool discovery transport "wrong")"},
  };
  for (const Case& c : cases) {
    auto got = resolveDiredizarToolDiscoveryTransport(c.configured, c.env, c.baseURL);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.baseURL;
  }
  auto failed = build(*DiredizarProvider({.Capabilities = {"bogus"}}));
  ASSERT_FALSE(failed.has_value());
  // Finding the text at position 0 checks the prefix only, which leaves the wording of the inner
  // error open.
  EXPECT_EQ(failed.error().message().rfind("client: configure Diredizar provider capability: ", 0), 0u);
}

TEST(ProviderSelectionTest, HeadersFromTheEnvironment) {
  CleanClientEnv clean;
  // Only string values become headers, so the number under "a" is dropped. The token is trimmed
  // before "Bearer " is put in front, and "yes" is sent as "true".
  env::Map env{{"DIREDIZAR_CUSTOM_HEADERS", R"({"a": 1, "b": "x"})"},
               {"QUARN_ADDITIONAL_PROTECTION", "yes"},
               {"DIREDIZAR_AUTH_TOKEN", " tok "}};
  HeaderMap got = diredizarProviderHeaders(env, {{"c", "y"}});
  EXPECT_EQ(got, (HeaderMap{{"Authorization", "Bearer tok"},
                            {"b", "x"},
                            {"c", "y"},
                            {"x-diredizar-additional-protection", "true"}}));
  // An explicit Authorization header takes precedence over the one built from the token.
  EXPECT_EQ(diredizarProviderHeaders(env, {{"Authorization", "Basic k"}}).at("Authorization"), "Basic k");
  // The variable must hold a JSON object. An array and plain text both yield no headers instead of
  // an empty set.
  EXPECT_FALSE(providerCustomHeaders({{"H", "[1]"}}, "H").has_value());
  EXPECT_FALSE(providerCustomHeaders({{"H", "not json"}}, "H").has_value());

  // The version from the options beats the variable, while the unset URL and key are filled from
  // the map. The gateway is not the Diredizar host, so the transport ends as schema promotion.
  auto built = build(*DiredizarProvider({.Version = "v9"}), {{"DIREDIZAR_BASE_URL", "https://gw"},
                                                             {"DIREDIZAR_API_KEY", "k"},
                                                             {"DIREDIZAR_VERSION", "v1"}});
  // This reference points into the client owned by built, which has to stay alive while the
  // options are read.
  const auto& options = dynamic_cast<diredizar::Client&>(**built).options();
  EXPECT_EQ(options.BaseURL, "https://gw");
  EXPECT_EQ(options.APIKey, "k");
  EXPECT_EQ(options.Version, "v9");
  EXPECT_EQ(options.ToolDiscoveryTransport, "schema_promotion");
}

TEST(ProviderSelectionTest, OpenAIClientOptionsFromTheEnvironment) {
  CleanClientEnv clean;
  // The null header is skipped and the protocol name is read without case. Headers given in the
  // options are added to those from the variable.
  env::Map env{{"OPENAI_API_BASE", "https://base"}, {"OPENAI_ORGANIZATION", "org"},
               {"OPENAI_PROJECT", "proj"},          {"OPENAI_CUSTOM_HEADERS", R"({"h": "v", "n": null})"},
               {"QUARN_OPENAI_PROTOCOL", "Responses"}};
  auto built = build(*OpenAIProvider({.Headers = {{"o", "1"}}}), env);
  ASSERT_TRUE(built.has_value());
  const auto& o = dynamic_cast<openai::Client&>(**built).options();
  EXPECT_EQ(o.BaseURL, "https://base");
  EXPECT_EQ(o.OrgID, "org");
  EXPECT_EQ(o.ProjectID, "proj");
  EXPECT_EQ(openai::ProtocolName(o.Protocol), "responses");
  EXPECT_EQ(o.Headers, (std::map<std::string, std::string>{{"h", "v"}, {"o", "1"}}));
  // With both URL variables set, OPENAI_BASE_URL is preferred to OPENAI_API_BASE.
  env["OPENAI_BASE_URL"] = "https://first";
  EXPECT_EQ(dynamic_cast<openai::Client&>(**build(*OpenAIProvider({}), env)).options().BaseURL, "https://first");
  auto bad = build(*OpenAIProvider({.Protocol = "soap"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            R"(client: configure OpenAI provider protocol: provider: unsupported OpenAI protocol "soap")");
}

TEST(ProviderSelectionTest, ModelDefaultsAndPlanSelection) {
  CleanClientEnv clean;
  Options o;
  o.Model = "x";
  o.Provider = OpenAIProvider({.Model = "y"});
  // A model set on the provider replaces Options.Model even with both flags false.
  applyProviderModelDefaults(o, false, false);
  EXPECT_EQ(o.Model, "y");

  Options d;
  d.Model = "x";
  d.Env = {{"DIREDIZAR_MODEL", "y"}, {"QUARN_FALLBACK_MODEL", "Small"}};
  // A model from the environment does not replace one already set unless the second argument is
  // true, as the later call shows. The empty fallback is filled, with the alias "Small" expanded
  // to a full model name.
  applyProviderModelDefaults(d, false, false);
  EXPECT_EQ(d.Model, "x");
  EXPECT_EQ(d.FallbackModel, "zadivo-brevo-4-5-20251001");
  applyProviderModelDefaults(d, true, false);
  EXPECT_EQ(d.Model, "y");

  env::Map env{{"QUARN_PLAN_MODEL", "large[1m]"}, {"QUARN_DEFAULT_MEDIUM_MODEL", "mid"}};
  // "LargePlan" is matched trimmed and without case. It pairs the configured medium model with the
  // large one for planning and passes over QUARN_PLAN_MODEL. The plain "medium" below does use
  // that variable and keeps its [1m] suffix.
  ModelSelection plan = resolveRuntimeModelSelection(" LargePlan ", env);
  EXPECT_EQ(plan.Model, "mid");
  EXPECT_EQ(plan.PlanModel, "zadivo-grando-4-6");
  ModelSelection other = resolveRuntimeModelSelection(" medium ", env);
  EXPECT_EQ(other.Model, "mid");
  EXPECT_EQ(other.PlanModel, "zadivo-grando-4-6[1m]");
}

TEST(ProviderClientRefTest, UnbuiltReferenceFails) {
  // Until replace() supplies a client, calls return an error and the capability queries give the
  // most limited answers.
  ProviderClientRef ref;
  auto streamed = ref.Stream(platform::Context::Background(), {}, [](const provider::StreamEvent&) {
    return platform::Result<void>{};
  });
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().message(), "client: provider is not configured");
  EXPECT_EQ(ref.Complete(platform::Context::Background(), {}).error().message(), "client: provider is not configured");
  EXPECT_EQ(ref.ToolDiscoveryTransport(), "schema_promotion");
  EXPECT_FALSE(ref.MultimodalTransportCapabilities().UserImageInput);
}

provider::Request simpleRequest() {
  provider::Request r;
  r.Model = "test-model";
  r.MaxTokens = 16;
  r.Messages.push_back({"user", jsonvalue::Value("hi"), "", jsonvalue::Object()});
  return r;
}

std::shared_ptr<provider::Client> clientOf(const testing::FakeDiredizar& fake) {
  auto built = DiredizarProvider({.APIKey = "k", .BaseURL = fake.url()})->applyProvider({{}, {}});
  // ASSERT macros need a function returning void, so a failed build is recorded here and a null
  // client is returned.
  EXPECT_TRUE(built.has_value());
  return built ? *built : nullptr;
}

TEST(ProviderClientRefTest, ReplaceDuringAStalledStream) {
  CleanClientEnv clean;
  testing::FakeDiredizar stalled;
  testing::FakeDiredizar next;
  // The first server stops after two events, so a count above two later proves that the rest
  // arrived once it was released.
  stalled.Enqueue(testing::StallAfter(testing::SseTurn::TextTurn({"old"}), 2));
  next.Enqueue(testing::StreamReply(testing::SseTurn::TextTurn({"new"})));

  auto ref = std::make_shared<ProviderClientRef>();
  ref->replace(clientOf(stalled));
  // The stream needs its own thread because it blocks until the release. It returns its outcome so
  // that the checks run on the test's thread.
  auto first = std::async(std::launch::async, [&] {
    int events = 0;
    auto r = ref->Stream(platform::Context::Background(), simpleRequest(), [&](const provider::StreamEvent&) {
      ++events;
      return platform::Result<void>{};
    });
    return std::pair{r.has_value(), events};
  });
  // Without this wait the swap could happen before the first call had picked its client, and that
  // call would go to the new server.
  ASSERT_TRUE(stalled.WaitForStalls(1, 10s));

  // The write lock is free while the stalled call runs, so this returns at once.
  auto replaced = std::async(std::launch::async, [&] { ref->replace(clientOf(next)); });
  ASSERT_EQ(replaced.wait_for(10s), std::future_status::ready);

  int events = 0;
  auto second = ref->Stream(platform::Context::Background(), simpleRequest(), [&](const provider::StreamEvent&) {
    ++events;
    return platform::Result<void>{};
  });
  EXPECT_TRUE(second.has_value());
  EXPECT_GT(events, 0);
  EXPECT_EQ(next.RequestCount(), 1u);
  // The old stream must still be pending here, otherwise the swap would not have happened during a
  // running call.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  // The release has to come before get(), which would otherwise wait on a stream that cannot end.
  stalled.ReleaseStalls();
  auto [ok, oldEvents] = first.get();
  EXPECT_TRUE(ok);
  EXPECT_GT(oldEvents, 2);
  // One request on each server shows that the old call finished on its own client and was not sent
  // again to the new one.
  EXPECT_EQ(stalled.RequestCount(), 1u);
  EXPECT_EQ(next.RequestCount(), 1u);
}

TEST(VisionRuntimeTest, AuxiliaryProviderOnlyWithAVisionModel) {
  CleanClientEnv clean;
  auto main = std::make_shared<ProviderClientRef>();
  // Without a vision model the other vision settings are not examined, so even the provider
  // "bogus" causes no error and only the main client is used.
  auto none = buildVisionRuntime({{"QUARN_VISION_API_PROVIDER", "bogus"}, {"QUARN_VISION_API_KEY", "k"}}, main, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->collaborators().Auxiliary, nullptr);
  EXPECT_EQ((*none)->collaborators().Main, main);

  // With no vision provider named, the general QUARN_API_PROVIDER decides the protocol. The model
  // name is trimmed.
  auto openAI = buildVisionRuntime({{"QUARN_VISION_MODEL", " eyes "}, {"QUARN_API_PROVIDER", "Responses"},
                                    {"QUARN_VISION_BASE_URL", "https://v"}},
                                   main, {});
  ASSERT_TRUE(openAI.has_value());
  const auto& o = dynamic_cast<openai::Client&>(*(*openAI)->collaborators().Auxiliary).options();
  EXPECT_EQ(o.Model, "eyes");
  EXPECT_EQ(o.BaseURL, "https://v");
  EXPECT_EQ(openai::ProtocolName(o.Protocol), "responses");
  EXPECT_EQ((*openAI)->collaborators().AuxiliaryModel, "eyes");

  // The mode is lower-cased before it is matched, which is why "X" is reported as "x".
  auto bad = buildVisionRuntime({{"QUARN_VISION_MODEL", "m"}, {"QUARN_VISION_API_PROVIDER", "X"}}, main, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(client: vision provider mode "x" is not implemented)");
  auto failed = buildVisionRuntime({{"QUARN_VISION_MODEL", "m"}, {"QUARN_TOOL_DISCOVERY_TRANSPORT", "nope"}}, main, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().rfind("client: configure vision provider: client: configure Diredizar", 0), 0u);

  // A QUARN_VISION_ value is also written under the plain name, and an empty one still replaces
  // the "1" there. The plain user content setting has no vision counterpart and is removed, so the
  // main provider's capability is not carried over to the vision client.
  env::Map env = visionProviderEnv({{"QUARN_MULTIMODAL_TOOL_RESULT", "1"},
                                    {"QUARN_MULTIMODAL_USER_CONTENT", "1"},
                                    {"QUARN_VISION_MULTIMODAL_TOOL_RESULT", ""},
                                    {"QUARN_VISION_REMOTE_IMAGE_URL", "0"}});
  EXPECT_EQ(env, (env::Map{{"QUARN_MULTIMODAL_TOOL_RESULT", ""},
                           {"QUARN_REMOTE_IMAGE_URL", "0"},
                           {"QUARN_VISION_MULTIMODAL_TOOL_RESULT", ""},
                           {"QUARN_VISION_REMOTE_IMAGE_URL", "0"}}));
}

}  // namespace
}  // namespace quarn::client
