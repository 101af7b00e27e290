/*
 * Checks the operations that change or report on a running session, first as free functions and
 * then through the SessionControl of a started engine. The free-function tests pass Options and a
 * runtime directly, so the order of storing, rebuilding and restoring can be observed with fakes
 * such as Rebuilds and FailingWebProvider. The ControlViewTest fixture repeats the main paths end
 * to end, reading effects back from the engine's options and its message queue. Throughout, a
 * refused or failed change must leave the options as they were, and a session without a runtime
 * must get a defined answer.
 */
#include "client/session_control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/context_usage.h"
#include "client/client_env.h"
#include "client/provider.h"
#include "client/session_engine.h"
#include "client/session_runtime.h"
#include "platform/context/context.h"
#include "quarn/client/session.h"
#include "support/json.h"
#include "tool/builtin/web/provider/provider.h"
#include "tool/interrupt.h"

namespace quarn::client {
namespace {

using testing::Obj;

// Each row starts from fresh options holding the launch mode and launch permission, then asks for
// one mode. Blank input means "default" even when the session was launched in "plan". The bypass
// check works on the trimmed name in any letter case, so " bypassPermissions" and
// "BYPASSPERMISSIONS" are both refused without permission, and an accepted spelling is stored in
// its canonical form.
TEST(PermissionModeTest, TheGuardTrimsFirstAndMeetsEveryBypassSpelling) {
  struct Case {
    const char* mode;
    bool allowAtLaunch;
    const char* launchMode;
    const char* stored;  // empty: refused
  };
  const Case cases[] = {
      {"", false, "", "default"},
      {"   ", false, "plan", "default"},
      {" plan ", false, "", "plan"},
      {" bypassPermissions", false, "", ""},
      {"BYPASSPERMISSIONS", false, "default", ""},
      {"bypassPermissions", true, "", "bypassPermissions"},
      {" BypassPermissions ", false, "bypassPermissions", "bypassPermissions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.mode + "\" launched in \"" + c.launchMode + "\"");
    Options options;
    options.Runtime.PermissionMode = c.launchMode;
    options.Runtime.AllowDangerouslySkipPermissions = c.allowAtLaunch;
    auto stored = storePermissionMode(options, c.mode);
    if (!*c.stored) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error().message(),
                "client: bypassPermissions requires allowDangerouslySkipPermissions at session launch");
      EXPECT_EQ(options.Runtime.PermissionMode, c.launchMode) << "a refusal changes nothing";
      // Both refused rows were launched without permission, so the flag must still be false.
      EXPECT_FALSE(options.Runtime.AllowDangerouslySkipPermissions);
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(*stored, c.stored);
    EXPECT_EQ(options.Runtime.PermissionMode, c.stored);
    // The last row has no launch flag but was launched in bypass mode. That counts as permission,
    // and storing the mode records it in the flag.
    EXPECT_EQ(options.Runtime.AllowDangerouslySkipPermissions, c.allowAtLaunch || *stored == "bypassPermissions");
  }
}

// Permission is first implied only by the launch mode. After the switch to "default" that mode is
// gone, so the final call can succeed only because the first one recorded the permission in the
// options.
TEST(PermissionModeTest, ABypassOnceAllowedStaysAllowedAfterLeavingIt) {
  Options options;
  options.Runtime.PermissionMode = "bypassPermissions";
  ASSERT_TRUE(storePermissionMode(options, "bypassPermissions").has_value());
  ASSERT_TRUE(storePermissionMode(options, "default").has_value());
  EXPECT_TRUE(storePermissionMode(options, "bypassPermissions").has_value());
}

TEST(PermissionModeTest, AStoredModeIsAppliedAndAnnouncedOnce) {
  SessionRuntime session;
  ASSERT_TRUE(session.rt);
  Options options;
  // Storing, applying and announcing are three separate steps. Storing touches only the options,
  // the runtime learns the mode from ApplyPermissionMode, and the status message comes from the
  // last call.
  auto stored = storePermissionMode(options, "");
  ASSERT_TRUE(stored.has_value());
  session.rt->ApplyPermissionMode(*stored);
  ASSERT_TRUE(emitPermissionModeStatus(session.outlet("s1"), *stored).has_value());
  auto emitted = session.taken();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].Subtype, "status");
  EXPECT_EQ(jsonvalue::StringValue(emitted[0].Raw.Get("status")), "permission_mode_changed");
  EXPECT_EQ(jsonvalue::StringValue(emitted[0].Raw.Get("permission_mode")), "default");
  // The argument differs from the applied mode, so this shows that the runtime's own mode is
  // returned instead of the value passed in.
  EXPECT_EQ(session.rt->CurrentPermissionMode("plan"), "default");

  SessionOutlet withoutRuntime = session.outlet();
  // Without a runtime the announcement succeeds and emits nothing, so callers need no check of
  // their own.
  withoutRuntime.Runtime = nullptr;
  EXPECT_TRUE(emitPermissionModeStatus(withoutRuntime, "plan").has_value());
  EXPECT_TRUE(session.taken().empty());
}

TEST(InterruptTest, OnlyTheExactReasonInterruptKeepsItsCause) {
  // Outer spaces are trimmed but letter case counts: " interrupt " keeps its cause, while
  // "Interrupt", an empty reason and unknown words all become "user-cancel".
  for (auto [reason, cause] : std::initializer_list<std::pair<const char*, const char*>>{
           {"interrupt", "interrupt"}, {" interrupt ", "interrupt"}, {"Interrupt", "user-cancel"},
           {"", "user-cancel"}, {"stop", "user-cancel"}}) {
    const platform::Error got = interruptCause(reason);
    EXPECT_EQ(got.message(), cause) << reason;
    // Only the sentinel itself is recognised as the submit interrupt.
    EXPECT_EQ(got.Is(tool::SubmitInterrupt()), std::string_view(cause) == "interrupt") << reason;
  }
}

// Counts the provider rebuilds and fails them on demand; the options seen
// by each rebuild are kept.
struct Rebuilds {
  // The returned function captures this, so the Rebuilds object must outlive it. Options are
  // recorded before the failure check, which means refused rebuilds are kept as well.
  ProviderRebuild fn() {
    return [this](const Options& o) -> platform::Result<void> {
      seen.push_back(o);
      if (fail) return platform::Fail("client: rebuild refused");
      return {};
    };
  }
  bool fail = false;
  std::vector<Options> seen;
};

// The flags tell the caller which fields to derive again. Provider keys touch both the model and
// the fallback, a model key only the model, and a fallback key only the fallback. An empty value
// still counts, since clearing a variable can change the outcome too.
TEST(EnvironmentUpdateTest, FlagsFollowTheKeysPresentWhateverTheirValues) {
  struct Case {
    jsonvalue::StringMap updates;
    bool model;
    bool fallback;
  };
  const Case cases[] = {
      {{{"UNRELATED", "1"}}, false, false},
      {{{"QUARN_API_PROVIDER", ""}}, true, true},
      {{{"QUARN_MODEL_PROVIDER", "openai"}}, true, true},
      {{{"MODEL", "m"}}, true, false},
      {{{"OPENAI_MODEL", "m"}}, true, false},
      {{{"DIREDIZAR_FALLBACK_MODEL", "f"}}, false, true},
      {{{"QUARN_FALLBACK_MODEL", ""}, {"QUARN_MODEL", ""}}, true, true},
  };
  for (const Case& c : cases) {
    EnvironmentUpdateFlags flags = hasEnvironmentUpdate(c.updates);
    EXPECT_EQ(flags.Model, c.model) << c.updates.begin()->first;
    EXPECT_EQ(flags.Fallback, c.fallback) << c.updates.begin()->first;
  }
}

TEST(EnvironmentUpdateTest, AnEmptyUpdateRebuildsNothing) {
  CleanClientEnv clean;
  Options options;
  Rebuilds rebuilds;
  // A null runtime is passed as well, so the empty update has to return success without needing
  // one.
  ASSERT_TRUE(updateEnvironment(options, {}, nullptr, rebuilds.fn()).has_value());
  EXPECT_TRUE(rebuilds.seen.empty());
}

TEST(EnvironmentUpdateTest, UpdatesMergeRederiveAndReachTheRuntime) {
  CleanClientEnv clean;
  SessionRuntime session;
  ASSERT_TRUE(session.rt);
  Options options;
  options.Model = "kept-model";
  // The update sets BLANKED to an empty string. The merge must keep the key with that value
  // instead of erasing it, and must leave KEEP alone because the update does not mention it.
  options.Env = {{"KEEP", "1"}, {"BLANKED", "x"}};
  Rebuilds rebuilds;
  ASSERT_TRUE(updateEnvironment(options, {{"BLANKED", ""}, {"NEW", "2"}}, session.rt.get(), rebuilds.fn())
                  .has_value());
  EXPECT_EQ(options.Env, (jsonvalue::StringMap{{"BLANKED", ""}, {"KEEP", "1"}, {"NEW", "2"}}));
  EXPECT_EQ(options.Model, "kept-model") << "no model key, no re-derived model";
  ASSERT_EQ(rebuilds.seen.size(), 1u);
  // The rebuild has to see the merged map; run before the merge, it would build a provider from
  // the old environment.
  EXPECT_EQ(rebuilds.seen[0].Env.at("NEW"), "2");
  EXPECT_EQ(session.rt->envSnapshot().at("NEW"), "2");

  // Passing no runtime is allowed: the options are still merged and the provider rebuilt.
  ASSERT_TRUE(updateEnvironment(options, {{"DIREDIZAR_MODEL", "env-model"}}, nullptr, rebuilds.fn()).has_value());
  EXPECT_EQ(options.Model, "env-model") << "a model key re-derives the model from the provider";
}

// Refuses only the environment update; fetches and searches succeed with empty answers. This makes
// the runtime step fail after the provider rebuild has already succeeded.
class FailingWebProvider final : public web::Provider {
 public:
  platform::Result<std::optional<protocol::WebFetchResponse>> Fetch(const platform::Context&,
                                                                    const protocol::WebFetchRequest&) override {
    return std::nullopt;
  }
  platform::Result<std::vector<protocol::WebSearchResult>> Search(const platform::Context&,
                                                                  const protocol::WebSearchRequest&) override {
    return std::vector<protocol::WebSearchResult>{};
  }
  platform::Result<void> UpdateEnvironment(const env::Map&) override {
    return platform::Fail("web: environment refused");
  }
};

TEST(EnvironmentUpdateTest, AnyFailureRestoresTheWholeOptions) {
  CleanClientEnv clean;
  runtime::Config config;
  config.Tools.Adapters.Web.Provider = std::make_shared<FailingWebProvider>();
  SessionRuntime session(std::move(config));
  ASSERT_TRUE(session.rt);
  Options before;
  before.Model = "m0";
  before.FallbackModel = "f0";
  before.Env = {{"A", "1"}};

  Options options = before;
  // First failure point: the rebuild itself refuses. The provider key marks both model and
  // fallback for deriving again, so all three of Env, Model and FallbackModel have to be put back.
  Rebuilds failingRebuild{.fail = true};
  auto refused = updateEnvironment(options, {{"QUARN_API_PROVIDER", "openai"}}, session.rt.get(),
                                   failingRebuild.fn());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "client: rebuild refused");
  EXPECT_EQ(options.Env, before.Env);
  EXPECT_EQ(options.Model, "m0");
  EXPECT_EQ(options.FallbackModel, "f0");

  Rebuilds rebuilds;
  // Second failure point: the rebuild succeeds and then the runtime's web provider refuses the
  // environment. By then a provider built from the new options exists, so restoring the options
  // alone is not enough.
  auto failed = updateEnvironment(options, {{"OPENAI_MODEL", "gpt"}, {"A", "2"}}, session.rt.get(), rebuilds.fn());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "web: environment refused");
  EXPECT_EQ(options.Env, before.Env);
  EXPECT_EQ(options.Model, "m0");
  // The first entry is the rebuild for the update and the second the one that undoes it, which
  // must carry the old Env.
  ASSERT_EQ(rebuilds.seen.size(), 2u) << "the provider is rebuilt again from the restored options";
  EXPECT_EQ(rebuilds.seen[1].Env, before.Env);
}

// The result tells whether the provider side changed with the model. It is false when the provider
// holds no model of its own, and then nothing there needs updating.
TEST(ModelControlTest, TheProviderFollowsTheModelOnlyWhereItCarriesOne) {
  CleanClientEnv clean;
  Options diredizar;
  diredizar.Provider = DiredizarProvider({});
  EXPECT_FALSE(providerModelChange(diredizar, "m-new"));

  Options openAI;
  auto original = OpenAIProvider({.Model = "old"});
  openAI.Provider = original;
  EXPECT_TRUE(providerModelChange(openAI, "gpt-new"));
  // The change goes into a new provider object. The host may share the original with other
  // sessions, so it must keep answering "old".
  EXPECT_NE(openAI.Provider, original);
  EXPECT_EQ(openAI.Provider->runtimeModel({}), "gpt-new");
  EXPECT_EQ(original->runtimeModel({}), "old") << "the caller's provider is not changed";

  // With no provider object, the environment selects OpenAI and the model lives in the map, so the
  // variable is rewritten there.
  Options byEnvironment;
  byEnvironment.Env = {{"QUARN_API_PROVIDER", "openai"}, {"OPENAI_MODEL", "old"}};
  EXPECT_TRUE(providerModelChange(byEnvironment, "gpt-new"));
  EXPECT_EQ(byEnvironment.Env.at("OPENAI_MODEL"), "gpt-new");

  Options byDefault;
  EXPECT_FALSE(providerModelChange(byDefault, "m"));
  // A refused change must not leave behind a variable that was not there before.
  EXPECT_FALSE(byDefault.Env.contains("OPENAI_MODEL"));
}

TEST(AccountInfoTest, SourcesNameWhereCredentialsComeFromNeverTheirValues) {
  CleanClientEnv clean;
  // Set in the process on purpose: the "nothing set" row expects no key source, which fails if the
  // process environment is consulted.
  testing::ScopedEnv processKey("DIREDIZAR_API_KEY", "from-process");
  struct Case {
    const char* name;
    std::shared_ptr<Provider> provider;
    jsonvalue::StringMap env;
    AccountInfo expected;
  };
  // A key configured on the provider comes before a descriptor or variable, and a descriptor comes
  // before a variable. Key and token are judged separately, so one account can report "fd" for the
  // key and "env" for the token. The provider name is lower-cased ("OpenAI" becomes "openai"), and
  // an unsupported one is reported as given instead of failing.
  const Case cases[] = {
      {"nothing set", nullptr, {}, {.APIProvider = "diredizar"}},
      {"configured key wins over the variable", DiredizarProvider({.APIKey = " k "}),
       {{"DIREDIZAR_API_KEY", "e"}}, {.APIProvider = "diredizar", .APIKeySource = "options"}},
      {"descriptor before variables", nullptr,
       {{"QUARN_API_KEY_FILE_DESCRIPTOR", "3"}, {"DIREDIZAR_API_KEY", "e"}, {"DIREDIZAR_AUTH_TOKEN", "t"}},
       {.APIProvider = "diredizar", .APIKeySource = "fd", .TokenSource = "env"}},
      {"blank values count as unset", nullptr,
       {{"DIREDIZAR_API_KEY", " "}, {"QUARN_OAUTH_TOKEN_FILE_DESCRIPTOR", "4"}},
       {.APIProvider = "diredizar", .TokenSource = "fd"}},
      {"openai from the environment", nullptr,
       {{"QUARN_API_PROVIDER", "OpenAI"}, {"OPENAI_API_KEY", "k"}, {"OPENAI_ORGANIZATION", " org-2 "}},
       {.APIProvider = "openai", .APIKeySource = "env", .Organization = "org-2"}},
      {"openai's own organization", OpenAIProvider({.OrgID = "org-1"}), {{"OPENAI_ORG_ID", "org-e"}},
       {.APIProvider = "openai", .Organization = "org-1"}},
      {"unsupported", nullptr, {{"QUARN_MODEL_PROVIDER", "bogus"}}, {.APIProvider = "bogus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.Provider = c.provider;
    options.Env = c.env;
    AccountInfo info = providerAccountInfo(options);
    EXPECT_EQ(info.APIProvider, c.expected.APIProvider);
    EXPECT_EQ(info.APIKeySource, c.expected.APIKeySource) << "only the session's map is read";
    EXPECT_EQ(info.Organization, c.expected.Organization);
    EXPECT_EQ(info.TokenSource, c.expected.TokenSource);
  }
}

TEST(ContextUsageTest, TheAPIUsageNeedsAKeyAndIsReadLeniently) {
  runtime::ContextUsageReport report;
  report.TotalTokens = 10;
  report.MaxTokens = 200;
  report.Model = "m";
  // An object without keys is treated like a missing one, so the response never shows a usage
  // block made up only of zeros by default.
  report.APIUsage = jsonvalue::Object::New();
  EXPECT_FALSE(contextUsageResponse(report).APIUsage.has_value());
  report.APIUsage.reset();
  EXPECT_FALSE(contextUsageResponse(report).APIUsage.has_value());

  // The string "12" is read as 12, while the unreadable "x" and the absent creation count both
  // become 0 without spoiling the other fields.
  report.APIUsage = Obj(R"({"input_tokens":"12","output_tokens":3,"cache_read_input_tokens":"x"})");
  ContextUsageResponse r = contextUsageResponse(report);
  ASSERT_TRUE(r.APIUsage.has_value());
  EXPECT_EQ(r.APIUsage->InputTokens, 12);
  EXPECT_EQ(r.APIUsage->OutputTokens, 3);
  EXPECT_EQ(r.APIUsage->CacheCreationInputTokens, 0);
  EXPECT_EQ(r.APIUsage->CacheReadInputTokens, 0);
  EXPECT_EQ(r.TotalTokens, 10);
  EXPECT_EQ(r.MaxTokens, 200);
  EXPECT_EQ(r.Model, "m");
}

// Fills each list with one recognisable entry, so a field left out of the conversion shows up as a
// size of 0. The scalars use different values, which would also reveal two fields being swapped.
TEST(ContextUsageTest, EveryListOfTheReportReachesTheResponse) {
  runtime::ContextUsageReport report;
  report.RawMaxTokens = 100;
  report.AutoCompactThreshold = 80;
  report.IsAutoCompactEnabled = true;
  report.Percentage = 7;
  report.Categories = {{.Name = "Free space", .Tokens = 100, .Color = "#D1D5DB"}};
  report.MemoryFiles = {{.Name = "AGENTS.md"}};
  report.MCPTools = {{.Name = "mcp__a__b"}};
  report.Agents = {{.Name = "reviewer"}};
  report.DeferredBuiltinTools = {{.Name = "WebFetch"}};
  report.SystemTools = {{.Name = "Read"}};
  report.SystemPromptSections = {{.Name = "System prompt"}};
  // The grid is a list of rows that each hold cells, hence the extra braces and the double index
  // below.
  report.GridRows = {{{.Color = "#D1D5DB", .CategoryName = "Free space"}}};
  report.SlashCommands = {.TotalCommands = 2, .IncludedCommands = 2, .Tokens = 9};
  ContextUsageResponse r = contextUsageResponse(report);
  EXPECT_EQ(r.RawMaxTokens, 100);
  EXPECT_EQ(r.AutoCompactThreshold, 80);
  EXPECT_TRUE(r.IsAutoCompactEnabled);
  EXPECT_EQ(r.Percentage, 7);
  ASSERT_EQ(r.Categories.size(), 1u);
  EXPECT_EQ(r.Categories[0].Color, "#D1D5DB");
  ASSERT_EQ(r.MemoryFiles.size(), 1u);
  EXPECT_EQ(r.MemoryFiles[0].Name, "AGENTS.md");
  ASSERT_EQ(r.MCPTools.size(), 1u);
  ASSERT_EQ(r.Agents.size(), 1u);
  ASSERT_EQ(r.DeferredBuiltinTools.size(), 1u);
  ASSERT_EQ(r.SystemTools.size(), 1u);
  ASSERT_EQ(r.SystemPromptSections.size(), 1u);
  ASSERT_EQ(r.GridRows.size(), 1u);
  EXPECT_EQ(r.GridRows[0][0].CategoryName, "Free space");
  EXPECT_EQ(r.SlashCommands.Tokens, 9);
}

TEST(ContextUsageTest, TheRuntimeReportsItsConversationAndSkipsTheDream) {
  runtime::Config config;
  config.Model.Model = "m-ctx";
  SessionRuntime session(std::move(config));
  ASSERT_TRUE(session.rt);
  ContextUsageResponse report = contextUsageResponse(session.rt->contextUsage().ContextUsage("default"));
  EXPECT_EQ(report.Model, "m-ctx");
  EXPECT_GT(report.MaxTokens, 0);
  // Before any request the report measures the one that would be sent.
  EXPECT_GT(report.TotalTokens, 0);
  EXPECT_FALSE(report.SystemPromptSections.empty());
  EXPECT_FALSE(report.Categories.empty());
  // The grid has a fixed height here although the conversation holds no messages yet.
  EXPECT_EQ(report.GridRows.size(), 10u);

  // A closed gate is a normal outcome: the call succeeds and explains itself through Status and
  // Reason, so callers must not treat a skipped run as an error.
  auto dream = runtimeTryAutoDream(platform::Context::Background(), *session.rt);
  ASSERT_TRUE(dream.has_value());
  EXPECT_EQ(dream->Status, "skipped");
  EXPECT_EQ(dream->Reason, "gate_closed");
}

TEST(MessageRemovalTest, UUIDsAreCleanedBeforeTheConversationIsAsked) {
  // Ids are trimmed, blanks dropped and duplicates removed after trimming, so " a" and "a" count
  // as one. The order of first appearance is kept.
  EXPECT_EQ(normalizeMessageUUIDs({" a", "a", "", "b", " b ", "  "}), (std::vector<std::string>{"a", "b"}));

  SessionRuntime session;
  ASSERT_TRUE(session.rt);
  std::vector<protocol::ReceivedMessage> seeded;
  for (const char* id : {"a", "b", "c"}) {
    auto m = protocol::DecodeMessage(Obj(std::string(R"({"type":"user","uuid":")") + id +
                                         R"(","message":{"role":"user","content":"hi"}})"));
    ASSERT_TRUE(m.has_value());
    seeded.push_back(*m);
  }
  session.rt->SeedLocalMessages(seeded);
  // The raw list contains padding, a duplicate and a blank; after cleaning it names "a" and "b",
  // so only "c" may remain.
  ASSERT_TRUE(removeMessages(session.rt.get(), {" a", "a", "", "b"}).has_value());
  std::vector<std::string> left;
  for (const auto& m : session.rt->ConversationState()->Snapshot().Messages) left.push_back(m.UUID);
  EXPECT_EQ(left, (std::vector<std::string>{"c"}));

  // A list that is blank after cleaning is an error rather than a silent success. The next line
  // uses a valid id, so the missing runtime is what gets reported there.
  EXPECT_EQ(removeMessages(session.rt.get(), {" ", ""}).error().message(), "client: message uuid is required");
  EXPECT_TRUE(removeMessages(nullptr, {"a"}).error().Is(ErrSessionClosed()));
}

TEST(ReadStateAndRewindTest, BlankPathsAndMissingSnapshotsAnswerPlainly) {
  // The path is checked before the session: with no runtime in either call, a blank path gives the
  // path error and only a real path reaches the closed-session error.
  EXPECT_EQ(seedReadState(nullptr, "  ", 1).error().message(), "client: path is required");
  EXPECT_TRUE(seedReadState(nullptr, "/a", 1).error().Is(ErrSessionClosed()));
  // Unlike the read-state call, rewinding without a runtime returns a successful result that
  // carries the reason in its Error field, so callers have to look at that field as well.
  auto rewind = rewindFiles(nullptr, "u1", true);
  ASSERT_TRUE(rewind.has_value());
  EXPECT_EQ(rewind->Error, "file history snapshot not found");
  EXPECT_FALSE(rewind->CanRewind);
  EXPECT_TRUE(rewind->FilesChanged.empty());
}

// A provider of the host's own, of no family the account knows.
class HostProvider final : public Provider {
 public:
  // Fails if it is ever asked for a client; the test using it needs only a provider whose family
  // is not recognised.
  platform::Result<std::shared_ptr<provider::Client>> applyProvider(const ProviderApplyContext&) const override {
    return platform::Fail("host: no client");
  }
  std::string runtimeFallbackModel(const jsonvalue::StringMap&) const override { return ""; }
  std::string runtimeModel(const jsonvalue::StringMap&) const override { return ""; }
};

TEST(InitializationResultTest, ModelsAndAccountOnlyWhenKnown) {
  CleanClientEnv clean;
  {
    runtime::Config config;
    // No main model is configured, so the fallback stands in for it. The padding must be gone from
    // both the reported model and its entry in the list.
    config.Model.FallbackModel = " m-fallback ";
    SessionRuntime session(std::move(config));
    ASSERT_TRUE(session.rt);
    Options options;
    options.CWD = "/work";
    options.Env = {{"DIREDIZAR_API_KEY", "k"}};
    InitializationResult r = initializationResult(*session.rt, options, "s1");
    EXPECT_EQ(r.SessionID, "s1");
    EXPECT_EQ(r.CWD, "/work");
    EXPECT_EQ(r.Model, "m-fallback");
    ASSERT_EQ(r.Models.size(), 1u);
    EXPECT_EQ(r.Models[0].ID, "m-fallback");
    EXPECT_EQ(r.Models[0].DisplayName, "m-fallback");
    EXPECT_EQ(r.Models[0].Vendor, "diredizar");
    ASSERT_TRUE(r.Account.has_value());
    EXPECT_EQ(r.Account->APIKeySource, "env");
    EXPECT_EQ(r.PermissionMode, "default");
    EXPECT_EQ(r.AvailableOutputStyles, (std::vector<std::string>{"default"}));
    EXPECT_TRUE(r.OutputStyle.empty());
    EXPECT_EQ(r.FastModeState, "off");
    for (const auto& command : r.Commands) EXPECT_FALSE(command.Name.empty());
  }
  SessionRuntime session;
  ASSERT_TRUE(session.rt);
  Options options;
  // With neither a model nor a known provider family, the result leaves out the model list and the
  // account instead of filling in guesses.
  options.Provider = std::make_shared<HostProvider>();
  InitializationResult r = initializationResult(*session.rt, options, "s1");
  EXPECT_TRUE(r.Model.empty());
  EXPECT_TRUE(r.Models.empty());
  EXPECT_FALSE(r.Account.has_value());
}

// A started engine whose provider reads the session's environment and is
// never called.
class ControlViewTest : public ::testing::Test {
 protected:
  // Persistence is off so the session is not saved. If the start fails, the ASSERT ends the setup
  // and gtest skips the test body but still runs TearDown.
  void SetUp() override {
    Options o;
    o.CWD = clean_.project.str();
    o.Model = "m-view";
    o.Session.Persist = false;
    o.Env = {{"DIREDIZAR_API_KEY", "test-key"}, {"DIREDIZAR_BASE_URL", "http://127.0.0.1:1"}};
    engine_ = std::make_unique<SessionEngine>(o);
    auto started = engine_->start(ctx_);
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  // Runs after the test that closes the engine itself too, so a second close has to succeed. The
  // null check covers a setup that ended before the engine was created.
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->close(ctx_).has_value());
    }
  }
  // What the engine emitted so far; the queue is read without waiting.
  std::vector<protocol::ReceivedMessage> drained() {
    std::vector<protocol::ReceivedMessage> out;
    while (auto m = engine_->streams().Messages->TryReceive()) out.push_back(std::move(*m));
    return out;
  }

  // Members are destroyed in reverse order, so the engine goes away before the environment it was
  // started in. Keep this one declared first.
  CleanClientEnv clean_;
  platform::Context ctx_ = platform::Context::Background();
  std::unique_ptr<SessionEngine> engine_;
};

TEST_F(ControlViewTest, PermissionModesPassTheGuardAndAnnounceThemselves) {
  SessionControl& control = engine_->control();
  auto refused = control.SetPermissionMode(ctx_, " bypassPermissions");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "client: bypassPermissions requires allowDangerouslySkipPermissions at session launch");
  // The refusal must not be announced. An empty queue here also means that starting the engine
  // left no message behind, so the single message counted below belongs to the next call.
  EXPECT_TRUE(drained().empty());

  ASSERT_TRUE(control.SetPermissionMode(ctx_, "").has_value());
  auto emitted = drained();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(emitted[0].Raw.Get("status")), "permission_mode_changed");
  EXPECT_EQ(jsonvalue::StringValue(emitted[0].Raw.Get("permission_mode")), "default");
  // The blank request is stored as "default", and the initialization result below has to agree
  // with the stored options.
  EXPECT_EQ(engine_->options().Runtime.PermissionMode, "default");

  auto init = control.InitializationResult(ctx_);
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->PermissionMode, "default");
  EXPECT_EQ(init->Account->APIKeySource, "env");
}

TEST_F(ControlViewTest, AFailedEnvironmentUpdateLeavesTheOptionsAsTheyWere) {
  SessionControl& control = engine_->control();
  Options before = engine_->options();
  // The provider key is what makes this update fail. The model key travels with it to show that
  // the whole update is undone, including the part that would have been valid alone.
  auto failed = control.UpdateEnvironment(ctx_, {{"QUARN_API_PROVIDER", "bogus"}, {"DIREDIZAR_MODEL", "other"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "client: provider mode \"bogus\" is not implemented");
  Options after = engine_->options();
  EXPECT_EQ(after.Env, before.Env);
  EXPECT_EQ(after.Model, before.Model);
  // The account is worked out from the options, so naming the old provider confirms that no trace
  // of "bogus" is left in them.
  EXPECT_EQ(providerAccountInfo(after).APIProvider, "diredizar");

  ASSERT_TRUE(control.UpdateEnvironment(ctx_, {{"DIREDIZAR_MODEL", "m-env"}}).has_value());
  EXPECT_EQ(engine_->options().Model, "m-env");
  EXPECT_EQ(engine_->options().Env.at("DIREDIZAR_MODEL"), "m-env");
}

// No turn is run here; the effects are read straight from the engine's options.
TEST_F(ControlViewTest, OptionOnlyControlsChangeWhatTheNextTurnReads) {
  SessionControl& control = engine_->control();
  ASSERT_TRUE(control.SetMaxThinkingTokens(ctx_, 2048).has_value());
  ASSERT_TRUE(control.SetModel(ctx_, "m-next").has_value());
  EXPECT_EQ(engine_->options().Runtime.MaxThinkingTokens, 2048);
  EXPECT_EQ(engine_->options().Model, "m-next");
  EXPECT_EQ(control.RemoveMessages(ctx_, {" ", ""}).error().message(), "client: message uuid is required");
  // The test has added no messages with these ids, yet the removal succeeds: unknown ids are not
  // an error, only a list without usable ids is.
  EXPECT_TRUE(control.RemoveMessages(ctx_, {" a", "a", "", "b"}).has_value());
  auto usage = control.ContextUsage(ctx_);
  ASSERT_TRUE(usage.has_value());
  EXPECT_FALSE(usage->APIUsage.has_value());
  EXPECT_EQ(control.TryAutoDream(ctx_)->Reason, "gate_closed");
  EXPECT_EQ(control.RewindFiles(ctx_, "u1", false)->Error, "file history snapshot not found");
}

// The control view can still be fetched and called after the close. Each operation tried here must
// report the closed session instead of reaching for the runtime.
TEST_F(ControlViewTest, AfterCloseEveryControlAnswersSessionClosed) {
  ASSERT_TRUE(engine_->close(ctx_).has_value());
  SessionControl& control = engine_->control();
  EXPECT_TRUE(control.SetPermissionMode(ctx_, "plan").error().Is(ErrSessionClosed()));
  EXPECT_TRUE(control.SetModel(ctx_, "m").error().Is(ErrSessionClosed()));
  EXPECT_TRUE(control.UpdateEnvironment(ctx_, {{"A", "1"}}).error().Is(ErrSessionClosed()));
  EXPECT_TRUE(control.ContextUsage(ctx_).error().Is(ErrSessionClosed()));
  EXPECT_TRUE(control.InitializationResult(ctx_).error().Is(ErrSessionClosed()));
  EXPECT_TRUE(control.StopTask(ctx_, "t1").error().Is(ErrSessionClosed()));
  EXPECT_TRUE(control.ControlSubagent(ctx_, "tu", "status", {}).error().Is(ErrSessionClosed()));
  EXPECT_TRUE(interruptSession(*engine_, ctx_).error().Is(ErrSessionClosed()));
  // Setting "plan" above had to fail before storing anything; a mode saved by a refused call would
  // show up here.
  EXPECT_NE(engine_->options().Runtime.PermissionMode, "plan") << "nothing was stored";
}

}  // namespace
}  // namespace quarn::client
