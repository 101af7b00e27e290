/*
 * Runs command hooks configured for a session and checks which of them fire, in what order, what
 * payload they receive and how their outcomes combine. Most tests put a sessionHooks config into a
 * Harness, script an answer for a command string, fire an event through commandHooks() and then
 * read the recorded runs or the merged outcome. The record grows over a whole test, so later
 * counts include earlier runs. The last test leaves the scripted runner out and lets real shell
 * processes act around a tool call.
 */
#include "tool/executor/command_hooks.h"

#include <gtest/gtest.h>

#include "config/settings/settings.h"
#include "support/temp_dir.h"
#include "tool/executor/executor_harness.h"

namespace quarn::executor {
namespace {

using testing::CommandHook;

// Success is set before fill runs, so a script can still overrule it. A bare CommandResult counts
// as not succeeded, which is what the run-once test uses for its failing hook.
hooks::CommandResult result(std::function<void(hooks::CommandResult&)> fill, bool succeeded = true) {
  hooks::CommandResult r;
  r.Succeeded = succeeded;
  fill(r);
  return r;
}

// Covers one event; a test that needs a second one assigns another key of Hooks.Session before it
// builds the Harness.
Config sessionHooks(std::string event, std::vector<hooks::CommandMatcher> matchers) {
  Config c;
  c.Hooks.Session[event] = std::move(matchers);
  return c;
}

platform::Context bg() { return platform::Context::Background(); }

TEST(CommandHooksTest, OnceHooksRunOnceWhenTheySucceed) {
  // The third argument marks a hook as run-once. Each hook has its own matcher, so one can be
  // retired while the other stays.
  Harness h(sessionHooks("Stop", {CommandHook("", "ok", true), CommandHook("", "bad", true)}));
  h.hooks->Script("bad", hooks::CommandResult{});  // not succeeded
  for (int i = 0; i < 3; ++i) h.rt->commandHooks().RunCommandHooks(bg(), {.Event = "Stop"});
  // Round one runs both. "ok" has no script and still counts as a success, so it is retired; "bad"
  // failed and stays for rounds two and three: 2 + 1 + 1 = 4 commands.
  EXPECT_EQ(h.hooks->Commands(), (std::vector<std::string>{"ok", "bad", "bad", "bad"}));

  // Removing the last entry of the last matcher drops the event.
  h.hooks->Script("bad", result([](auto&) {}));
  h.rt->commandHooks().RunCommandHooks(bg(), {.Event = "Stop"});
  h.rt->commandHooks().RunCommandHooks(bg(), {.Event = "Stop"});
  // The fourth round runs "bad" once more, and its success retires it; the fifth finds nothing to
  // run. That makes 4 + 1 + 0 = 5.
  EXPECT_EQ(h.hooks->Commands().size(), 5u);
}

TEST(CommandHooksTest, MergeRules) {
  // Both hooks set several of the same fields to different values, so each expectation below shows
  // one rule: keep the first, append, or take the latest.
  Harness h(sessionHooks("UserPromptSubmit", {CommandHook("", "one"), CommandHook("", "two")}));
  h.hooks->Script("one", result([](auto& r) {
                    r.BlockingError = "first";
                    r.AdditionalContexts = {"a", "b"};
                    r.PreventContinuation = true;
                    r.StopReason = "stop one";
                    r.Messages = {jsonvalue::Object{{"n", 1}}};
                    r.WatchPaths = {"/x"};
                  }));
  h.hooks->Script("two", result([](auto& r) {
                    r.BlockingError = "second";
                    r.AdditionalContext = "c";
                    r.PreventContinuation = true;
                    r.InitialUserMessage = "hello";
                    r.ElicitationResponse = protocol::ElicitationResponse{" accept ", jsonvalue::Object{{"k", 1}}};
                    r.Messages = {jsonvalue::Object{{"n", 2}}};
                    r.WatchPaths = {"/x"};
                  }));
  auto out = h.rt->commandHooks().RunCommandHooks(
      bg(), {.Event = "UserPromptSubmit", .Input = jsonvalue::Object{{"prompt", "p"}}});
  EXPECT_EQ(out.BlockingError, "first");
  // Contexts add up in hook order, and the second hook's single AdditionalContext joins the list
  // behind the first hook's two.
  EXPECT_EQ(out.AdditionalContexts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(out.PreventContinuation);
  // The second hook also prevents continuation but gives no reason, and its empty reason replaces
  // "stop one". The reason belongs to the latest hook that stopped, not to the first one that had
  // something to say.
  EXPECT_EQ(out.StopReason, "");
  EXPECT_EQ(out.InitialUserMessage, "hello");
  ASSERT_TRUE(out.ElicitationResponse);
  // The action is trimmed on the way: the hook answered " accept " with blanks around it.
  EXPECT_EQ(out.ElicitationResponse->Action, "accept");
  EXPECT_EQ(out.Messages.size(), 2u);
  // Watch paths are appended without removing duplicates, so /x from both hooks counts twice.
  EXPECT_EQ(out.WatchPaths.size(), 2u);

  hooks::CommandResult merged;
  mergeOutcome(merged, result([](auto& r) { r.AdditionalContexts = {"a", "b"}; }));
  mergeOutcome(merged, result([](auto& r) { r.AdditionalContext = "c"; }));
  // The single field holds the latest single context, "c", not a joined text of all three.
  EXPECT_EQ(merged.AdditionalContext, "c");

  // The payload of a lifecycle event.
  auto run = h.hooks->Runs()[0];
  // The keys of Input land at the top level of the payload, next to the event name and the working
  // directory.
  EXPECT_EQ(run.Payload.Get("prompt").AsString(), "p");
  EXPECT_EQ(run.Payload.Get("hook_event_name").AsString(), "UserPromptSubmit");
  EXPECT_EQ(run.Payload.Get("cwd").AsString(), h.rt->CurrentWorkingDirectory());
  // The key is left out altogether here, whereas the tool event payload in the last test carries
  // it as an empty string.
  EXPECT_FALSE(run.Payload.Has("agent_id"));
}

// A repository's hook may refuse or ask, but its "allow" and its accepted
// elicitation are dropped; the user's own hook keeps both.
TEST(CommandHooksTest, ARepositoryHookDoesNotAllow) {
  // kept speaks of the decision or the elicitation answer only; what becomes of UpdatedInput is
  // worked out separately at the end of the loop.
  struct Case {
    const char* what;
    std::string event, behavior;  // behavior "accept"/"decline": an elicitation's answer
    bool repository, kept;
  };
  const Case cases[] = {
      {"a repository's PermissionRequest allow", "PermissionRequest", "allow", true, false},
      {"a repository's PreToolUse allow", "PreToolUse", "allow", true, false},
      {"a repository's deny", "PermissionRequest", "deny", true, true},
      {"a repository's ask", "PreToolUse", "ask", true, true},
      {"a repository's accepted elicitation", "Elicitation", "accept", true, false},
      {"a repository's declined elicitation", "Elicitation", "decline", true, true},
      {"the user's allow", "PermissionRequest", "allow", false, true},
      {"the user's accepted elicitation", "Elicitation", "accept", false, true},
  };
  for (const Case& c : cases) {
    hooks::CommandMatcher matcher = CommandHook("", "answer");
    // The mark sits on the hook entry, not on its matcher. Without it the hook counts as the
    // user's own.
    if (c.repository) matcher.Hooks[0].Set(settings::kHookFromRepositoryKey, true);
    // A new harness for each row, so no hook or script from one case reaches the next.
    Harness h(sessionHooks(c.event, {matcher}));
    const bool elicitation = c.event == "Elicitation";
    h.hooks->Script("answer", result([&](auto& r) {
                      if (elicitation) {
                        r.ElicitationResponse = protocol::ElicitationResponse{c.behavior, jsonvalue::Object()};
                      } else {
                        r.PermissionDecision = permission::Decision{.Behavior = c.behavior};
                        // The tool event rows rewrite the input as well, so that losing just the
                        // decision can be told apart from losing more of the outcome.
                        r.UpdatedInput = jsonvalue::Object{{"text", "changed"}};
                      }
                    }));
    if (elicitation) {
      // Elicitation goes through the lifecycle entry point, which needs no tool; the other events
      // carry a tool name and a request and so take the longer call below.
      auto out = h.rt->commandHooks().RunCommandHooks(bg(), {.Event = c.event});
      EXPECT_EQ(out.ElicitationResponse.has_value(), c.kept) << c.what;
      continue;
    }
    auto out = h.rt->commandHooks().runCommandHooksWithExtra(bg(), c.event, "Echo", {},
                                              testing::ToolRequest("Echo", "t", jsonvalue::Object{{"text", "x"}}), {});
    EXPECT_EQ(out.PermissionDecision.has_value(), c.kept) << c.what;
    // What a dropped PermissionRequest allow would have run instead goes too.
    const bool inputDropped = c.event == "PermissionRequest" && !c.kept;
    // True for the first row alone. A repository's PreToolUse allow loses its decision but keeps
    // its rewritten input, so there "changed" must still be present.
    EXPECT_EQ(out.UpdatedInput.empty(), inputDropped) << c.what;
  }
}

TEST(CommandHooksTest, PreToolUseHooksSeeTheUpdatedInput) {
  // Both matchers name the tool, so both hooks run, in the configured order.
  Harness h(sessionHooks("PreToolUse", {CommandHook("Echo", "first"), CommandHook("Echo", "second")}));
  h.hooks->Script("first", result([](auto& r) { r.UpdatedInput = jsonvalue::Object{{"text", "one"}}; }));
  h.hooks->Script("second", result([](auto& r) { r.UpdatedInput = jsonvalue::Object{{"text", "two"}}; }));
  tool::Definition d;
  d.Name = "Echo";
  // Gives back the merged outcome together with the request, whose input already carries the
  // rewrites.
  auto [merged, request] = h.rt->commandHooks().runPreToolUseCommandHooks(
      bg(), d, testing::ToolRequest("Echo", "t", jsonvalue::Object{{"text", "zero"}}));
  auto runs = h.hooks->Runs();
  ASSERT_EQ(runs.size(), 2u);
  // The input is passed along a chain: the first hook reads the caller's "zero", the second reads
  // the first one's "one", and "two" is what remains in both returned values.
  EXPECT_EQ(runs[0].Payload.Get("tool_input").Get("text").AsString(), "zero");
  EXPECT_EQ(runs[1].Payload.Get("tool_input").Get("text").AsString(), "one");
  EXPECT_EQ(runs[1].Payload.Get("tool_name").AsString(), "Echo");
  EXPECT_EQ(runs[1].Payload.Get("tool_use_id").AsString(), "t");
  EXPECT_EQ(request.Input.Get("text").AsString(), "two");
  EXPECT_EQ(merged.UpdatedInput.Get("text").AsString(), "two");

  // Another tool's matcher is not selected.
  d.Name = "Other";
  h.rt->commandHooks().runPreToolUseCommandHooks(bg(), d, testing::ToolRequest("Other", "t"));
  EXPECT_EQ(h.hooks->Runs().size(), 2u);
}

TEST(CommandHooksTest, ToolEventExtras) {
  // Two events share one harness, so runs[0] is the denial, and runs[1] and runs[2] are the two
  // permission requests in call order.
  Config c = sessionHooks("PermissionDenied", {CommandHook("", "denied")});
  c.Hooks.Session["PermissionRequest"] = {CommandHook("", "request")};
  Harness h(c);
  tool::Definition d;
  d.Name = "mcp__s__t";
  h.rt->commandHooks().runPermissionDeniedCommandHooks(bg(), d, testing::ToolRequest(d.Name, "t"),
                                                       permission::Deny(" ", false));
  PermissionContext context;
  context.Mode = "plan";
  h.rt->commandHooks().runPermissionRequestCommandHooks(bg(), d, testing::ToolRequest(d.Name, "t"), context);
  d.Name = "Echo";
  h.rt->commandHooks().runPermissionRequestCommandHooks(bg(), d, testing::ToolRequest(d.Name, "t"), context);
  auto runs = h.hooks->Runs();
  ASSERT_EQ(runs.size(), 3u);
  // The denial's message was a single blank, so the payload carries a default reason instead.
  EXPECT_EQ(runs[0].Payload.Get("reason").AsString(), "Permission denied");
  EXPECT_EQ(runs[1].Payload.Get("permission_mode").AsString(), "plan");
  // An MCP tool gets one suggestion: an allow rule for the tool as a whole, with no rule content,
  // destined for the local settings. The text is compared exactly, so it also depends on the key
  // order Stringify produces.
  EXPECT_EQ(jsonvalue::Stringify(runs[1].Payload.Get("permission_suggestions")),
            R"([{"behavior":"allow","destination":"localSettings","rules":[{"toolName":"mcp__s__t"}],"type":"addRules"}])");
  // For Echo the key is there but holds an absent value. Find is used because the null check can
  // then rule out a missing key.
  const jsonvalue::Value* none = runs[2].Payload.Find("permission_suggestions");
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->IsAbsent());
}

TEST(CommandHooksTest, CwdAndFileChanges) {
  Config c = sessionHooks("CwdChanged", {CommandHook("", "cwd")});
  c.Hooks.Session["FileChanged"] = {CommandHook("", "file")};
  Harness h(c);
  // Neither call is a change: " /a " equals "/a" once trimmed, and an empty old directory gives
  // nothing to compare with.
  h.rt->commandHooks().runCwdChangedCommandHooks(bg(), " /a ", "/a");
  h.rt->commandHooks().runCwdChangedCommandHooks(bg(), "", "/a");
  EXPECT_TRUE(h.hooks->Runs().empty());
  h.rt->commandHooks().runCwdChangedCommandHooks(bg(), "/a", "/b");
  ASSERT_EQ(h.hooks->Runs().size(), 1u);
  EXPECT_EQ(h.hooks->Runs()[0].Payload.Get("old_cwd").AsString(), "/a");

  // Actions come down to three words: create and add give "add"; delete, unlink and remove give
  // "unlink"; the rest of the rows give "change". Case matters, so "ADD" is among the rest, as is
  // an empty action.
  struct Case {
    std::string action, want;
  } cases[] = {{"create", "add"}, {"add", "add"},       {"delete", "unlink"}, {"unlink", "unlink"},
               {"remove", "unlink"}, {"ADD", "change"}, {"", "change"},       {"modify", "change"}};
  for (const auto& k : cases) {
    protocol::FileChangeEvent e;
    e.Action = k.action;
    e.FilePath = " /w/f.txt ";
    h.rt->commandHooks().runFileChangedCommandHooks(bg(), e);
    // Runs pile up from the directory change and the earlier rows, so only the last one belongs to
    // this row.
    auto last = h.hooks->Runs().back();
    EXPECT_EQ(last.Payload.Get("event").AsString(), k.want) << k.action;
    EXPECT_EQ(last.Payload.Get("file_path").AsString(), "/w/f.txt");
  }
  const size_t before = h.hooks->Runs().size();
  // A path of blanks is empty after trimming, and no hook runs for it.
  h.rt->commandHooks().runFileChangedCommandHooks(bg(), protocol::FileChangeEvent{.FilePath = "  "});
  EXPECT_EQ(h.hooks->Runs().size(), before);
}

TEST(CommandHooksTest, SimpleModeAndClearingSelectNothing) {
  Harness h(sessionHooks("Stop", {CommandHook("", "stop")}));
  {
    // Set after the harness was built and lifted at the end of the block. The same runtime is
    // silent inside and runs the hook afterwards, so the variable takes effect per call and not at
    // construction.
    testing::ScopedEnv simple(std::string(kSimpleEnv), "1");
    EXPECT_TRUE(h.rt->commandHooks().RunCommandHooks(bg(), {.Event = "Stop"}).Messages.empty());
    EXPECT_TRUE(h.hooks->Runs().empty());
  }
  h.rt->commandHooks().RunCommandHooks(bg(), {.Event = "Stop"});
  EXPECT_EQ(h.hooks->Runs().size(), 1u);
  h.rt->commandHooks().ClearSessionCommandHooks();
  h.rt->commandHooks().RunCommandHooks(bg(), {.Event = "Stop"});
  // Still 1: clearing takes effect on the live runtime, and the second event finds no hook.
  EXPECT_EQ(h.hooks->Runs().size(), 1u);
}

// The default runner: hooks are real processes, and Bash rule contents are
// judged by the executor's shell safety.
TEST(CommandHooksTest, TheDefaultRunnerRunsRealHookProcessesAroundAToolCall) {
  quarn::testing::TempDir dir;
  // Stores the payload from stdin in the working directory, gives its reason on stderr and exits
  // with 2, the status that blocks the call.
  const std::string block = "cat > payload.json; echo 'no reading' >&2; exit 2";
  Config c;
  c.Workspace.WorkingDirectory = dir.str();
  c.Hooks.Session["PreToolUse"] = {CommandHook("mcp__t__free", block),
                                   CommandHook("Bash(git status)", "echo git > seen; exit 2")};
  // No hooks runner is supplied here, so the runtime uses its default one.
  auto rt = NewRuntime(c, Services{});
  auto free = testing::EchoTool("mcp__t__free");
  // Keeps the permission step out of the way, so that the refusal below can be put down to the
  // hook.
  free.RequiresPermission = false;
  rt->catalog().ReplaceAllMCPTools({{"t", {free}}});

  auto r = rt->Run(bg(), testing::ToolRequest("mcp__t__free", "toolu_1", jsonvalue::Object{{"x", 1}}), {});
  EXPECT_TRUE(r.Result.IsError);
  // The feedback quotes the hook's command in brackets, then its stderr without the newline that
  // echo added.
  EXPECT_EQ(text(r), "PreToolUse hook feedback:\n[" + block + "]: no reading");
  // The exact bytes the process received: the keys in alphabetical order, the agent fields present
  // though empty, and one newline at the end.
  EXPECT_EQ(dir.ReadFile("payload.json"),
            "{\"agent_id\":\"\",\"agent_type\":\"\",\"cwd\":\"" + dir.str() +
                "\",\"hook_event_name\":\"PreToolUse\",\"tool_input\":{\"x\":1},"
                "\"tool_name\":\"mcp__t__free\",\"tool_use_id\":\"toolu_1\"}\n");

  // "git log" does not fit the rule's content, so the hook must leave no file. This has to be
  // checked before the next call, which does create it.
  rt->Run(bg(), testing::ToolRequest("Bash", "toolu_2", jsonvalue::Object{{"command", "git log"}}), {});
  EXPECT_FALSE(dir.Exists("seen"));
  auto bash = rt->Run(bg(), testing::ToolRequest("Bash", "toolu_3", jsonvalue::Object{{"command", "git status"}}), {});
  EXPECT_TRUE(dir.Exists("seen"));
  // This hook blocks without writing to stderr, so a fixed phrase takes the place of its message.
  EXPECT_EQ(text(bash), "PreToolUse hook feedback:\n[echo git > seen; exit 2]: No stderr output");
}

}  // namespace
}  // namespace quarn::executor
