/*
 * Builds runtime configurations from client Options under controlled environments and compares the
 * fields that come out. Each fixture test starts from base(), changes a few options, and passes
 * them through built(), which reports a failed build and hands back the config. Environment values
 * arrive two ways, through the Env map in the options and through real process variables set for a
 * scope, and several tests pin down which of the two is consulted. The remaining cases cover MCP
 * server merging, credential descriptors, session choice, thinking and context edits, and the
 * adapter around the host's summary handler.
 */
#include "client/runtime_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "client/client_env.h"
#include "client/normalize.h"

namespace quarn::client {
namespace {

class RuntimeConfigTest : public ::testing::Test {
 protected:
  // The working directory is the fixture's project directory. An empty env map is the default, so
  // a test that sets only a process variable can show whether the builder falls back to it.
  Options base(env::Map env = {}) const {
    Options o;
    o.CWD = clean_.project.str();
    o.Env = std::move(env);
    return o;
  }
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
  // build the caller therefore goes on with a default Config, and later mismatches in the same
  // test may only be consequences. The streamed error is evaluated only on failure, so a good
  // result is never asked for its error.
  runtime::Config built(const Options& o, const LatestSessionLookup& latest = {}) const {
    auto got = buildRuntimeConfig(o, latest);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : runtime::Config{};
  }
  CleanClientEnv clean_;
};

TEST_F(RuntimeConfigTest, EntrypointDecidesResourceTools) {
  // The main variable is matched exactly: " sdk-amber" keeps its leading space, is passed on
  // unchanged and does not hide the tools. The agent SDK variable is trimmed instead, so "
  // sdk-delta " ends up as "sdk-delta" under QUARN_ENTRYPOINT. With neither set, the entrypoint is
  // "sdk-core".
  struct Case {
    env::Map env;
    bool hide;
    std::string entrypoint;
  } cases[] = {
      {{}, false, "sdk-core"},
      {{{"QUARN_ENTRYPOINT", "sdk-amber"}}, true, "sdk-amber"},
      {{{"QUARN_ENTRYPOINT", " sdk-amber"}}, false, " sdk-amber"},
      {{{"QUARN_ENTRYPOINT", "sdk-birchwood"}}, true, "sdk-birchwood"},
      {{{"QUARN_AGENT_SDK_ENTRYPOINT", " sdk-delta "}}, false, "sdk-delta"},
      {{{"QUARN_ENTRYPOINT", "qrn"}}, false, "qrn"},
  };
  for (const Case& c : cases) {
    runtime::Config cfg = built(base(c.env));
    EXPECT_EQ(cfg.HideMCPResourceTools, c.hide) << c.entrypoint;
    EXPECT_EQ(cfg.Env.at("QUARN_ENTRYPOINT"), c.entrypoint);
  }
  // The options map is empty here, so a true result can only come from the process variable.
  testing::ScopedEnv process("QUARN_ENTRYPOINT", "sdk-amber");
  EXPECT_TRUE(built(base()).HideMCPResourceTools);
}

TEST_F(RuntimeConfigTest, ContextWindowAndOutputTokenOverride) {
  // Zero, negative and non-numeric values all give 0, while " 150000 " is trimmed and parsed. The
  // same number must reach both the top-level config and the workspace tools.
  struct Window {
    std::string value;
    int64_t want;
  } windows[] = {{"0", 0}, {"-1", 0}, {"x", 0}, {" 150000 ", 150000}};
  for (const Window& w : windows) {
    runtime::Config cfg = built(base({{"QUARN_MAX_CONTEXT_TOKENS", w.value}}));
    EXPECT_EQ(cfg.ContextWindow, w.want) << w.value;
    EXPECT_EQ(cfg.Tools.Workspace.ContextWindow, w.want) << w.value;
  }
  {
    testing::ScopedEnv process("QUARN_MAX_CONTEXT_TOKENS", "9000");  // only the map is read
    EXPECT_EQ(built(base()).ContextWindow, 0);
  }
  // Being set matters separately from being valid: "0" and "abc" give no override, yet still mark
  // the source as "env" and turn escalation off. A blank value counts as unset and leaves both
  // alone.
  struct Output {
    std::optional<std::string> value;
    int64_t override_;
    bool disabled;
  } outputs[] = {{"8000", 8000, true}, {"0", 0, true}, {"abc", 0, true}, {std::nullopt, 0, false}, {" ", 0, false}};
  for (const Output& o : outputs) {
    env::Map env;
    if (o.value) env["QUARN_MAX_OUTPUT_TOKENS"] = *o.value;
    runtime::Config cfg = built(base(env));
    EXPECT_EQ(cfg.Model.MaxOutputTokensOverride, o.override_) << o.value.value_or("unset");
    EXPECT_EQ(cfg.Model.MaxOutputTokensSource, o.disabled ? "env" : "") << o.value.value_or("unset");
    EXPECT_EQ(cfg.DisableMaxOutputTokensEscalation, o.disabled) << o.value.value_or("unset");
  }
}

// Echoes each message back and counts the calls, so a test can tell that this very instance
// answered.
class Host : public mcp::SDKMCPServer {
 public:
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context&, const jsonvalue::Object& m) override {
    ++calls;
    return m;
  }
  int calls = 0;
};

TEST_F(RuntimeConfigTest, MCPServersWinOverTheConfigurationText) {
  Options o = base();
  auto host = std::make_shared<Host>();
  o.MCP.Servers = {{"x", mcp::HTTPServerConfig{"https://given", {}, "", {}}}};
  o.MCP.SDKServers = {{"h", host}};
  // Three sources are merged here. Server "x" is in both the typed list and this text, and the
  // typed URL must win over the "parsed" command. "y" exists only in the text and is kept, "off"
  // is dropped because it is disabled, and the SDK server "h" is listed by name and type only.
  o.MCP.Config = R"({"mcpServers": {"x": {"command": "parsed"}, "y": {"command": "other"},
                                     "off": {"command": "z", "disabled": true}}})";
  o.MCP.StrictConfig = true;
  runtime::Config cfg = built(o);
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(cfg.MCPSerialized)),
            R"({"h":{"name":"h","scope":"dynamic","type":"sdk"},"x":{"scope":"dynamic","type":"http","url":"https://given"},"y":{"command":"other","scope":"dynamic"}})");
  // Only the SDK server runs inside the process, so "x" and "y" must not show up in the local
  // registry.
  ASSERT_EQ(cfg.LocalMCPServers.size(), 1u);
  // The registry's local server answers through the host's instance.
  jsonvalue::Object ping{{"method", jsonvalue::Value("ping")}};
  auto answer = cfg.LocalMCPServers.at("h")->HandleMessage(platform::Context::Background(), ping);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(host->calls, 1);
  EXPECT_EQ(jsonvalue::StringValue(answer->Get("method")), "ping");
  EXPECT_TRUE(cfg.StrictMCPConfig);

  // Typed servers are still set at this point, yet text without an mcpServers object fails the
  // whole build.
  o.MCP.Config = R"({"servers": {}})";
  auto failed = buildRuntimeConfig(o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "mcp: config must contain mcpServers object");
}

TEST_F(RuntimeConfigTest, CredentialsPreferADescriptor) {
  // The key is written and the write end closed before the build, so a reader that runs to end of
  // file finishes instead of blocking. The nine bytes include the surrounding spaces and the
  // newline, which must be trimmed from the result.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], " fd-key \n", 9), 9);
  ::close(fds[1]);
  runtime::Config cfg;
  {
    // The descriptor is inherited by the process, so its variable is read there.
    testing::ScopedEnv descriptor("QUARN_API_KEY_FILE_DESCRIPTOR", std::to_string(fds[0]));
    cfg = built(base({{"DIREDIZAR_API_KEY", "env-key"}, {"DIREDIZAR_AUTH_TOKEN", "token"}}));
  }
  ::close(fds[0]);
  // The descriptor's key beats "env-key" from the map. The token has no descriptor, so the
  // variable's value fills the field despite its FromFD name.
  EXPECT_EQ(cfg.Bootstrap.APIKeyFromFD, "fd-key");
  EXPECT_EQ(cfg.Bootstrap.OAuthTokenFromFD, "token");
  EXPECT_EQ(built(base({{"DIREDIZAR_API_KEY", " env-key "}})).Bootstrap.APIKeyFromFD, "env-key");
}

TEST_F(RuntimeConfigTest, SessionIdsAndContinue) {
  int lookups = 0;
  // Returns a padded id to check trimming and counts its calls, because the lookup should run only
  // when nothing else names the session.
  LatestSessionLookup latest = [&](std::string_view, std::string_view) {
    ++lookups;
    return std::string(" latest ");
  };
  // In the first row an explicit id beats ContinueLatest and no lookup happens. In the second, the
  // looked-up id becomes the resume id while SessionID stays empty. In the last, both are given:
  // the bootstrap takes "s" as its id and "r" as its source.
  struct Case {
    bool continueLatest;
    std::string resume, id;
    std::string wantResume, wantSession, wantBootstrapID, wantSource;
    int wantLookups;
  } cases[] = {
      {true, "", " given ", "", "given", "given", "given", 0},
      {true, "", "", "latest", "", "latest", "latest", 1},
      {false, " r ", "", "r", "", "r", "r", 0},
      {false, "r", "s", "r", "s", "s", "r", 0},
  };
  for (const Case& c : cases) {
    lookups = 0;
    Options o = base();
    o.Session.ContinueLatest = c.continueLatest;
    o.Session.ResumeID = c.resume;
    o.Session.ID = c.id;
    runtime::Config cfg = built(o, latest);
    EXPECT_EQ(cfg.Session.Resume, c.wantResume);
    EXPECT_EQ(cfg.Session.SessionID, c.wantSession);
    EXPECT_EQ(cfg.Bootstrap.SessionID, c.wantBootstrapID);
    EXPECT_EQ(cfg.Bootstrap.SessionSource, c.wantSource);
    EXPECT_EQ(lookups, c.wantLookups);
  }
  // Continuing when the lookup finds no session is not an error; the bootstrap ids simply stay
  // empty.
  Options fresh = base();
  fresh.Session.ContinueLatest = true;
  runtime::Config cfg = built(fresh, [](std::string_view, std::string_view) { return std::string(); });
  EXPECT_TRUE(cfg.Bootstrap.SessionID.empty() && cfg.Bootstrap.SessionSource.empty());
}

TEST_F(RuntimeConfigTest, FlagSettingsAndPreviewFormat) {
  Options o = base();
  o.Settings = "{}";
  runtime::Config empty = built(o);
  // A value that starts with "{" is inline JSON, never a file name.
  EXPECT_TRUE(empty.Bootstrap.FlagSettingsPath.empty());
  EXPECT_FALSE(empty.Bootstrap.FlagSettingsInline.IsNull());
  // The leading space checks that the value is trimmed before its first character decides between
  // inline JSON and a path.
  o.Settings = R"( {"model": "m"} )";
  runtime::Config inline_ = built(o);
  EXPECT_TRUE(inline_.Bootstrap.FlagSettingsPath.empty());
  EXPECT_EQ(jsonvalue::StringValue(inline_.Bootstrap.FlagSettingsInline.Get("model")), "m");
  o.Settings = "";
  EXPECT_TRUE(built(o).Bootstrap.FlagSettingsPath.empty());

  testing::ScopedEnv process("QUARN_QUESTION_PREVIEW_FORMAT", "markdown");
  // "HTML" in the option is not accepted as a format, so the map's " html " is used after
  // trimming. Once the map is cleared the process variable decides, which shows the order: option,
  // then map, then process.
  Options p = base({{"QUARN_QUESTION_PREVIEW_FORMAT", " html "}});
  p.Tools.AskUserQuestionPreviewFormat = "HTML";
  EXPECT_EQ(resolveQuestionPreviewFormat(p), "html");
  p.Env.clear();
  EXPECT_EQ(resolveQuestionPreviewFormat(p), "markdown");
  p.Tools.AskUserQuestionPreviewFormat = "markdown ";
  EXPECT_EQ(built(p).Tools.Workspace.QuestionPreviewFormat, "markdown");
}

TEST_F(RuntimeConfigTest, ContextManagementAndNativeThinking) {
  Options o = base({{"USE_API_CLEAR_TOOL_USES", "1"}});
  EXPECT_FALSE(hasNativeThinkingEnabled(o));
  // The type is compared without regard to case or outer spaces. "adaptive" turns thinking on even
  // with a budget of 0, and the disabling variable overrides both a thinking config and a token
  // limit.
  o.Runtime.Thinking = ThinkingConfig{" Disabled ", 0, ""};
  EXPECT_FALSE(hasNativeThinkingEnabled(o));
  o.Runtime.Thinking = ThinkingConfig{"adaptive", 0, ""};
  EXPECT_TRUE(hasNativeThinkingEnabled(o));
  o.Env["QUARN_DISABLE_THINKING"] = "1";
  EXPECT_FALSE(hasNativeThinkingEnabled(o));
  o.Runtime.Thinking.reset();
  o.Runtime.MaxThinkingTokens = 100;
  EXPECT_FALSE(hasNativeThinkingEnabled(o));
  o.Env.erase("QUARN_DISABLE_THINKING");
  EXPECT_TRUE(hasNativeThinkingEnabled(o));

  auto derived = built(o).APIContextManagement;
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(derived->Edits.size(), 2u);  // clear thinking and clear tool uses

  protocol::ContextManagementConfig explicit_;
  explicit_.Edits.push_back({"clear_tool_uses_20250919", std::nullopt, jsonvalue::Value(jsonvalue::Object{
                                 {"type", jsonvalue::Value("tool_uses")}}), {}, {"Read"}, std::nullopt});
  // An explicit config replaces the derived one instead of adding to it: the variable and the
  // token limit are still set, yet one edit remains.
  o.Runtime.APIContextManagement = explicit_;
  runtime::Config cfg = built(o);
  ASSERT_TRUE(cfg.APIContextManagement.has_value());
  ASSERT_EQ(cfg.APIContextManagement->Edits.size(), 1u);
  // Changing the options after the build must not reach the config, so the edits and their tool
  // lists have to be copied deeply.
  o.Runtime.APIContextManagement->Edits[0].ExcludeTools.push_back("Write");
  EXPECT_EQ(cfg.APIContextManagement->Edits[0].ExcludeTools, std::vector<std::string>{"Read"});
  EXPECT_EQ(cfg.APIContextManagement->Edits[0].Type, "clear_tool_uses_20250919");
}

TEST_F(RuntimeConfigTest, OptionsReachTheirRuntimeFields) {
  Options o = base({{"QUARN_COORDINATOR_MODE", "yes"}, {"QUARN_PLAN_MODEL", "small"}});
  // This single alias fills two fields, the main model and the plan model, as the first two
  // expectations show.
  o.Model = "largeplan";
  o.Betas = {"b1"};
  o.Tools.Allow = std::vector<std::string>{"Read"};
  o.AdditionalDirectories = {"/extra"};
  o.SettingSources = std::vector<std::string>{"user"};
  o.Skills = {"only", {"s"}, {"d"}};
  o.OutputFormat = OutputFormat{jsonvalue::Object{{"type", jsonvalue::Value("object")}}};
  o.Runtime.TaskBudget = TaskBudget{100, 40};
  o.Runtime.PermissionMode = "bypassPermissions";
  o.Session.Persist = false;
  o.Session.Title = " t ";
  o.Agent = "main";
  runtime::Config cfg = built(o);
  EXPECT_EQ(cfg.Model.Model, "zadivo-mezzo-4-6");
  EXPECT_EQ(cfg.Model.PlanModel, "zadivo-grando-4-6");
  EXPECT_EQ(cfg.Model.OutputFormat->Type, "json_schema");
  EXPECT_EQ(cfg.Model.TaskBudget, (provider::TaskBudget{100, 40}));
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(cfg.JSONSchema)), R"({"type":"object"})");
  EXPECT_TRUE(cfg.Bootstrap.CoordinatorMode);
  EXPECT_TRUE(cfg.Tools.Catalog.CoordinatorMode);
  EXPECT_TRUE(cfg.Bootstrap.PermissionModeBypass);
  EXPECT_TRUE(cfg.Bootstrap.SessionPersistenceOff);
  EXPECT_TRUE(cfg.Session.DisablePersistence);
  EXPECT_EQ(cfg.Session.Title, "t");
  EXPECT_EQ(cfg.Bootstrap.ClientType, "sdk");
  EXPECT_EQ(cfg.Bootstrap.MainThreadAgentType, "main");
  EXPECT_EQ(cfg.Bootstrap.SDKBetas, std::vector<std::string>{"b1"});
  EXPECT_EQ(cfg.Tools.Permission.AllowedTools, std::vector<std::string>{"Read"});
  EXPECT_EQ(cfg.Tools.Skills.Options.Names, std::vector<std::string>{"s"});
  EXPECT_EQ(cfg.Project.SettingSources, std::vector<std::string>{"user"});
  EXPECT_TRUE(cfg.Project.LoadSettingsHooks);
  EXPECT_EQ(cfg.HostStateDirectories, std::vector<std::string>{"/extra"});
  EXPECT_EQ(cfg.ConfigDir, clean_.home.dir().Join(".quarn").string());
  // No summary handler was given, so the runner must stay empty rather than wrap an empty handler.
  EXPECT_FALSE(cfg.PostTurnSummaryRunner);
}

TEST_F(RuntimeConfigTest, PostTurnSummaryAdapterConvertsBothWays) {
  // Filled by the handler through a reference capture, which lets the test check the converted
  // request as well as the converted result.
  PostTurnSummaryRequest seen;
  PostTurnSummaryHandler handler = [&](const platform::Context&, const PostTurnSummaryRequest& r) {
    seen = r;
    return platform::Result<PostTurnSummaryResult>(
        PostTurnSummaryResult{"blocked", "detail", true, "title", "desc", "recent", "needs", {"https://a"}});
  };
  loop::PostTurnSummaryRunner runner = postTurnSummaryAdapter(handler);
  ASSERT_TRUE(runner);
  loop::PostTurnSummaryRequest request{"s", "m", "u", "text", {}, {}};
  auto got = runner(platform::Context::Background(), request);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(seen.SessionID, "s");
  EXPECT_EQ(seen.SummarizesUUID, "u");
  EXPECT_EQ(seen.AssistantText, "text");
  EXPECT_EQ(got->StatusCategory, "blocked");
  EXPECT_TRUE(got->IsNoteworthy);
  EXPECT_EQ(got->NeedsAction, "needs");
  EXPECT_EQ(got->ArtifactURLs, std::vector<std::string>{"https://a"});

  // A handler's error must come through the adapter with its message unchanged.
  PostTurnSummaryHandler failing = [](const platform::Context&, const PostTurnSummaryRequest&) {
    return platform::Result<PostTurnSummaryResult>(platform::Fail("host: no summary"));
  };
  EXPECT_EQ(postTurnSummaryAdapter(failing)(platform::Context::Background(), request).error().message(),
            "host: no summary");
}

}  // namespace
}  // namespace quarn::client
