/*
 * Follows prepareModelRequest from the loop's settings to the request, and in the last test on to
 * the bytes of the Diredizar body. The fixtures set up a model and a pool of tools; a test then
 * adds messages, changes options or loop state, prepares a request and reads its fields. Several
 * tests prepare more than once on the same loop, because deferred tool names, discovered tools and
 * the task budget live in the loop or the conversation and carry over to later requests.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop_fixture.h"
#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/tool_activation.h"
#include "agent/query/loop/tool_schemas.h"
#include "provider/diredizar/options.h"
#include "provider/diredizar/ordered_json.h"
#include "support/temp_dir.h"

namespace quarn::loop {
namespace {

// A tool can be deferred in two ways that the tests use: through the flag, or through the source
// "mcp" with the flag left false.
tool::Definition PoolTool(std::string name, std::string source = "builtin", bool deferred = false) {
  tool::Definition t;
  t.Name = std::move(name);
  // Reads t.Name, as the parameter has already been moved from.
  t.Description = "The " + t.Name + " tool.";
  t.Source = std::move(source);
  t.Deferred = deferred;
  return t;
}

struct RequestPreparationTest : LoopFixture {
  void SetUp() override {
    // The base has to run first, since the next line uses the conversation of the fixture.
    LoopFixture::SetUp();
    conversation->SetModel(provider::Config{.Model = "zadivo-mezzo-4-5"});
  }

  void AddTool(tool::Definition t) { tools->AddTool(std::move(t), nullptr); }

  // A failure is reported but does not end the test; the caller gets an empty request and goes on.
  // Tests that expect an error call prepareModelRequest themselves.
  provider::Request Prepare(const RunOptions& options = {}) {
    auto request = loop->prepareModelRequest(options);
    EXPECT_TRUE(request.has_value()) << (request ? "" : request.error().message());
    return request ? *request : provider::Request{};
  }

  // Keeps the order of the request, which the tests compare as well.
  static std::vector<std::string> ToolNames(const provider::Request& request) {
    std::vector<std::string> out;
    for (const auto& t : request.Tools) out.push_back(t.Name);
    return out;
  }
};

TEST_F(RequestPreparationTest, BlankModelFailsWithoutChangingState) {
  // A name made of blanks counts as no name, because the model is trimmed before it is checked.
  conversation->SetModel(provider::Config{.Model = "  "});
  auto failed = loop->prepareModelRequest({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "query: provider model is required");
  // The plan model does not stand in outside plan mode.
  conversation->SetModel(provider::Config{.PlanModel = "zadivo-grando-4-6"});
  failed = loop->prepareModelRequest({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "query: provider model is required");
  // The same configuration that just failed works in plan mode, where the plan model is allowed to
  // take over.
  RunOptions plan;
  plan.PermissionContext.Mode = "plan";
  EXPECT_EQ(Prepare(plan).Model, "zadivo-grando-4-6");
}

TEST_F(RequestPreparationTest, MaxTokensOverrideThenOptions) {
  struct Case {
    int64_t Override, Options, Want;
  };
  // Here the limit goes through the whole preparation with a named model. An option of 8000 beats
  // the override of 64000, and an option of 100000 is cut to 32000.
  for (const auto& c : std::vector<Case>{{0, 0, 32000}, {64000, 8000, 8000}, {0, 100000, 32000},
                                         {64000, 0, 64000}}) {
    conversation->SetModel(
        provider::Config{.MaxOutputTokensOverride = c.Override, .Model = "zadivo-mezzo-4-5"});
    RunOptions options;
    options.MaxOutputTokens = c.Options;
    EXPECT_EQ(Prepare(options).MaxTokens, c.Want) << c.Override << " " << c.Options;
  }
}

TEST_F(RequestPreparationTest, FieldsFromOptionsConfigAndState) {
  Config config;
  // The strings are padded with blanks here and in the model and options below; the expected
  // values further down are the trimmed ones.
  config.PromptCacheAgentID = " agent-1 ";
  config.PromptCacheQuerySource = " compact ";
  config.PromptCacheTTL = " 1h ";
  config.APIContextManagement = protocol::ContextManagementConfig{
      .Edits = {protocol::ContextEditStrategy{.Type = "clear_tool_uses_20250919"}}};
  Build(config);
  // The two betas differ only in their blanks. That shows whether the list was merged or copied:
  // merged they become one, copied they stay two.
  conversation->SetModel(provider::Config{.Betas = {"b1", " b1 "},
                                          .Model = " zadivo-grando-4-6 ",
                                          .TaskBudget = provider::TaskBudget{.Total = 500, .Remaining = 400}});
  // Set directly in the loop's state, as no compaction runs in this test. It has to turn up in the
  // prompt cache settings.
  LoopTestPeer::State(*loop).Cache.PostCompaction = true;
  conversation->AppendMutableMessage(Msg(R"({"type":"user","uuid":"u1","message":{"role":"user","content":"hi"}})"));
  AddTool(PoolTool("Read"));

  RunOptions options;
  options.SessionID = " sess ";
  options.SystemPrompt = "  be brief \n";
  options.FastMode = true;
  // This latch, apart from FastMode itself, is what brings the fast mode beta into the request.
  options.FastModeHeaderLatched = true;
  // Receives the permission context of the build. The text "mode default" expected below can only
  // come from the context function further down, so the test also shows that the function's result
  // is passed on.
  options.SystemPromptBlocksFunc = [](const PermissionContext& p) {
    return std::vector<provider::SystemBlock>{{.Text = "mode " + p.Mode, .Kind = "static"}};
  };
  // The callbacks run while the build holds the loop's mutex.
  bool heldDuringBuild = false;
  options.PermissionContextFunc = [&] {
    // The attempt to lock is made on a second thread, since trying a standard mutex that the
    // calling thread already holds is undefined. A callback must therefore not take this mutex
    // itself, or it would block the build.
    std::thread([&] {
      auto& mu = LoopTestPeer::Mu(*loop);
      heldDuringBuild = !mu.try_lock();
      // If the lock was free after all, it has to be given back before the thread ends, or the
      // loop could not take it again.
      if (!heldDuringBuild) mu.unlock();
    }).join();
    return PermissionContext{.Mode = "default"};
  };
  auto request = Prepare(options);

  EXPECT_TRUE(heldDuringBuild);
  EXPECT_EQ(request.Model, "zadivo-grando-4-6");
  EXPECT_EQ(request.System, "be brief");
  ASSERT_EQ(request.SystemBlocks.size(), 1u);
  EXPECT_EQ(request.SystemBlocks[0].Text, "mode default");
  ASSERT_EQ(request.Messages.size(), 1u);
  EXPECT_EQ(ToolNames(request), std::vector<std::string>{"Read"});
  EXPECT_EQ(request.Speed, "fast");
  // With the beta added, the configured ones are trimmed and merged, so the two spellings of b1
  // become one.
  EXPECT_EQ(request.Betas, (std::vector<std::string>{"b1", "fast-mode-2026-02-01"}));
  EXPECT_EQ(jsonvalue::Stringify(request.Metadata), R"({"client":"quarn-agent-sdk-core"})");
  ASSERT_TRUE(request.TaskBudget.has_value());
  EXPECT_EQ(request.TaskBudget->Remaining, 400);
  ASSERT_TRUE(request.PromptCache.has_value());
  // The key is the trimmed session id. SkipWrite goes with the query source, whose policy for
  // compact skips cache writes.
  EXPECT_EQ(*request.PromptCache, (provider::PromptCacheConfig{.SkipWrite = true,
                                                               .PostCompaction = true,
                                                               .Key = "sess",
                                                               .AgentID = "agent-1",
                                                               .QuerySource = "compact",
                                                               .TTL = "1h"}));
  EXPECT_EQ(request.ToolDiscoveryTransport, "");
  // Adaptive thinking on this model: its edit first, the configured one after.
  ASSERT_TRUE(request.Thinking.has_value());
  const auto edits = jsonvalue::SliceValue(request.ContextManagement.Get("edits"));
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(jsonvalue::StringValue(edits.Items()[0].Get("type")), "clear_thinking_20251015");
  EXPECT_EQ(jsonvalue::StringValue(edits.Items()[1].Get("type")), "clear_tool_uses_20250919");

  // The task budget the loop tracks wins over the configured remainder.
  LoopTestPeer::State(*loop).Budget.TaskBudgetRemaining = 7;
  // FastMode stays true and only the latch is dropped, which is enough to leave the beta out.
  options.FastModeHeaderLatched = false;
  // The Read tool is still in the pool; the option keeps it out of this request only.
  options.DisableTools = true;
  request = Prepare(options);
  EXPECT_EQ(request.TaskBudget->Remaining, 7);
  EXPECT_EQ(request.Betas, (std::vector<std::string>{"b1", " b1 "}));  // copied as configured
  EXPECT_TRUE(request.Tools.empty());
}

// The names of deferred tools are fixed at the first request that has any. Later changes to the
// pool do not alter them, so the text at the head of the conversation stays the same from request
// to request.
TEST_F(RequestPreparationTest, DeferredToolNamesLatchOnceForTheLoop) {
  Config config;
  config.Env = env::Map{{"ENABLE_TOOL_SEARCH", "true"}};
  Build(config);
  AddTool(PoolTool("ToolSearch"));
  AddTool(PoolTool("Read"));
  // Reads the state anew at each call and returns a copy, so earlier results do not change under
  // the test.
  auto last = [&] { return LoopTestPeer::State(*loop).Request.LastDeferredToolNames; };

  auto request = Prepare();
  EXPECT_EQ(request.ToolDiscoveryTransport, "schema_promotion");
  // ToolSearch was added first, yet Read leads: the order is not that of the pool's additions.
  EXPECT_EQ(ToolNames(request), (std::vector<std::string>{"Read", "ToolSearch"}));
  EXPECT_TRUE(last().empty());
  // An empty list does not latch. Otherwise tools that are added after the first request would
  // never be announced.
  EXPECT_FALSE(LoopTestPeer::State(*loop).Request.DeferredToolNamesLatched);

  // One tool is deferred by its flag, the other by its source, and both names are latched.
  AddTool(PoolTool("Bash", "builtin", true));
  AddTool(PoolTool("WebFetch", "mcp"));
  request = Prepare();
  // Undiscovered deferred tools stay out of the tool list.
  EXPECT_EQ(ToolNames(request), (std::vector<std::string>{"Read", "ToolSearch"}));
  EXPECT_EQ(last(), (std::vector<std::string>{"Bash", "WebFetch"}));

  // The pool now lacks Bash and has WebSearch, but the latched names are still the two from
  // before.
  tools->RemoveTool("Bash");
  AddTool(PoolTool("WebSearch", "mcp"));
  Prepare();
  EXPECT_EQ(last(), (std::vector<std::string>{"Bash", "WebFetch"}));

  // Switching tools off empties the list for this request without undoing the latch. The next
  // ordinary request brings back the same two names, not the pool's present ones.
  RunOptions disabled;
  disabled.DisableTools = true;
  request = Prepare(disabled);
  EXPECT_TRUE(request.Tools.empty());
  EXPECT_EQ(request.ToolDiscoveryTransport, "");
  EXPECT_TRUE(last().empty());
  Prepare();
  EXPECT_EQ(last(), (std::vector<std::string>{"Bash", "WebFetch"}));
}


// --- Tool exposure through the loop.

class NativeReferencesClient final : public provider::Client, public provider::ToolDiscoveryClient {
 public:
  // Reports success without sending an event. The tests hand this client over for its answer about
  // tool discovery and do not stream.
  platform::Result<void> Stream(const platform::Context&, const provider::Request&,
                                const provider::EventHandler&) override {
    return {};
  }
  // The client's half of the decision; the model's card has to agree as well before native
  // references are used.
  provider::ToolDiscoveryTransport ToolDiscoveryTransport() const override {
    return std::string(provider::kToolDiscoveryNativeReferences);
  }
};

struct ToolExposureTest : RequestPreparationTest {
  void SetUp() override {
    // The base sets the model first; then the loop is built again with tool search switched on.
    RequestPreparationTest::SetUp();
    Config config;
    config.Env = env::Map{{"ENABLE_TOOL_SEARCH", "true"}};
    Build(config);
    AddTool(PoolTool("ToolSearch"));
    AddTool(PoolTool("Read"));
    AddTool(PoolTool("WebFetch", "mcp"));
    AddTool(PoolTool("WebSearch", "mcp"));
  }

  // A ToolSearch call and its result naming WebFetch.
  void Discover() {
    // The call and its result belong together through the id ts1. The name WebFetch stands only in
    // the tool_reference block of the result, so that is where a discovered tool is read from.
    conversation->AppendMutableMessage(Msg(
        R"({"type":"assistant","uuid":"a1-1","message":{"id":"a1","role":"assistant","content":[)"
        R"({"type":"tool_use","id":"ts1","name":"ToolSearch","input":{"query":"fetch"}}]}})"));
    conversation->AppendMutableMessage(Msg(
        R"({"type":"user","uuid":"u2","message":{"role":"user","content":[{"type":"tool_result",)"
        R"("tool_use_id":"ts1","content":[{"type":"tool_reference","tool_name":"WebFetch"}]}]}})"));
  }

  // The pointer leads into the request's own list. It is valid until that request is assigned or
  // destroyed, and it is null when no tool has the name.
  static const provider::ToolDefinition* Find(const provider::Request& request, std::string_view name) {
    for (const auto& t : request.Tools)
      if (t.Name == name) return &t;
    return nullptr;
  }
};

// Before the discovery the two mcp tools are left out of the request; afterwards the one that was
// found is sent in full. The permission context has to name the same tool, or a call to it could
// not be recognised as discovered.
TEST_F(ToolExposureTest, DiscoveredToolJoinsTheRequestAndThePermissionContext) {
  auto request = Prepare();
  EXPECT_EQ(ToolNames(request), (std::vector<std::string>{"Read", "ToolSearch"}));
  // In schema promotion mode ToolSearch gets a description of its own in place of the one from the
  // pool.
  EXPECT_EQ(Find(request, "ToolSearch")->Description, kToolSearchPromotionDescription);
  EXPECT_EQ(loop->toolExecutionPermissionContext(Mutable(), {}, request).DiscoveredToolNames,
            std::vector<std::string>{});

  Discover();
  request = Prepare();
  EXPECT_EQ(ToolNames(request), (std::vector<std::string>{"Read", "ToolSearch", "WebFetch"}));
  // The schema itself is sent in this mode, so the provider is not asked to load it later.
  EXPECT_FALSE(Find(request, "WebFetch")->DeferLoading);
  // A discovered tool stays in the deferred list. Taking WebFetch out would change the announced
  // text in the middle of a conversation.
  EXPECT_EQ(LoopTestPeer::State(*loop).Request.LastDeferredToolNames,
            (std::vector<std::string>{"WebFetch", "WebSearch"}));
  auto rendered = prependDeferredToolsMessage(request.Messages,
                                              LoopTestPeer::State(*loop).Request.LastDeferredToolNames);
  EXPECT_EQ(jsonvalue::StringValue(rendered[0].Content),
            "<available-deferred-tools>\nWebFetch\nWebSearch\n</available-deferred-tools>");

  PermissionContext base{.Mode = "default"};
  // The call adds the discovery fields to the context it is given and leaves the mode as it was.
  auto permissions = loop->toolExecutionPermissionContext(Mutable(), base, request);
  EXPECT_TRUE(permissions.ToolSearchAvailable);
  EXPECT_EQ(permissions.DiscoveredToolNames, std::vector<std::string>{"WebFetch"});
  EXPECT_EQ(permissions.ToolDiscoveryMode, "schema_promotion");
  EXPECT_EQ(permissions.Mode, "default");

  // Without ToolSearch in the request the context is handed back as it came.
  provider::Request plain;
  permissions = loop->toolExecutionPermissionContext(Mutable(), base, plain);
  EXPECT_FALSE(permissions.ToolSearchAvailable);
  EXPECT_TRUE(permissions.DiscoveredToolNames.empty());
}

TEST_F(ToolExposureTest, NativeReferencesWhenTheClientAndTheCardAgree) {
  Discover();
  RunOptions options;
  // The only difference from the promotion test is this client; the pool, the environment and the
  // discovery are the same.
  options.Provider = std::make_shared<NativeReferencesClient>();
  auto request = Prepare(options);
  EXPECT_EQ(request.ToolDiscoveryTransport, "native_references");
  ASSERT_NE(Find(request, "WebFetch"), nullptr);
  // With native references the discovered tool is sent marked for deferred loading. Read is an
  // ordinary tool and stays unmarked.
  EXPECT_TRUE(Find(request, "WebFetch")->DeferLoading);
  EXPECT_FALSE(Find(request, "Read")->DeferLoading);
  EXPECT_EQ(loop->toolExecutionPermissionContext(Mutable(), {}, request).ToolDiscoveryMode,
            "native_references");

  // A model whose card does not say yes falls back to schema promotion.
  conversation->SetModel(provider::Config{.Model = "glm-5.3"});
  // Same client and options as before, so the change of model alone causes the fallback. It also
  // takes the loading mark off WebFetch, which would have no meaning in that mode.
  request = Prepare(options);
  EXPECT_EQ(request.ToolDiscoveryTransport, "schema_promotion");
  EXPECT_FALSE(Find(request, "WebFetch")->DeferLoading);
}

// The catalog of names is shown only if tool search is really in use. That depends on the setting,
// on the weight of the deferred tools in auto mode, and on ToolSearch being in the pool.
TEST_F(ToolExposureTest, CatalogNamesFollowTheToolSearchDecision) {
  EXPECT_EQ(loop->DeferredToolCatalogNames({}), (std::vector<std::string>{"WebFetch", "WebSearch"}));
  // "auto" needs deferred tools worth at least 2.5 × 10 % of the window.
  Config config;
  config.Env = env::Map{{"ENABLE_TOOL_SEARCH", "auto"}};
  // Building again keeps the tools of the fixture, as the list further down still has WebFetch and
  // WebSearch.
  Build(config);
  // The two mcp tools have one short sentence each as description, far below the share that auto
  // asks for.
  EXPECT_TRUE(loop->DeferredToolCatalogNames({}).empty());
  tool::Definition big = PoolTool("Huge", "mcp");
  // A description of 60000 characters lifts the total over the limit. All deferred tools are then
  // listed, the small ones included, as the limit applies to the sum.
  big.Description = std::string(60000, 'd');
  AddTool(big);
  EXPECT_EQ(loop->DeferredToolCatalogNames({}),
            (std::vector<std::string>{"Huge", "WebFetch", "WebSearch"}));
  // Without the tool that finds them, the names would be of no use to the model, so the list is
  // empty despite the weight.
  tools->RemoveTool("ToolSearch");
  EXPECT_TRUE(loop->DeferredToolCatalogNames({}).empty());
}

TEST_F(ToolExposureTest, CompactBoundaryCarriesTheLoopsDiscoveredTools) {
  Discover();
  Prepare();
  auto boundary = Msg(R"({"type":"system","subtype":"compact_boundary","uuid":"b1",)"
                      R"("compact_metadata":{"trigger":"auto","pre_compact_discovered_tools":["Bash"]}})");
  // The result joins two sources: Bash comes from the boundary's own metadata, WebFetch from the
  // discovery in the loop. Compaction may drop the messages of that discovery, so the boundary has
  // to carry the name.
  auto carried = loop->withCompactBoundaryToolActivations(boundary);
  EXPECT_EQ(compactBoundaryCarriedToolActivations(carried),
            (std::vector<std::string>{"Bash", "WebFetch"}));
  // Any message that is not a boundary has to come back unchanged, which is compared on its JSON
  // text.
  auto user = Msg(R"({"type":"user","uuid":"u9","message":{"role":"user","content":"x"}})");
  EXPECT_EQ(jsonvalue::Stringify(loop->withCompactBoundaryToolActivations(user).Raw),
            jsonvalue::Stringify(user.Raw));
}


// --- The whole road to the wire: conversation, request, Diredizar body.

TEST_F(RequestPreparationTest, FakeConversationGivesTheExpectedBody) {
  // A deque adds elements at its end without moving those already there, so each entry stays in
  // place until the test is over. The entries unset variables that could otherwise change the body
  // on the machine running the test.
  std::deque<testing::ScopedEnv> clean;
  for (std::string_view name :
       {"QUARN_IS_FIRSTPARTY", "QUARN_DISABLE_EXPERIMENTAL_BETAS", "QUARN_EXTRA_BODY",
        "QUARN_EXTRA_METADATA", "QUARN_DIREDIZAR_TOOL_RESULT_ID_COMPAT", "DIREDIZAR_BASE_URL",
        "QUARN_DISABLE_PROMPT_CACHING", "DISABLE_PROMPT_CACHING", "QUARN_DISABLE_THINKING",
        "QUARN_DISABLE_ADAPTIVE_THINKING", "MAX_THINKING_TOKENS", "QUARN_EFFORT_LEVEL",
        "QUARN_REDACT_THINKING", "QUARN_DISABLE_FAST_MODE", "ENABLE_TOOL_SEARCH",
        "QUARN_ENABLE_TOOL_SEARCH", "QUARN_ALWAYS_ENABLE_EFFORT"})
    clean.emplace_back(std::string(name), std::nullopt);

  conversation->SetModel(provider::Config{.Model = "zadivo-mezzo-4-5"});
  // The answer arrives as two records with the uuids m1-1 and m1-2 but one message id, m1, and
  // only the second has a usage. The shared id is what lets the request join them.
  for (std::string_view json : {
           R"({"type":"user","uuid":"u1","message":{"role":"user","content":"List the files."}})",
           R"({"type":"assistant","uuid":"m1-1","message":{"id":"m1","role":"assistant","model":"zadivo-mezzo-4-5",)"
           R"("content":[{"type":"text","text":"Looking."}]}})",
           R"({"type":"assistant","uuid":"m1-2","message":{"id":"m1","role":"assistant","model":"zadivo-mezzo-4-5",)"
           R"("content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}],)"
           R"("usage":{"input_tokens":12,"output_tokens":7}}})",
           R"({"type":"user","uuid":"u2","message":{"role":"user","content":[)"
           R"({"type":"tool_result","tool_use_id":"t1","content":"a.txt\nb.txt"}]}})",
       })
    conversation->AppendMutableMessage(Msg(json));
  tool::Definition bash = PoolTool("Bash");
  // The schema's keys come out in the body just below the tool's name and description, with the
  // list of required arguments kept.
  bash.InputSchema = Obj(R"({"type":"object","properties":{"command":{"type":"string"}},"required":["command"]})");
  AddTool(bash);

  RunOptions options;
  options.SessionID = "sess-1";
  options.SystemPrompt = "You are terse.";
  auto request = Prepare(options);
  // Default options are used, so what the body contains comes from the request and the stream
  // flag.
  auto body = diredizar::buildPayloadWithStream(diredizar::Options{}, request, true);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  // The body is compared as text, so the order of the keys counts too. In it the thinking budget
  // is 31999, one below max_tokens of 32000, and the thinking edit is present although no context
  // management was configured.
  auto bytes = diredizar::marshalPayload(*body);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // The two blocks of answer m1 travel as one message; the cache marker sits
  // on the last message and the system prompt; adaptive thinking is not on
  // this model, so it thinks with a fixed budget below the output limit.
  EXPECT_EQ(*bytes,
            R"({"model":"zadivo-mezzo-4-5","messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"List the files."}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"Looking."},)"
            R"({"type":"tool_use","id":"t1","input":{"command":"ls"},"name":"Bash"}]},)"
            R"({"role":"user","content":[{"type":"tool_result","cache_control":{"type":"ephemeral"},)"
            R"("content":"a.txt\nb.txt","tool_use_id":"t1"}]}],)"
            R"("system":[{"type":"text","text":"You are terse.","cache_control":{"type":"ephemeral"}}],)"
            R"("tools":[{"name":"Bash","description":"The Bash tool.","input_schema":{"type":"object",)"
            R"("properties":{"command":{"type":"string"}},"required":["command"]}}],)"
            R"("metadata":{"client":"quarn-agent-sdk-core"},"max_tokens":32000,)"
            R"("thinking":{"type":"enabled","budget_tokens":31999},"stream":true,)"
            R"("context_management":{"edits":[{"keep":"all","type":"clear_thinking_20251015"}]}})");
}

}  // namespace
}  // namespace quarn::loop
