/*
 * Builds runtimes from configurations confined to a temporary directory and checks what assembly
 * produced and how later changes spread. Most tests go through one helper that wraps the
 * factories, so that the assembly steps and the configurations handed to the tool executor and the
 * MCP registry can be inspected next to the finished runtime. Tests that expect construction to
 * fail call the constructor directly, since the helper treats failure as a test failure. Settings
 * such as session id, environment and permission mode are held in several places at once, so tests
 * change them through the runtime and then compare the copies.
 */
#include "agent/runtime/runtime.h"

#include <gtest/gtest.h>

#include "support/fake_hooks.h"
#include "support/session/recording_recorder.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

// A configuration that reads nothing outside its own temporary directory.
Config isolatedConfig(const testing::TempDir& dir) {
  Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.ConfigDir = config.ConfigDir;
  config.Project.CWD = dir.Join("project").string();
  // Tools work in the temporary root, while configuration and project get subdirectories of it.
  // The tests declare the directory before the runtime, so it is removed only after the runtime is
  // gone.
  config.Tools.Workspace.WorkingDirectory = dir.str();
  return config;
}

// What a build left behind: the runtime, null if construction failed, the traced steps in order,
// and the configurations the two factories were called with. An empty optional means that assembly
// never reached that factory.
struct Built {
  std::shared_ptr<Runtime> runtime;
  std::vector<std::string> steps;
  std::optional<executor::Config> executorConfig;
  std::optional<mcpclient::RegistryOptions> mcpOptions;
};

// Replaces the trace and the executor and MCP factories in the given collaborators, so a test
// cannot pass its own versions of these three. Other collaborators, such as a recorder factory,
// are kept. The wrapped factories still create the real objects.
Built build(Config config, Collaborators collaborators = {}) {
  Built out;
  collaborators.Trace = [&out](std::string_view step) { out.steps.emplace_back(step); };
  collaborators.NewToolExecutor = [&out](const executor::Config& tools) {
    out.executorConfig = tools;
    return executor::NewRuntime(tools);
  };
  collaborators.NewMCPRegistry = [&out](mcpclient::RegistryOptions options) {
    // The copy has to come before the move below, which may leave the options emptied.
    out.mcpOptions = options;
    return mcpclient::NewRegistry(std::move(options));
  };
  auto runtime = Runtime::New(std::move(config), std::move(collaborators));
  // A non-fatal check, because gtest's ASSERT macros only work in functions that return void.
  // After a failure the pointer stays null, which is why the tests assert on it before they use
  // it.
  EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().message());
  if (runtime) out.runtime = *runtime;
  return out;
}

// Succeeds with an empty output. It is there so that a configuration contains a host callback, and
// the test using it looks at the wiring, not at the answer.
hook::Callback noopCallback() {
  return [](const platform::Context&, const hook::Input&,
            const std::string&) -> platform::Result<hook::Output> { return hook::Output{}; };
}

// The whole sequence is compared, so adding, dropping or moving a traced step fails here. The
// order carries dependencies: the session id is passed to bootstrap and recorder only after both
// exist, and the tool executor is made before the MCP registry.
TEST(RuntimeNewTest, AssemblyStepsRunInOrder) {
  testing::TempDir dir;
  Built built = build(isolatedConfig(dir));
  EXPECT_EQ(built.steps, (std::vector<std::string>{
                             "hooks_set_aside", "workspace", "compact_state", "session_summary",
                             "recorder", "workspace_snapshot", "hook_registrar", "tool_config",
                             "permission_review", "agent_definitions", "callback_runner",
                             "session_hooks", "file_checkpoints", "session_id_getter", "bootstrap",
                             "session_trust", "instructions", "session_id_to_bootstrap",
                             "session_id_to_recorder", "coordinator_mode", "teleported_session",
                             "resume_state", "coordinator_mode_restored", "plan_slug_getter",
                             "host_state", "lifecycle", "tool_executor", "mcp_registry", "return"}));
  ASSERT_TRUE(built.runtime);
  EXPECT_NE(built.runtime->ConversationState(), nullptr);
  EXPECT_NE(built.runtime->Query(), nullptr);
  built.runtime->Close();
  // Closing a second time must do no harm, since an owner may close a runtime that has been closed
  // before.
  built.runtime->Close();
}

// Assembly stops at the first failing step. The trace ends with "workspace", the recorder factory
// is never called, and the cause comes back with its identity and its text unchanged instead of
// being wrapped.
TEST(RuntimeNewTest, FailingWorkspaceRefreshFailsBeforeAnyRecorder) {
  testing::TempDir dir;
  std::vector<std::string> steps;
  bool recorderMade = false;
  const platform::Error cause("workspace: cannot read agents");
  Collaborators collaborators;
  collaborators.NewWorkspace = [&](const workspace::Config&)
      -> platform::Result<std::shared_ptr<workspace::Registry>> { return std::unexpected(cause); };
  collaborators.NewRecorder = [&](session::Config c) {
    recorderMade = true;
    return session::NewRecorder(std::move(c));
  };
  collaborators.Trace = [&](std::string_view step) { steps.emplace_back(step); };
  auto runtime = Runtime::New(isolatedConfig(dir), collaborators);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_TRUE(runtime.error().Is(cause));
  EXPECT_EQ(runtime.error().message(), "workspace: cannot read agents");
  EXPECT_FALSE(recorderMade);
  EXPECT_EQ(steps, (std::vector<std::string>{"hooks_set_aside", "workspace"}));
}

// Covers three starting points: no id at all, different ids on both sides, and an id known only to
// the recorder.
TEST(RuntimeNewTest, SessionIDsAreReconciledBothWays) {
  testing::TempDir dir;
  {
    Built built = build(isolatedConfig(dir));
    ASSERT_TRUE(built.runtime);
    // With nothing configured, an id is generated and shared. The recorder and the runtime both
    // report it, and the "fallback" argument is not used because a current id exists.
    std::string generated = built.runtime->Bootstrap()->Snapshot().SessionID;
    EXPECT_FALSE(generated.empty());
    EXPECT_EQ(built.runtime->Session()->CurrentSessionID(""), generated);
    EXPECT_EQ(built.runtime->CurrentSessionID("fallback"), generated);
  }
  {
    Config config = isolatedConfig(dir);
    // When each side brings its own id, neither overwrites the other: bootstrap keeps "boot-id"
    // and the recorder stays on "resume-id".
    config.Bootstrap.SessionID = "boot-id";
    config.Session.Resume = "resume-id";
    Built built = build(std::move(config));
    ASSERT_TRUE(built.runtime);
    EXPECT_EQ(built.runtime->Bootstrap()->Snapshot().SessionID, "boot-id");
    EXPECT_EQ(built.runtime->Session()->CurrentSessionID(""), "resume-id");
  }
  {
    Config config = isolatedConfig(dir);
    // Here only the recorder side has an id, so bootstrap takes it over instead of generating a
    // new one.
    config.Session.SessionID = "recorded-id";
    Built built = build(std::move(config));
    ASSERT_TRUE(built.runtime);
    EXPECT_EQ(built.runtime->Bootstrap()->Snapshot().SessionID, "recorded-id");
  }
}

// No id is configured, so the generated one has to be passed to the recorder. When the recorder
// refuses it, construction fails with the recorder's message rather than leaving the two sides
// with different ids.
TEST(RuntimeNewTest, RecorderRefusingTheSessionIDFailsNew) {
  testing::TempDir dir;
  Collaborators collaborators;
  collaborators.NewRecorder = [](session::Config c) {
    auto recorder = std::make_shared<testing::RecordingRecorder>(c);
    recorder->FailOn("UpdateSessionID", "session: cannot move transcript");
    return recorder;
  };
  auto runtime = Runtime::New(isolatedConfig(dir), collaborators);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "session: cannot move transcript");
}

// Unset and false are different inputs: leaving the trust setting out counts as accepted, while an
// explicit false must survive assembly.
TEST(RuntimeNewTest, AbsentTrustBecomesTrueAndFalseStays) {
  testing::TempDir dir;
  Built absent = build(isolatedConfig(dir));
  ASSERT_TRUE(absent.runtime);
  EXPECT_TRUE(absent.runtime->Bootstrap()->Snapshot().SessionTrustAccepted);
  Config config = isolatedConfig(dir);
  config.Bootstrap.SessionTrustAccepted = false;
  Built refused = build(std::move(config));
  ASSERT_TRUE(refused.runtime);
  EXPECT_FALSE(refused.runtime->Bootstrap()->Snapshot().SessionTrustAccepted);
}

TEST(RuntimeNewTest, PromptCacheSettingsReachTheLoop) {
  testing::TempDir dir;
  Config config = isolatedConfig(dir);
  // The eligibility switch together with the "*" allowlist gives the main thread a one-hour
  // lifetime. Without a fork context the cache key stays empty, and the padded agent id is trimmed
  // to "agent-7".
  config.Env = {{"QUARN_PROMPT_CACHE_1H_ELIGIBLE", "1"}, {"QUARN_PROMPT_CACHE_1H_ALLOWLIST", "*"}};
  config.PromptCacheAgentID = "  agent-7 ";
  Built plain = build(config);
  ASSERT_TRUE(plain.runtime);
  const loop::Config& loopConfig = plain.runtime->Query()->Config();
  EXPECT_EQ(loopConfig.PromptCacheQuerySource, "repl_main_thread");
  EXPECT_EQ(loopConfig.PromptCacheTTL, "1h");
  EXPECT_EQ(loopConfig.PromptCacheKey, "");
  EXPECT_EQ(loopConfig.PromptCacheAgentID, "agent-7");

  // The fork context overrides the environment. Its blank lifetime trims to an empty string and
  // replaces the "1h" that the same variables gave above, while " parent-key " is trimmed and used
  // as the key.
  config.ForkCacheContext = ForkCacheContext{.PromptCacheKey = " parent-key ", .PromptCacheTTL = "  "};
  Built forked = build(config);
  ASSERT_TRUE(forked.runtime);
  EXPECT_EQ(forked.runtime->Query()->Config().PromptCacheTTL, "");
  EXPECT_EQ(forked.runtime->Query()->Config().PromptCacheKey, "parent-key");
}

// Follows one configuration to two places: the executor receives the hooks in a form it can run,
// while the snapshot shows the settings as the caller gave them.
TEST(RuntimeNewTest, SnapshotKeepsCallerHooksAndIsADeepCopy) {
  testing::TempDir dir;
  Config config = isolatedConfig(dir);
  config.Hooks["PreToolUse"] = {hook::Matcher{.Pattern = "Bash", .Hooks = {noopCallback()}}};
  config.Tools.Hooks.HTTPAllowedURLs = {"https://hooks.example"};
  config.AgentDefinitions["helper"] = agent::Definition{.Description = "helps", .Prompt = "p"};
  config.Env = {{"A", "1"}};
  config.JSONSchema = jsonvalue::Object::New();
  config.JSONSchema.Set("type", "object");
  Built built = build(std::move(config));
  ASSERT_TRUE(built.runtime);

  ASSERT_TRUE(built.executorConfig);
  // The caller's callback reaches the executor as a session hook plus a runner that can call it.
  // The snapshot checked below contains neither of these, because assembly added them, but it does
  // keep the allowed URLs.
  EXPECT_TRUE(static_cast<bool>(built.executorConfig->Hooks.CallbackRunner));
  ASSERT_EQ(built.executorConfig->Hooks.Session.count("PreToolUse"), 1u);

  Config snapshot = built.runtime->ConfigSnapshot();
  EXPECT_FALSE(static_cast<bool>(snapshot.Tools.Hooks.CallbackRunner));
  EXPECT_TRUE(snapshot.Tools.Hooks.Session.empty());
  EXPECT_EQ(snapshot.Tools.Hooks.HTTPAllowedURLs, (std::vector<std::string>{"https://hooks.example"}));
  // Not everything assembly adds is left out: the permission review handler is visible in the
  // snapshot although the caller did not set one.
  EXPECT_TRUE(static_cast<bool>(snapshot.Tools.Permission.ReviewHandler));
  EXPECT_TRUE(snapshot.AgentDefinitions.contains("helper"));

  // Changes maps, a vector and the JSON schema, each of which could share storage if the copy were
  // shallow. The second snapshot must still show the original values.
  snapshot.Env["A"] = "changed";
  snapshot.Env["B"] = "added";
  snapshot.AgentDefinitions.clear();
  snapshot.JSONSchema.Set("type", "array");
  snapshot.Hooks.clear();
  snapshot.Tools.Hooks.HTTPAllowedURLs.clear();
  Config again = built.runtime->ConfigSnapshot();
  EXPECT_EQ(again.Env, (env::Map{{"A", "1"}}));
  EXPECT_TRUE(again.AgentDefinitions.contains("helper"));
  EXPECT_EQ(jsonvalue::StringValue(again.JSONSchema.Get("type")), "object");
  EXPECT_EQ(again.Hooks.size(), 1u);
  EXPECT_EQ(again.Tools.Hooks.HTTPAllowedURLs.size(), 1u);

  // The payload is keyed by event name, so the one configured event has to appear. The test below
  // checks that it is null when there are no callbacks.
  jsonvalue::Object payload = built.runtime->hookInitializationPayload();
  ASSERT_FALSE(payload.IsNull());
  EXPECT_TRUE(payload.Get("PreToolUse").IsPresent());
}

// A missing host callback must stay visible as missing. If an empty wrapper were installed
// instead, the registry would report a handler that has nothing to call.
TEST(RuntimeNewTest, NoHostCallbacksMeansNoHandlersAnywhere) {
  testing::TempDir dir;
  Built built = build(isolatedConfig(dir));
  ASSERT_TRUE(built.runtime);
  ASSERT_TRUE(built.executorConfig);
  EXPECT_FALSE(static_cast<bool>(built.executorConfig->Hooks.CallbackRunner));
  EXPECT_TRUE(built.runtime->hookInitializationPayload().IsNull());
  EXPECT_FALSE(built.runtime->mcpServers().Registry()->HasElicitationHandler());
  EXPECT_FALSE(built.runtime->mcpServers().Registry()->HasOAuthTokenHandler());

  Config config = isolatedConfig(dir);
  config.OAuthTokenHandler = [](const platform::Context&) -> platform::Result<std::string> {
    return std::string(" token ");
  };
  Built withToken = build(std::move(config));
  ASSERT_TRUE(withToken.runtime);
  // The two handlers are independent: supplying the token one does not make the elicitation one
  // appear.
  EXPECT_FALSE(withToken.runtime->mcpServers().Registry()->HasElicitationHandler());
  ASSERT_TRUE(withToken.runtime->mcpServers().Registry()->HasOAuthTokenHandler());
  // This calls the handler that the registry was given, not the caller's function directly. The
  // runtime's wrapper around it trims " token " and stores "token" in the bootstrap state on the
  // way.
  auto token = withToken.mcpOptions->OAuthTokenHandler(platform::Context::Background());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(withToken.runtime->Bootstrap()->Snapshot().OAuthTokenFromFD, "token");
}

TEST(RuntimeNewTest, UpdateEnvironmentReachesExecutorAndConfig) {
  testing::TempDir dir;
  Config config = isolatedConfig(dir);
  config.Env = {{"KEEP", "1"}};
  Built built = build(std::move(config));
  ASSERT_TRUE(built.runtime);
  // An empty update is accepted and changes nothing, as the exact comparison of the environment
  // below confirms.
  ASSERT_TRUE(built.runtime->UpdateEnvironment({}).has_value());
  // Updates are merged by key. An empty value is stored as an empty string and does not remove the
  // variable, so KEEP stays in the map.
  ASSERT_TRUE(built.runtime->UpdateEnvironment({{"NEW", "v"}, {"KEEP", ""}}).has_value());
  Config snapshot = built.runtime->ConfigSnapshot();
  EXPECT_EQ(snapshot.Env, (env::Map{{"KEEP", ""}, {"NEW", "v"}}));
  ASSERT_TRUE(snapshot.Tools.Workspace.Env.has_value());
  EXPECT_EQ(snapshot.Tools.Workspace.Env->at("NEW"), "v");
  // The executor keeps an environment of its own. Checking it apart from the configuration shows
  // that tools already set up see the new variable too.
  auto executorEnv = built.runtime->Tools()->environmentSnapshot();
  ASSERT_TRUE(executorEnv.has_value());
  EXPECT_EQ(executorEnv->at("NEW"), "v");
  // The loop keeps the environment it was built with.
  EXPECT_EQ(built.runtime->Query()->Config().Env->count("NEW"), 0u);
}

// One call has to update several copies of the mode: the host state, its permission context, the
// executor's rules and the value the runtime reports. All of them get the trimmed "plan".
TEST(RuntimeNewTest, PermissionModeChangesCountRevisions) {
  testing::TempDir dir;
  Built built = build(isolatedConfig(dir));
  ASSERT_TRUE(built.runtime);
  Runtime& rt = *built.runtime;
  uint64_t before = rt.sessionPermissions().PermissionReviewRevision();
  rt.ApplyPermissionMode("  plan ");
  // The revision rises by exactly one per call, including the later call that clears the mode, so
  // whoever remembers a revision can tell that the mode was set since.
  EXPECT_EQ(rt.sessionPermissions().PermissionReviewRevision(), before + 1);
  EXPECT_EQ(rt.HostState()->Snapshot().ToolPermissionMode, "plan");
  EXPECT_EQ(jsonvalue::StringValue(rt.HostState()->Snapshot().ToolPermissionContext.Get("mode")), "plan");
  EXPECT_EQ(rt.Tools()->permissions().permissionRulesSnapshot().Mode, "plan");
  EXPECT_EQ(rt.CurrentPermissionMode("default"), "plan");
  rt.ApplyPermissionMode("");
  EXPECT_EQ(rt.sessionPermissions().PermissionReviewRevision(), before + 2);
  EXPECT_EQ(jsonvalue::StringValue(rt.HostState()->Snapshot().ToolPermissionContext.Get("mode")),
            "default");
  // After clearing, the permission context says "default", but asking for the current mode returns
  // the caller's fallback. The runtime treats the mode as unset, not as a chosen "default".
  EXPECT_EQ(rt.CurrentPermissionMode("acceptEdits"), "acceptEdits");
}

TEST(RuntimeNewTest, FlagSettingsFastModeAndClassifierRequests) {
  testing::TempDir dir;
  Built built = build(isolatedConfig(dir));
  ASSERT_TRUE(built.runtime);
  Runtime& rt = *built.runtime;
  jsonvalue::Object settings = jsonvalue::Object::New();
  // The text "yes" counts as true for the host state, while the stored settings keep the original
  // string and not the converted boolean.
  settings.Set("fast_mode", "yes");
  ASSERT_TRUE(rt.ApplyFlagSettings(settings));
  EXPECT_TRUE(rt.HostState()->Snapshot().FastMode);
  EXPECT_EQ(jsonvalue::StringValue(rt.Bootstrap()->Snapshot().FlagSettingsInline.Get("fast_mode")), "yes");
  jsonvalue::Object both = jsonvalue::Object::New();
  // When both spellings are present and disagree, the camel-case one decides: false wins over the
  // true beside it.
  both.Set("fastMode", false);
  both.Set("fast_mode", true);
  ASSERT_TRUE(rt.ApplyFlagSettings(both));
  EXPECT_FALSE(rt.HostState()->Snapshot().FastMode);
  jsonvalue::Object neither = jsonvalue::Object::New();
  neither.Set("other", 1);
  // The previous settings left fast mode off, so it is turned on first. Only then can settings
  // without either key show that they leave the flag alone instead of resetting it.
  rt.HostState()->SetFastMode(true);
  ASSERT_TRUE(rt.ApplyFlagSettings(neither));
  EXPECT_TRUE(rt.HostState()->Snapshot().FastMode);

  jsonvalue::Object request = jsonvalue::Object::New();
  request.Set("model", "m");
  rt.RecordClassifierRequest(request);
  EXPECT_EQ(rt.Bootstrap()->Snapshot().LastClassifierRequests.size(), 1u);
  // A null request clears the list instead of being added to it, so the count falls from one to
  // zero.
  rt.RecordClassifierRequest(jsonvalue::Value());
  EXPECT_EQ(rt.Bootstrap()->Snapshot().LastClassifierRequests.size(), 0u);
}

// Three calls give three records, each with the mode in force at that moment: the second call
// writes "normal" again, and the switch to coordinator shows up in the third.
TEST(RuntimeNewTest, SessionModeIsRecordedOncePerChange) {
  testing::TempDir dir;
  std::shared_ptr<testing::RecordingRecorder> recorder;
  Collaborators collaborators;
  // The pointer is captured by reference so that the test keeps hold of the recorder the runtime
  // uses and can read its calls and make it fail later.
  collaborators.NewRecorder = [&recorder](session::Config c) {
    recorder = std::make_shared<testing::RecordingRecorder>(c);
    return recorder;
  };
  Built built = build(isolatedConfig(dir), collaborators);
  ASSERT_TRUE(built.runtime);
  Runtime& rt = *built.runtime;
  ASSERT_TRUE(rt.persistSessionMode("s").has_value());
  ASSERT_TRUE(rt.persistSessionMode("s").has_value());
  rt.Bootstrap()->SetCoordinatorMode(true);
  ASSERT_TRUE(rt.persistSessionMode("s").has_value());
  std::vector<std::string> modes;
  for (const testing::RecorderCall& call : recorder->CallsOf("RecordMode")) modes.push_back(call.Type);
  EXPECT_EQ(modes, (std::vector<std::string>{"normal", "normal", "coordinator"}));
  // The mode has not changed since the last record, yet the failure comes back to the caller, so
  // this call also went to the recorder.
  recorder->FailOn("RecordMode", "session: disk full");
  auto failed = rt.persistSessionMode("s");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "session: disk full");
}

}  // namespace
}  // namespace quarn::runtime

namespace quarn::runtime {
namespace {

TEST(RuntimeNewTest, CtxInspectReportsTheConversation) {
  testing::TempDir dir;
  Built built = build(isolatedConfig(dir));
  ASSERT_TRUE(built.runtime);
  std::optional<tool::Definition> found = built.runtime->Tools()->catalog().findTool("CtxInspect");
  // Skips instead of failing when the catalog lacks the tool, since its absence says nothing about
  // the report it would give.
  if (!found) GTEST_SKIP() << "CtxInspect is not offered in this build";
  const tool::Definition& definition = *found;
  ASSERT_TRUE(static_cast<bool>(definition.Handler));
  auto result = definition.Handler(platform::Context::Background(), tool::Request{});
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->Content.empty());
  // The full text for a new runtime without messages: zero counts, an unknown model context
  // because no model is configured, and the default state of each feature. Adjacent literals join
  // into one string, so a change in wording or order fails here.
  EXPECT_EQ(result->Content[0].Text,
            "Context: 0 tokens, 0 messages\nOverall context summary\nModel context: unknown\n"
            "Prompt caching: enabled\nSession memory: disabled\nContext collapse: disabled");
}

}  // namespace
}  // namespace quarn::runtime

namespace quarn::runtime {
namespace {

// A fake runner takes the place of the one that starts commands, and the executor has to use it.
// No process is started, and the command that would have run is recorded instead.
TEST(RuntimeNewTest, TheCollaboratorsHookRunnerRunsTheExecutorsHooksAndStandInsAnswer) {
  testing::TempDir dir;
  Config config = isolatedConfig(dir);
  // The matcher names the same tool as the request below. With a different name the hook would not
  // fire and the list of commands would stay empty.
  config.Tools.Hooks.Session["PreToolUse"] = {testing::CommandHook("TodoWrite", "check-todos")};
  auto hooks = std::make_shared<testing::FakeHooks>();
  Collaborators collaborators;
  collaborators.CommandHooks = hooks;
  auto runtime = Runtime::New(std::move(config), collaborators);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  tool::Request request;
  request.Name = "TodoWrite";
  request.ToolUseID = "toolu_1";
  request.Input = jsonvalue::Object{{"todos", jsonvalue::List::New()}};
  (*runtime)->Tools()->Run(platform::Context::Background(), request, {});
  // The outcome of the tool itself is ignored. What counts is that the hook command ran exactly
  // once.
  EXPECT_EQ(hooks->Commands(), std::vector<std::string>{"check-todos"});

  // The MCP result tool reads the store: a malformed reference is refused with its code.
  tool::Request read;
  read.Name = "read_result";
  read.ToolUseID = "toolu_2";
  read.Input = jsonvalue::Object{{"result_ref", "mcp_result_short"}};
  tool::ExecutionResult result = (*runtime)->Tools()->Run(platform::Context::Background(), read, {});
  ASSERT_FALSE(result.Result.Content.empty());
  // A refused reference comes back as an ordinary tool result marked as an error, with text the
  // model can read. The content is checked for being non-empty first, since indexing an empty
  // vector is undefined.
  EXPECT_TRUE(result.Result.IsError);
  EXPECT_NE(result.Result.Content[0].Text.find("result_ref is invalid"), std::string::npos)
      << result.Result.Content[0].Text;
  (*runtime)->Close();
}

}  // namespace
}  // namespace quarn::runtime
