/*
 * Runs tool calls through the runtime, with scripted hooks and a fake permission host, and checks
 * the result text, messages and events. A call is looked up and tested against deny rules before
 * the first hook runs. PreToolUse hooks come next, then the permission decision from mode, rules
 * and host, then the handler and the hooks that follow it. A typical test fills a Config, builds a
 * Harness on it, installs the MCP tools of server "t" and then runs a call. Hook answers must be
 * scripted before the run that uses them, and the mode is set on the runtime or passed in a
 * PermissionContext.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "observability/execution.h"
#include "platform/text/text.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/executor/executor_harness.h"
#include "tool/executor/observable_input.h"
#include "tool/executor/permission/permission_mode.h"

namespace quarn::executor {
namespace {

using testing::CommandHook;
using testing::EchoTool;
using testing::FailingTool;

// Works on its own copy of the definition. The flag decides whether a call without a matching rule
// needs an answer from the host: echo does, while free runs with no host at all.
tool::Definition mcpTool(tool::Definition d, bool requiresPermission) {
  d.RequiresPermission = requiresPermission;
  return d;
}

// The MCP tools of server "t": mcp__t__echo (asks permission), mcp__t__free
// (does not), mcp__t__fail (its handler fails with "boom").
void installMCPTools(Runtime& rt) {
  // The failing tool asks no permission, so its calls get as far as the handler, whose error is
  // what the tests look at.
  rt.catalog().ReplaceAllMCPTools({{"t",
                          {mcpTool(EchoTool("mcp__t__echo"), true), mcpTool(EchoTool("mcp__t__free"), false),
                           mcpTool(FailingTool({.name = "mcp__t__fail", .handlerError = true}), false)}}});
}

Config withHooks(std::initializer_list<std::pair<std::string, hooks::CommandMatcher>> entries) {
  Config c;
  // Appends, so several entries for one event would all stay, in the order given. The second
  // argument of CommandHook is the name under which a test scripts the hook's answer, such as
  // "pre".
  for (const auto& [event, matcher] : entries) c.Hooks.Session[event].push_back(matcher);
  return c;
}

// Pins the exact text for six ways a call can fail. "DONTASK" is recognised in capitals. The
// Chinese text, for mode auto with neither reviewer nor host, says that automatic review is not
// set up and a person has to approve. Unknown tools and handler errors come wrapped in
// tool_use_error tags, while the host's own error is passed on as it is.
TEST(RoadTest, RefusalTexts) {
  FakeHost failing([](const permission::Request&) -> platform::Result<permission::Decision> {
    return std::unexpected(platform::Error("tool permission request failed: host gone"));
  });
  struct Case {
    std::string name;
    std::string tool;
    std::string mode;
    std::string want;
    // Stays false in five of the six cases, which then run with no host handler at all.
    bool hostFails = false;
  } cases[] = {
      {"unknown tool", "X", "", "<tool_use_error>Error: No such tool available: X</tool_use_error>"},
      {"dont ask", "mcp__t__echo", "DONTASK", std::string(kDontAskDenied)},
      {"no handler", "mcp__t__echo", "default", std::string(kNoPermissionHandler)},
      {"auto without handlers", "mcp__t__echo", "auto", "自动审核未配置，需要人工批准"},
      {"failing host", "mcp__t__echo", "default", "tool permission request failed: host gone", true},
      {"handler error", "mcp__t__fail", "",
       "<tool_use_error>Error calling tool (mcp__t__fail): boom</tool_use_error>"},
  };
  for (const auto& c : cases) {
    Config config = withHooks({{"PreToolUse", CommandHook("", "pre")}});
    if (c.hostFails) config.Permission.Handler = failing.Handler();
    Harness h(config);
    installMCPTools(*h.rt);
    PermissionContext context;
    context.Mode = c.mode;
    auto r = h.run(c.tool, jsonvalue::Object::New(), context);
    EXPECT_TRUE(r.Result.IsError) << c.name;
    EXPECT_EQ(text(r), c.want) << c.name;
    // The hook is configured in each case, so an empty run list shows that an unknown name is
    // refused before PreToolUse.
    if (c.tool == "X") {
      EXPECT_TRUE(h.hooks->Runs().empty()) << c.name;
    }
  }
}

TEST(RoadTest, DenyRuleHidesToolBeforeAnyHook) {
  Config config = withHooks({{"PreToolUse", CommandHook("", "pre")}});
  // This tool asks no permission and would otherwise run, so the refusal can come only from this
  // rule.
  config.Permission.DisallowedTools = {"mcp__t__free"};
  Harness h(config);
  installMCPTools(*h.rt);
  auto r = h.run("mcp__t__free", jsonvalue::Object{{"text", "x"}});
  EXPECT_EQ(text(r), "Permission denied");
  // Besides the result text, the outcome carries a denial record that names the tool.
  ASSERT_TRUE(r.PermissionDenial.has_value());
  EXPECT_EQ(r.PermissionDenial->ToolName, "mcp__t__free");
  EXPECT_TRUE(h.hooks->Runs().empty());
}

// Scripts the same hook twice on one harness, the second answer taking the place of the first. The
// tool asks no permission, so both refusals come from the hook.
TEST(RoadTest, PreToolUseBlockingErrorAndDecisions) {
  Harness h(withHooks({{"PreToolUse", CommandHook("", "pre")}}));
  installMCPTools(*h.rt);
  hooks::CommandResult block;
  block.BlockingError = "no way";
  block.Messages = {jsonvalue::Object{{"type", "system"}, {"subtype", "hook"}}};
  h.hooks->Script("pre", block);
  auto r = h.run("mcp__t__free");
  // A blocking error is put under a fixed heading line. The message of an "ask" decision, checked
  // further down, is passed on without one.
  EXPECT_EQ(text(r), "PreToolUse hook feedback:\nno way");
  EXPECT_TRUE(r.Result.IsError);
  // The hook's message comes before the tool-result message.
  ASSERT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.Messages.front().Get("subtype").AsString(), "hook");

  // "ask" from the hook denies, with its message.
  h.hooks->Script("pre", withDecision("ask", "asked by hook"));
  EXPECT_EQ(text(h.run("mcp__t__free")), "asked by hook");
}

// A hook's "allow" does not stand in for the host's answer, unlike an allow rule, which keeps the
// host out. The tool needs permission, so the host is asked once, and the call runs because a
// FakeHost without an answer of its own allows.
TEST(RoadTest, PreToolUseAllowStillReachesHost) {
  FakeHost host;
  Config config = withHooks({{"PreToolUse", CommandHook("", "pre")}});
  config.Permission.Handler = host.Handler();
  Harness h(config);
  installMCPTools(*h.rt);
  h.hooks->Script("pre", withDecision("allow"));
  auto r = h.run("mcp__t__echo", jsonvalue::Object{{"text", "hi"}});
  EXPECT_FALSE(r.Result.IsError);
  EXPECT_EQ(text(r), "hi");
  EXPECT_EQ(host.Asked().size(), 1u);
}

// Blanks around a mode are dropped, but auto counts only in lower case: " auto " goes to the
// reviewer, while "Auto" goes to the host. BYPASSPERMISSIONS works in capitals and asks nobody
// about an ordinary tool; AskUserQuestion still goes to the host, marked as needing a human.
TEST(RoadTest, ModeSelectsHandler) {
  struct Case {
    std::string mode;
    std::string tool;
    bool hostAsked;
    bool reviewAsked;
    bool requiresHuman;
  } cases[] = {
      {"Auto", "mcp__t__echo", true, false, false},
      {" auto ", "mcp__t__echo", false, true, false},
      {"BYPASSPERMISSIONS", "mcp__t__echo", false, false, false},
      {"BYPASSPERMISSIONS", "AskUserQuestion", true, false, true},
      {"plan", "mcp__t__echo", true, false, false},
  };
  for (const auto& c : cases) {
    // Both handlers are present in each case, so a wrong choice shows up as an unexpected request
    // and not as a missing handler.
    FakeHost host, review;
    Config config;
    config.Permission.Handler = host.Handler();
    config.Permission.ReviewHandler = review.Handler();
    Harness h(config);
    installMCPTools(*h.rt);
    PermissionContext context;
    context.Mode = c.mode;
    h.run(c.tool, jsonvalue::Object::New(), context);
    auto asked = host.Asked();
    EXPECT_EQ(!asked.empty(), c.hostAsked) << c.mode << " " << c.tool;
    EXPECT_EQ(!review.Asked().empty(), c.reviewAsked) << c.mode << " " << c.tool;
    // The request is read only when there is one; the list is empty in the cases that bypass the
    // host or go to the reviewer.
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].RequiresHuman, c.requiresHuman) << c.mode;
      EXPECT_EQ(asked[0].ToolName, c.tool);
      EXPECT_EQ(asked[0].ToolUseID, "toolu_1");
    }
  }
}

// With no ReviewHandler, mode auto falls back to the host. The host's error becomes the result
// text unchanged, and the host is not asked a second time.
TEST(RoadTest, AutoFallbackPassesToHostAndItsFailure) {
  FakeHost host([](const permission::Request&) -> platform::Result<permission::Decision> {
    return std::unexpected(platform::Error("host says no"));
  });
  Config config;
  config.Permission.Handler = host.Handler();
  Harness h(config);
  installMCPTools(*h.rt);
  PermissionContext context;
  context.Mode = "auto";
  EXPECT_EQ(text(h.run("mcp__t__echo", jsonvalue::Object::New(), context)), "host says no");
  EXPECT_EQ(host.Asked().size(), 1u);
}

// The tool is registered under the bare name echo on server "t". A rule with the bare name, the
// full name mcp__t__echo or the server's wildcard must allow it without asking the host. In the
// second half, an ask rule for one tool wins over the allow rule for its whole server.
TEST(RoadTest, MCPRulesAllowAndAsk) {
  tool::Definition plain = mcpTool(EchoTool("echo"), true);
  for (std::string rule : {"echo", "mcp__t__echo", "mcp__t__*"}) {
    FakeHost host;
    Config config;
    config.Permission.Handler = host.Handler();
    config.Permission.AllowedTools = {rule};
    Harness h(config);
    h.rt->catalog().ReplaceAllMCPTools({{"t", {plain}}});
    auto r = h.run("echo", jsonvalue::Object{{"text", "ok"}});
    EXPECT_EQ(text(r), "ok") << rule;
    EXPECT_TRUE(host.Asked().empty()) << rule;
  }
  // An ask rule beside a server-wide allow rule: the host is asked, and the
  // request says a human must answer.
  FakeHost host;
  Config config;
  config.Permission.Handler = host.Handler();
  config.Permission.AllowedTools = {"mcp__t"};
  config.Permission.AskTools = {"mcp__t__echo"};
  Harness h(config);
  installMCPTools(*h.rt);
  h.run("mcp__t__echo");
  ASSERT_EQ(host.Asked().size(), 1u);
  EXPECT_TRUE(host.Asked()[0].RequiresHuman);
  ASSERT_EQ(host.Asked()[0].PermissionSuggestions.size(), 1u);
  // The suggested rule names the single tool that was asked about, not the server.
  EXPECT_EQ(host.Asked()[0].PermissionSuggestions[0].Rules[0].ToolName, "mcp__t__echo");
}

// The host allows the call and sends along a new rule to store, but storing it fails. The call
// must then end in an error although it was allowed, with the update handler's message after a
// fixed prefix.
TEST(RoadTest, PermissionUpdateFailure) {
  permission::Decision allow;
  allow.Behavior = "allow";
  permission::Update u;
  u.Type = "addRules";
  u.Rules = {{"mcp__t__echo", ""}};
  allow.UpdatedPermissions = {u};
  FakeHost host(FakeHost::answerWith(allow));
  Config config;
  config.Permission.Handler = host.Handler();
  config.Permission.UpdateHandler = [](const platform::Context&,
                                       const std::vector<permission::Update>&) -> platform::Result<void> {
    return std::unexpected(platform::Error("settings are read-only"));
  };
  Harness h(config);
  installMCPTools(*h.rt);
  auto r = h.run("mcp__t__echo");
  EXPECT_TRUE(r.Result.IsError);
  EXPECT_EQ(text(r), "Permission update failed: settings are read-only");
}

// The denial carries a code but no message, so the text falls back to "Permission denied", and the
// PermissionDenied hook gets the same words as its reason. The code itself is passed on in the
// result.
TEST(RoadTest, HostDenialRunsPermissionDeniedHooksWithRetry) {
  permission::Decision deny;
  deny.Behavior = "deny";
  deny.ErrorCode = "E_NO";
  FakeHost host(FakeHost::answerWith(deny));
  Config config = withHooks({{"PermissionDenied", CommandHook("", "denied")}});
  config.Permission.Handler = host.Handler();
  Harness h(config);
  installMCPTools(*h.rt);
  hooks::CommandResult retry;
  retry.Succeeded = true;
  // Makes the call end with the retry message, which has to come last among the messages.
  retry.Retry = true;
  h.hooks->Script("denied", retry);
  auto r = h.run("mcp__t__echo", jsonvalue::Object{{"text", "x"}});
  EXPECT_EQ(text(r), "Permission denied");
  EXPECT_EQ(r.Result.ErrorCode, "E_NO");
  ASSERT_EQ(h.hooks->Runs().size(), 1u);
  EXPECT_EQ(h.hooks->Runs()[0].Payload.Get("reason").AsString(), "Permission denied");
  ASSERT_FALSE(r.Messages.empty());
  EXPECT_EQ(r.Messages.back(), hooks::PermissionDeniedRetryMessage());
}

// A turn's reading of the settings files ends with each tool call: what a
// call writes is seen while it runs and after it.
TEST(RoadTest, ASettingsFileAToolCallChangesIsSeenDuringAndAfterIt) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("settings.json", R"({"model":"before"})").string();
  // Goes through the config reader on each use instead of opening the file itself, so a reading
  // kept by the scope would show up here.
  auto model = [&] { return testing::Json(config::ReadSettingsObjectFile(path)); };
  Harness h;
  std::string seenInCall;
  tool::Definition writer = mcpTool(EchoTool("mcp__t__write"), false);
  // Writes the file and reads it back while the call is still running. A reading kept from before
  // the call would still say "before".
  writer.Handler = [&](const platform::Context&, const tool::Request&) -> platform::Result<tool::Result> {
    dir.WriteFile("settings.json", R"({"model":"in the call"})");
    seenInCall = model();
    return testing::TextResult("ok");
  };
  h.rt->catalog().ReplaceAllMCPTools({{"t", {writer}}});
  // Needs a name, because the scope ends when the object is destroyed; an unnamed one would be
  // gone before the first read.
  const config::SettingsReadScope turn;
  // Gives the scope an old reading that it could hold on to. Without this read the later checks
  // would pass even if the call did not end the turn's reading.
  EXPECT_EQ(model(), R"({"model":"before"})");
  auto r = h.run("mcp__t__write", jsonvalue::Object{{"text", "x"}});
  EXPECT_EQ(text(r), "ok");
  EXPECT_EQ(seenInCall, R"({"model":"in the call"})");
  EXPECT_EQ(model(), R"({"model":"in the call"})");
}

// The failure hook must run although no handler was started. Two tools with emptied slots give two
// hook runs with the same fixed error.
TEST(RoadTest, MissingHandlerRunsFailureHooks) {
  Harness h(withHooks({{"PostToolUseFailure", CommandHook("", "failed")}}));
  // Gets the calls past the permission step, where a refusal would give a different text.
  h.rt->permissions().SetPermissionMode("bypassPermissions");
  // With both slots empty the road calls neither the search adapter nor
  // tool search.
  for (std::string name : {"Glob", "ToolSearch"}) {
    h.rt->catalog().SetBuiltinHandler(name, nullptr);
    auto r = h.run(name, jsonvalue::Object{{"pattern", "*"}});
    EXPECT_EQ(text(r), "Tool handler is not configured") << name;
  }
  auto runs = h.hooks->Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Payload.Get("error").AsString(), "Tool handler is not configured");
  EXPECT_EQ(runs[0].Payload.Get("is_interrupt"), jsonvalue::Value(false));
}

// While tool search is available and the tool is not yet discovered, the text of a failed call
// also tells how to select it. Once its name is in DiscoveredToolNames, the hint is gone and the
// plain error is left.
TEST(RoadTest, DeferredHintOnFailedMCPCallUntilDiscovered) {
  Harness h;
  installMCPTools(*h.rt);
  PermissionContext context;
  context.ToolSearchAvailable = true;
  auto r = h.run("mcp__t__fail", jsonvalue::Object::New(), context);
  EXPECT_NE(text(r).find("select:mcp__t__fail"), std::string::npos);
  context.DiscoveredToolNames = {"mcp__t__fail"};
  r = h.run("mcp__t__fail", jsonvalue::Object::New(), context);
  EXPECT_EQ(text(r), "<tool_use_error>Error calling tool (mcp__t__fail): boom</tool_use_error>");
}

// Follows one relative path to three places. The hook payload and the host's request show it as
// absolute, so both judge the actual location, while the handler still gets notes.txt as it was
// sent.
TEST(RoadTest, ReadShowsObserversTheAbsolutePath) {
  testing::TempDir dir;
  dir.WriteFile("notes.txt", "remember");
  FakeHost host([](const permission::Request& request) -> platform::Result<permission::Decision> {
    permission::Decision d;
    d.Behavior = "allow";
    d.UpdatedInput = request.Input;  // hands back the absolute path it saw
    return d;
  });
  Config config = withHooks({{"PreToolUse", CommandHook("Read", "pre")}});
  config.Workspace.WorkingDirectory = dir.str();
  config.Permission.Handler = host.Handler();
  Harness h(config);
  std::vector<tool::Request> handled;
  // Takes just the handler out of the reader tool. The wrapper below records each request and
  // passes it on, so the file is really read.
  auto reader = testing::FileReaderTool(dir.str()).Handler;
  h.rt->catalog().SetBuiltinHandler("Read", [&](const platform::Context& ctx, const tool::Request& req) {
    handled.push_back(req);
    return reader(ctx, req);
  });
  auto r = h.run("Read", jsonvalue::Object{{"file_path", "notes.txt"}});
  EXPECT_EQ(text(r), "remember");
  const std::string abs = h.rt->CurrentWorkingDirectory() + "/notes.txt";
  ASSERT_EQ(h.hooks->Runs().size(), 1u);
  EXPECT_EQ(h.hooks->Runs()[0].Payload.Get("tool_input").Get("file_path").AsString(), abs);
  ASSERT_EQ(host.Asked().size(), 1u);
  EXPECT_EQ(host.Asked()[0].Input.Get("file_path").AsString(), abs);
  // The host handed back the absolute path as updated input. As it is the path it was shown, it
  // must not count as a change and replace the relative one.
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].Input.Get("file_path").AsString(), "notes.txt");
}

// The permission mode travels to the Bash handler inside the input, under a key that starts with
// an underscore. The request returned with the outcome has it too, but the hook payload must show
// the tool's input without it.
TEST(RoadTest, InternalKeysReachHandlerNotHooks) {
  std::vector<tool::Request> handled;
  Harness h(withHooks({{"PreToolUse", CommandHook("Bash", "pre")}}),
            bashRunner([&](const platform::Context&, const tool::Request& req) -> platform::Result<tool::Result> {
              handled.push_back(req);
              return testing::TextResult("ran");
            }));
  h.rt->permissions().SetPermissionMode("bypassPermissions");
  auto r = h.run("Bash", jsonvalue::Object{{"command", "true"}});
  EXPECT_EQ(text(r), "ran");
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].Input.Get("_permission_mode").AsString(), "bypassPermissions");
  EXPECT_EQ(r.Request.Input.Get("_permission_mode").AsString(), "bypassPermissions");
  ASSERT_EQ(h.hooks->Runs().size(), 1u);
  EXPECT_FALSE(h.hooks->Runs()[0].Payload.Get("tool_input").Has("_permission_mode"));
}

// Sends a Bash call with three internal keys filled in, once in bypass mode and once with no mode.
// At the handler two of them must be gone, and _permission_mode must hold the executor's own value
// or be missing; "sneaky" must not arrive in either run.
TEST(RoadTest, StreamingExecutorStripsModelSentInternalKeys) {
  FakeHost host;
  Config config;
  config.Permission.Handler = host.Handler();
  // Guards handled, since the handler may run on another thread. Both are declared before the
  // harness, so they are destroyed after it.
  std::mutex mu;
  std::vector<tool::Request> handled;
  Harness h(config,
            bashRunner([&](const platform::Context&, const tool::Request& req) -> platform::Result<tool::Result> {
              std::lock_guard lock(mu);
              handled.push_back(req);
              return testing::TextResult("ran");
            }));
  const jsonvalue::Object sent{{"command", "touch f"},
                               {"_simulatedSedEdit", jsonvalue::Object{{"x", 1}}},
                               {"_require_sandbox", false},
                               {"_permission_mode", "sneaky"}};
  for (std::string mode : {"bypassPermissions", ""}) {
    PermissionContext context;
    context.Mode = mode;
    auto s = h.rt->NewStreamingExecutor(platform::Context::Background(), context);
    s->Add(testing::ToolRequest("Bash", "toolu_1", sent));
    // Drains the updates before the next pass, so handled gets its entries in the order of the
    // modes.
    auto rest = s->StreamRemainingUpdates(platform::Context::Background());
    ASSERT_FALSE(rest.Error.has_value());
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(handled.size(), 2u);
  for (const auto& req : handled) {
    EXPECT_FALSE(req.Input.Has("_simulatedSedEdit"));
    EXPECT_FALSE(req.Input.Has("_require_sandbox"));
  }
  // The executor's own mode, never the model's; none when there is no mode.
  EXPECT_EQ(handled[0].Input.Get("_permission_mode").AsString(), "bypassPermissions");
  EXPECT_FALSE(handled[1].Input.Has("_permission_mode"));
  // The host saw the input without the model's keys.
  ASSERT_EQ(host.Asked().size(), 1u);
  // The bypass run does not ask the host, so the single request belongs to the run without a mode.
  EXPECT_FALSE(host.Asked()[0].Input.Has("_permission_mode"));
}

// AskUserQuestion reports the answers it finds in its input, so answers sent by the model would
// pass for the user's. When the host allows the call unchanged, the text lists no answer; when its
// updated input says "No", that is reported. The model's "Yes" appears in neither case.
TEST(RoadTest, OnlyThePermissionStepAnswersTheModelsQuestions) {
  const jsonvalue::Object questions = testing::Obj(
      R"({"questions":[{"question":"Proceed?","header":"Go","options":[{"label":"Yes","description":"y"},)"
      R"({"label":"No","description":"n"}]}],"answers":{"Proceed?":"Yes"},"annotations":{"Proceed?":{"notes":"ok"}},)"
      R"("_is_agent":true})");
  const std::string unanswered =
      "User has answered your questions: . You can now continue with the user's answers in mind.";
  struct Case {
    std::string name;
    FakeHost::Answer answer;
    std::string want;
  };
  permission::Decision filled;
  filled.Behavior = "allow";
  filled.UpdatedInput = testing::Obj(
      R"({"questions":[{"question":"Proceed?","header":"Go","options":[{"label":"Yes","description":"y"},)"
      R"({"label":"No","description":"n"}]}],"answers":{"Proceed?":"No"}})");
  Case cases[] = {
      {"allowed as it is", FakeHost::allowAll(), unanswered},
      {"answered by the host", FakeHost::answerWith(filled),
       "User has answered your questions: \"Proceed?\"=\"No\". You can now continue with the user's answers in "
       "mind."},
  };
  for (const Case& c : cases) {
    FakeHost host(c.answer);
    Config config;
    config.Permission.Handler = host.Handler();
    Harness h(config);
    // Even in the mode that asks nothing else, the question goes to the host.
    PermissionContext context;
    context.Mode = "bypassPermissions";
    // The entry point for calls that come from the model, where the keys are taken out. The call
    // through h.run further down keeps its answers.
    auto r = h.rt->RunModelToolUse(platform::Context::Background(),
                                   testing::ToolRequest("AskUserQuestion", "toolu_q", questions), context, {});
    ASSERT_EQ(host.Asked().size(), 1u) << c.name;
    const jsonvalue::Object shown = host.Asked()[0].Input;
    EXPECT_TRUE(shown.Has("questions")) << c.name;
    // The keys must be gone before the host is asked, not just before the handler runs, or the
    // host would be shown an answer that nobody gave.
    for (std::string_view key : {"answers", "annotations", "_is_agent"}) EXPECT_FALSE(shown.Has(key)) << key;
    EXPECT_EQ(text(r), c.want) << c.name;
  }
  // Calls made by the runtime itself keep their answers.
  FakeHost host;
  Config config;
  config.Permission.Handler = host.Handler();
  Harness h(config);
  // Starts from the same input, so the answer "Yes" and the note "ok" that were dropped above now
  // come out in the text.
  jsonvalue::Object own = questions;
  own.Erase("_is_agent");
  auto direct = h.run("AskUserQuestion", own);
  EXPECT_EQ(text(direct),
            "User has answered your questions: \"Proceed?\"=\"Yes\" user notes: ok. You can now continue with the "
            "user's answers in mind.");
}

// Runs two shell calls on one runtime. "cd sub" stays inside the workspace, so the directory moves
// and the CwdChanged hook gets the old and new paths. "cd /" leaves it, so the directory goes back
// to start, not to the sub directory where the call began, and a warning is added.
TEST(RoadTest, ShellMovesAndResetsTheWorkingDirectory) {
  testing::TempDir dir;
  dir.MakeDir("sub");
  // The runtime reports physical paths, and a temporary directory may lie behind a symlink, so the
  // expected paths are built from the resolved form.
  const std::string start = physicalPathOrClean(dir.str());
  Config config = withHooks({{"PostToolUse", CommandHook("", "post")},
                             {"CwdChanged", CommandHook("", "cwd")}});
  config.Workspace.WorkingDirectory = dir.str();
  auto shell = testing::ShellTool({.cwd = dir.str()}).Handler;
  // The handler needs the runtime, which exists only once the harness is built. The lambda
  // therefore captures this pointer by reference, and it must be set before the first run.
  Runtime* rt = nullptr;
  Harness h(config, bashRunner([shell, &rt](const platform::Context& ctx, const tool::Request& req) {
              // A file tool would record a change while the call runs.
              rt->commandHooks().appendPendingCommandHookMessages({jsonvalue::Object{{"type", "file"}}});
              return shell(ctx, req);
            }));
  rt = h.rt.get();
  h.rt->permissions().SetPermissionMode("bypassPermissions");
  auto tagged = [](std::string tag) {
    hooks::CommandResult r;
    r.Succeeded = true;
    r.Messages = {jsonvalue::Object{{"type", std::move(tag)}}};
    return r;
  };
  h.hooks->Script("post", tagged("post"));
  h.hooks->Script("cwd", tagged("cwd"));

  auto moved = h.run("Bash", jsonvalue::Object{{"command", "cd sub"}});
  EXPECT_FALSE(moved.Result.IsError) << text(moved);
  EXPECT_EQ(h.rt->CurrentWorkingDirectory(), start + "/sub");
  std::vector<std::string> types;
  for (const auto& m : moved.Messages) types.emplace_back(m.Get("type").AsString());
  ASSERT_GE(types.size(), 3u);
  // The order is fixed: messages of the PostToolUse hook, then those queued while the call ran,
  // then those of CwdChanged. The size check above keeps end() - 3 inside the vector.
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"post", "file", "cwd"}));
  auto cwdRuns = h.hooks->Runs();
  EXPECT_EQ(cwdRuns.back().Payload.Get("old_cwd").AsString(), start);
  EXPECT_EQ(cwdRuns.back().Payload.Get("new_cwd").AsString(), start + "/sub");

  auto reset = h.run("Bash", jsonvalue::Object{{"command", "cd /"}});
  const std::string warning = "Shell cwd was reset to " + start;
  EXPECT_EQ(h.rt->CurrentWorkingDirectory(), start);
  EXPECT_TRUE(text(reset).ends_with(warning)) << text(reset);
  // The warning and the directory are repeated outside the text, in camel case in the structured
  // output and in snake case in the metadata, so a change has to cover both spellings.
  EXPECT_EQ(reset.Result.StructuredOutput.Get("cwdResetWarning").AsString(), warning);
  EXPECT_EQ(reset.Result.StructuredOutput.Get("cwdResetTo").AsString(), start);
  EXPECT_EQ(reset.Result.Metadata.Get("cwd_reset_warning").AsString(), warning);
  EXPECT_EQ(reset.Result.Metadata.Get("cwd_reset_to").AsString(), start);
}

TEST(RoadTest, DiagnosticsCarryCountsAndKeyNamesOnly) {
  Harness h;
  installMCPTools(*h.rt);
  h.run("Nope", jsonvalue::Object{{"secret", "hunter2"}});
  // The check after the second call expects exactly two events, so those of this first call must
  // be gone by then.
  EXPECT_EQ(h.diagnostics.Names(), (std::vector<std::string>{"tool_start", "tool_error"}));

  auto query = observability::BeginExecution(platform::Context::Background(), "s1", "sdk");
  // The context carries the execution, from which the tool events take their query_id.
  h.rt->Run(query.ctx,
            testing::ToolRequest("mcp__t__free", "toolu_1", jsonvalue::Object{{"text", "hunter2"}, {"b", 1}}),
            {});
  auto events = h.diagnostics.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Component, "runtime.tool");
  EXPECT_EQ(events[0].Event, "tool_start");
  EXPECT_EQ(events[1].Event, "tool_complete");
  const auto& start = events[0].Attributes;
  EXPECT_EQ(start.Get("tool_name").AsString(), "mcp__t__free");
  EXPECT_EQ(start.Get("input_field_count"), jsonvalue::Value(2));
  // The names come out sorted: the input gives "text" before "b", the event lists "b" first.
  EXPECT_EQ(start.Get("input_keys"), jsonvalue::Value::StringListOf({"b", "text"}));
  const auto& end = events[1].Attributes;
  EXPECT_EQ(end.Get("is_error"), jsonvalue::Value(false));
  EXPECT_EQ(end.Get("content_block_count"), jsonvalue::Value(1));
  EXPECT_TRUE(end.Has("duration_ms"));
  EXPECT_EQ(end.Get("query_id").AsString(), query.execution.ID);
  // Searches the whole set of attributes as text, so a leaked input value is found whichever field
  // it ended up in.
  for (const auto& e : events) {
    EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(e.Attributes)).find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarn::executor

namespace quarn::executor {
namespace {

// Runs git for real in a temporary repository. Setting up the repository reports nothing, a commit
// with a bad flag fails and reports nothing, and the good commit reports exactly one event, which
// is then compared with the repository's actual head.
TEST(RoadGitTest, RealCommitThroughTheShellReachesTheObserver) {
  testing::TempDir dir;
  const std::string repo = physicalPathOrClean(dir.str());
  std::vector<protocol::GitOperationEvent> events;
  Config config;
  config.Workspace.WorkingDirectory = repo;
  config.Adapters.File.GitOperation = [&events](const platform::Context&, const protocol::GitOperationEvent& e) {
    events.push_back(e);
  };
  auto shell = testing::ShellTool({.cwd = repo}).Handler;
  Harness h(config, bashRunner(shell));
  h.rt->permissions().SetPermissionMode("bypassPermissions");
  auto bash = [&](std::string command) { return h.run("Bash", jsonvalue::Object{{"command", std::move(command)}}); };

  // Identity and signing are set on the command line, so the commit does not depend on the git
  // configuration of the machine.
  const std::string git = "git -c user.name=qrn -c user.email=qrn@example.invalid -c commit.gpgsign=false ";
  auto init = bash("git init -q . && echo hello > a.txt && git add a.txt");
  ASSERT_FALSE(init.Result.IsError) << text(init);
  EXPECT_TRUE(events.empty());

  auto failed = bash(git + "commit -q -m never --no-such-flag");
  EXPECT_TRUE(failed.Result.IsError);
  EXPECT_TRUE(events.empty()) << "only successful commands are looked at";

  auto committed = bash(git + "commit -m first");
  ASSERT_FALSE(committed.Result.IsError) << text(committed);
  ASSERT_EQ(events.size(), 1u);
  // Calls the shell handler directly, past the runtime, so asking for the hash is not itself an
  // observed tool call.
  auto head = shell(platform::Context::Background(),
                    testing::ToolRequest("Bash", "toolu_h", jsonvalue::Object{{"command", "git rev-parse HEAD"}}));
  ASSERT_TRUE(head);
  // git ends the hash with a newline, which has to go before the comparison.
  const std::string sha = platform::TrimSpace(head->Metadata.Get("stdout").AsString());
  ASSERT_GE(sha.size(), 6u);

  const auto& e = events[0];
  EXPECT_EQ(e.Shell, "bash");
  EXPECT_EQ(e.ToolName, "Bash");
  EXPECT_EQ(e.ToolUseID, "toolu_1");
  EXPECT_EQ(e.WorkingDirectory, repo);
  ASSERT_TRUE(e.Commit.has_value());
  EXPECT_EQ(e.Commit->Kind, "committed");
  // The event carries the first six characters of the full hash; the length check above makes sure
  // there are that many.
  EXPECT_EQ(e.Commit->SHA, sha.substr(0, 6));
  EXPECT_EQ(e.Operations, std::vector<std::string>{"commit"});
  // The trailing blank of the prefix is cut off and comes back in the suffix, so this is the exact
  // command line that was run, options included.
  EXPECT_EQ(e.Command, git.substr(0, git.size() - 1) + " commit -m first");
}

}  // namespace
}  // namespace quarn::executor
