/*
 * Follows a hook from its command to the CommandResult the rest of the program acts on. The
 * fixture runs real commands through NewExecutor(...).Execute, and the protocol cases hand parsed
 * JSON straight to ProcessCommandJSONOutput. Output that is a JSON object is interpreted by its
 * keys; other output is judged by exit code, where 0 succeeds, 2 blocks and the rest are errors
 * that do not block. Further cases cover background commands, the event messages around a run and
 * how a running hook affects cached settings reads.
 */
#include "tool/executor/hooks/hook_results.h"
#include "tool/executor/hooks/executor.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/task/task_pool.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/executor/hooks/executor_internal.h"
#include "tool/executor/hooks/output_protocol.h"

namespace quarn::hooks {
namespace {

using testing::str;
using testing::attachment;

using quarn::testing::Json;
using quarn::testing::Obj;
using quarn::testing::TempDir;

// Builds a run as if the hook had been matched from settings. |extra| holds further hook keys such
// as "timeout"; its "type" and "command" are overwritten.
CommandRun commandRun(std::string event, std::string match, std::string command,
                      jsonvalue::Object extra = jsonvalue::Object::New()) {
  CommandRun run;
  run.Event = std::move(event);
  run.Match = std::move(match);
  extra.Set("type", "command");
  extra.Set("command", std::move(command));
  run.Command.Command = extra;
  // Reads run.Event and not |event|, which has been moved from by now.
  run.Payload = jsonvalue::Object{{"session_id", "s1"}, {"hook_event_name", run.Event}};
  run.Request.ToolUseID = "toolu_1";
  return run;
}

class HookExecutorTest : public ::testing::Test {
 protected:
  // Makes a new executor for each run, so no state carries over between commands. No task pool is
  // set, and tests that need one build their own config.
  CommandResult execute(const CommandRun& run, bool includeEvents = false) {
    ExecutorConfig config;
    config.WorkingDirectory = dir_.str();
    config.IncludeEvents = includeEvents;
    return NewExecutor(config).Execute(platform::Context::Background(), run);
  }
  TempDir dir_;
};

// The exit code picks the attachment type: 0 is success, 2 blocks, and anything else, including
// the -1 of a killed process, is reported without blocking. Missing text is filled in, with
// "PreToolUse:Bash completed" for silent success and "No stderr output" for silent failure. A
// blocking message starts with the command in brackets. The array [1,2] is valid JSON but not an
// object, so it is shown as plain text.
TEST_F(HookExecutorTest, ExitCodesOfPlainText) {
  struct Case {
    const char* command;
    const char* type;
    int exit;
    const char* field;  // attachment key checked
    const char* want;
    const char* blocking;
  } cases[] = {
      {"true", "hook_success", 0, "content", "PreToolUse:Bash completed", ""},
      {"echo '  hi  '", "hook_success", 0, "content", "hi", ""},
      {"exit 2", "hook_blocking_error", 2, "message", "[exit 2]: No stderr output",
       "[exit 2]: No stderr output"},
      {"echo nope >&2; exit 2", "hook_blocking_error", 2, "content",
       "[echo nope >&2; exit 2]: nope", "[echo nope >&2; exit 2]: nope"},
      {"echo boom >&2; exit 1", "hook_non_blocking_error", 1, "stderr",
       "Failed with non-blocking status code: boom", ""},
      {"kill -9 $$", "hook_non_blocking_error", -1, "stderr",
       "Failed with non-blocking status code: No stderr output", ""},
      {"echo '[1,2]'", "hook_success", 0, "content", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    auto r = execute(commandRun("PreToolUse", "Bash", c.command));
    auto a = attachment(r);
    EXPECT_EQ(str(a, "type"), c.type) << c.command;
    EXPECT_EQ(jsonvalue::IntValue(a.Get("exit_code")), c.exit) << c.command;
    EXPECT_EQ(str(a, c.field), c.want) << c.command;
    // BlockingError is what stops the tool, so it has to stay empty for every code but 2.
    EXPECT_EQ(r.BlockingError, c.blocking) << c.command;
    EXPECT_EQ(r.Succeeded, c.exit == 0) << c.command;
    EXPECT_EQ(str(a, "hook_name"), "PreToolUse:Bash");
    EXPECT_EQ(str(a, "tool_use_id"), "toolu_1");
    EXPECT_EQ(str(a, "command"), c.command);
    ASSERT_EQ(r.Outputs.size(), 1u) << c.command;
    EXPECT_EQ(r.Outputs[0].ExitCode, c.exit);
  }
  // The output keeps the raw stream; the attachment shows it trimmed.
  auto r = execute(commandRun("PreToolUse", "Bash", "echo boom >&2; exit 1"));
  EXPECT_EQ(r.Outputs[0].Stderr, "boom\n");
}

TEST_F(HookExecutorTest, RunFailuresHaveNoOutputRecord) {
  // The 0.2 seconds end the sleep early. A run that failed this way gets an attachment with code 1
  // and a "Failed to run" text, but no entry in Outputs, which sets it apart from a command that
  // itself exited with 1.
  auto r = execute(commandRun("Stop", "", "sleep 600", Obj(R"({"timeout":0.2})")));
  auto a = attachment(r);
  EXPECT_EQ(str(a, "type"), "hook_non_blocking_error");
  EXPECT_EQ(str(a, "stderr"), "Failed to run: context deadline exceeded");
  EXPECT_EQ(str(a, "stdout"), "");
  EXPECT_EQ(jsonvalue::IntValue(a.Get("exit_code")), 1);
  EXPECT_TRUE(r.Outputs.empty());
  EXPECT_FALSE(r.Succeeded);
  // A blank command is skipped without a message, not reported as a failure.
  EXPECT_TRUE(execute(commandRun("Stop", "", "   ")).Messages.empty());
}

TEST_F(HookExecutorTest, JSONOutputs) {
  {
    // null is valid JSON but carries no keys, so it counts as a silent success and the word itself
    // is not shown.
    auto r = execute(commandRun("PreToolUse", "Read", "echo null"));
    EXPECT_EQ(str(attachment(r), "type"), "hook_success");
    EXPECT_EQ(str(attachment(r), "content"), "PreToolUse:Read completed");
    EXPECT_TRUE(r.Succeeded);
  }
  {
    // An object replaces the plain-text handling, so exit 3 adds no error attachment here. The
    // status still decides Succeeded and is kept in Outputs.
    auto r = execute(commandRun("PreToolUse", "Read", "echo '{}'; exit 3"));
    EXPECT_FALSE(r.Succeeded);
    EXPECT_TRUE(r.Messages.empty());
    ASSERT_EQ(r.Outputs.size(), 1u);
    EXPECT_EQ(r.Outputs[0].ExitCode, 3);
  }
  {
    // Exit 2 with an object blocks only through its keys.
    auto r = execute(commandRun("PreToolUse", "Read", "echo '{\"x\":1}'; exit 2"));
    EXPECT_TRUE(r.BlockingError.empty());
    EXPECT_TRUE(r.Messages.empty());
  }
  {
    // The async flag is looked at before the decision, so the "block" beside it has no effect.
    auto r = execute(commandRun("PreToolUse", "Read", R"(echo '{"async":true,"decision":"block"}')"));
    EXPECT_TRUE(r.Succeeded);
    EXPECT_TRUE(r.BlockingError.empty());
  }
  {
    // Both ways to block are present and each adds a message, in the order they are processed. The
    // specific output comes second, so its "r2" replaces "r1" as the final BlockingError.
    auto r = execute(commandRun(
        "PreToolUse", "Read",
        R"(echo '{"decision":"block","reason":"r1","hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"r2"}}')"));
    ASSERT_EQ(r.Messages.size(), 2u);
    EXPECT_EQ(str(attachment(r, 0), "content"), "r1");
    EXPECT_EQ(str(attachment(r, 1), "content"), "r2");
    EXPECT_EQ(r.BlockingError, "r2");
    ASSERT_TRUE(r.PermissionDecision);
    EXPECT_EQ(r.PermissionDecision->Behavior, "deny");
    EXPECT_EQ(r.PermissionDecision->Message, "r2");
  }
  {
    // A wrong event name discards only hookSpecificOutput, so updatedInput is not applied. The
    // decision at the top level still blocks, and with no reason given it uses the default text.
    auto r = execute(commandRun(
        "PreToolUse", "Read",
        R"(echo '{"decision":"block","hookSpecificOutput":{"hookEventName":"PostToolUse","updatedInput":{"a":1}}}')"));
    ASSERT_EQ(r.Messages.size(), 2u);
    EXPECT_EQ(str(attachment(r, 0), "type"), "hook_blocking_error");
    EXPECT_EQ(r.BlockingError, "Blocked by hook");
    auto wrong = attachment(r, 1);
    EXPECT_EQ(str(wrong, "type"), "hook_non_blocking_error");
    EXPECT_EQ(str(wrong, "stderr"),
              R"(Hook returned incorrect event name: expected "PreToolUse" but got "PostToolUse")");
    EXPECT_EQ(jsonvalue::IntValue(wrong.Get("exit_code")), 1);
    EXPECT_TRUE(r.UpdatedInput.IsNull());
  }
}

TEST_F(HookExecutorTest, DetectedAsyncHoldsOnlySuccess) {
  ExecutorConfig config;
  config.WorkingDirectory = dir_.str();
  config.IncludeEvents = true;
  config.Tasks = std::make_shared<platform::TaskPool>(2);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  auto r = NewExecutor(config).Execute(
      ctx, commandRun("PostToolUse", "Bash", R"(echo '{"async":true}'; exec sleep 600)"));
  // The command would sleep for ten minutes, so the cancellation has to come before Wait() or the
  // test would sit there until the sleep or its time limit ended.
  cancel();
  config.Tasks->Wait();
  EXPECT_TRUE(r.Succeeded);
  EXPECT_TRUE(r.Outputs.empty());
  ASSERT_EQ(r.Messages.size(), 1u);
  // Even with events switched on, only the start is announced: the command has not finished, so
  // there is no output or response to report yet.
  EXPECT_EQ(str(r.Messages[0], "subtype"), "hook_started");
}

// A turn's reading of the settings files ends with each hook: what a hook's
// command writes is seen after it, and while a command that answered
// "async" still runs, each read looks at the file again.
TEST_F(HookExecutorTest, ASettingsFileAHookChangesIsSeenAfterIt) {
  const std::string path = dir_.WriteFile("settings.json", R"({"model":"before"})").string();
  // Reads the file anew through the config layer on every call, so a stale cached copy would show
  // up in the comparison.
  auto model = [&] { return Json(config::ReadSettingsObjectFile(path)); };
  ExecutorConfig hooksConfig;
  hooksConfig.WorkingDirectory = dir_.str();
  hooksConfig.Tasks = std::make_shared<platform::TaskPool>(2);
  // Reads from here to the end of the test share one scope. The read just below comes before any
  // hook runs, so that there is an older value which could wrongly be served again.
  const config::SettingsReadScope turn;
  EXPECT_EQ(model(), R"({"model":"before"})");
  auto sync = NewExecutor(hooksConfig).Execute(
      platform::Context::Background(),
      commandRun("PreToolUse", "Read", R"(printf '{"model":"hook"}' > settings.json)"));
  EXPECT_TRUE(sync.Succeeded);
  EXPECT_EQ(model(), R"({"model":"hook"})");

  auto async = NewExecutor(hooksConfig).Execute(
      platform::Context::Background(),
      commandRun("PostToolUse", "Read", R"(echo '{"async":true}'; printf '{"model":"later"}' > settings.json)"));
  EXPECT_TRUE(async.Succeeded);
  model();  // read while the command may still run
  // There is no cancellation here, because the command must get to finish its write. The earlier
  // read may have seen the old content, and the last one must not repeat it.
  hooksConfig.Tasks->Wait();
  EXPECT_EQ(model(), R"({"model":"later"})");
}

// With events on, the start message comes first, then the attachment, then progress and the final
// response.
TEST_F(HookExecutorTest, EventMessages) {
  {
    auto r = execute(commandRun("PreToolUse", "Read", "echo no >&2; exit 2"), true);
    std::vector<std::string> kinds;
    for (const auto& m : r.Messages) {
      // System messages are named by their subtype and the others by the type of their attachment,
      // which puts both kinds into one list whose order can be compared.
      kinds.push_back(str(m, "type") == "system" ? str(m, "subtype")
                                                 : str(m.Get("attachment").AsObject(), "type"));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"hook_started", "hook_blocking_error",
                                               "hook_progress", "hook_response"}));
    auto response = r.Messages.back();
    EXPECT_EQ(str(response, "outcome"), "blocked");
    // The id joins the tool use id with the hook's position counted from one, so the first hook
    // gets "-hook-1".
    EXPECT_EQ(str(response, "hook_id"), "toolu_1-hook-1");
    EXPECT_EQ(str(response, "session_id"), "s1");
    EXPECT_EQ(str(response, "output"), "no\n");
    EXPECT_EQ(jsonvalue::IntValue(response.Get("exit_code")), 2);
  }
  // SessionStart and Setup always get them; other events only when wanted.
  auto session = execute(commandRun("SessionStart", "", "true"));
  ASSERT_GE(session.Messages.size(), 3u);
  EXPECT_EQ(str(session.Messages[0], "subtype"), "hook_started");
  EXPECT_EQ(str(session.Messages.back(), "outcome"), "success");
  // The one message left is the result attachment itself.
  EXPECT_EQ(execute(commandRun("PreToolUse", "Read", "true")).Messages.size(), 1u);

  CommandResult acked;
  acked.ControlRequestID = "req-9";
  acked.Succeeded = true;
  // The last argument turns events off, yet a result with a ControlRequestID still gets its
  // acknowledgement. The tool use id is passed on untrimmed, as " t ".
  auto withAck = WithCommandEventMessages("PreToolUse", Obj(R"({"session_id":"s2"})"), " t ",
                                          "t-hook-1", "PreToolUse:Read", acked, false);
  ASSERT_EQ(withAck.Messages.size(), 1u);
  EXPECT_EQ(Json(withAck.Messages[0]),
            R"({"control_request_id":"req-9","hook_event_name":"PreToolUse","session_id":"s2","subtype":"hook_response_ack","tool_use_id":" t ","type":"system"})");
}

TEST(HookNamesTest, DisplayNameAndHookID) {
  // Both parts are trimmed, and a blank match drops the colon as well.
  EXPECT_EQ(hookDisplayName(" Stop ", "  "), "Stop");
  EXPECT_EQ(hookDisplayName("PreToolUse", " Bash "), "PreToolUse:Bash");
  // The index counts from zero and the id from one, so 2 gives "-hook-3". Without a tool use id
  // the event name takes its place.
  EXPECT_EQ(commandHookEventID("", "Stop", 2), "Stop-hook-3");
  EXPECT_EQ(commandHookEventID(" toolu_1 ", "PreToolUse", 0), "toolu_1-hook-1");
  EXPECT_EQ(compactCallbackOutput({}), "{}");
  EXPECT_EQ(compactCallbackOutput(Obj(R"({"b":"<","a":1})")), R"({"a":1,"b":"\u003c"})");
  // Only upper-case names count as references, with or without braces: $A and ${B_1} match, while
  // $lower and ${c} do not.
  auto m = EnvReferencePattern().FindAllStringSubmatch("$A ${B_1} $lower ${c}", -1);
  ASSERT_EQ(m.size(), 2u);
}

// The same keys mean different things by event, so |facts| is reused with only its Event changed
// between cases.
TEST(HookOutputProtocolTest, SpecificOutputByEvent) {
  HookRunFacts facts{"CwdChanged", "CwdChanged", "", "cmd", 0, "", "", 1};
  // A single string is accepted where a list of paths is expected, and it is trimmed. Since
  // "continue" is false without a reason, the default stop text is filled in.
  auto cwd = ProcessCommandJSONOutput(
      facts, Obj(R"({"continue":false,"hookSpecificOutput":{"watchPaths":" src ","additionalContext":" more "}})"));
  EXPECT_TRUE(cwd.PreventContinuation);
  EXPECT_EQ(cwd.StopReason, "Hook requested continuation stop");
  EXPECT_EQ(cwd.WatchPaths, (std::vector<std::string>{"src"}));
  EXPECT_EQ(cwd.AdditionalContexts, (std::vector<std::string>{"more"}));
  ASSERT_EQ(cwd.Messages.size(), 2u);  // no "hook_success" after others
  EXPECT_EQ(str(attachment(cwd, 0), "message"), "Hook requested continuation stop");

  facts.Event = "PreToolUse";
  // watchPaths is ignored for this event, although CwdChanged above accepted it.
  auto pre = ProcessCommandJSONOutput(
      facts, Obj(R"({"hookSpecificOutput":{"watchPaths":["a"],"permissionDecision":"allow","updatedInput":{"x":1}}})"));
  EXPECT_TRUE(pre.WatchPaths.empty());
  ASSERT_TRUE(pre.PermissionDecision);
  EXPECT_EQ(pre.PermissionDecision->Behavior, "allow");
  EXPECT_EQ(Json(pre.PermissionDecision->UpdatedInput), R"({"x":1})");
  // "ask" leaves the decision unset, so the caller sees neither an allow nor a deny.
  EXPECT_FALSE(ProcessCommandJSONOutput(facts, Obj(R"({"hookSpecificOutput":{"permissionDecision":"ask"}})"))
                   .PermissionDecision);

  facts.Event = "PermissionDenied";
  // The flag may be the word "true" in any case, not just a JSON boolean.
  EXPECT_TRUE(ProcessCommandJSONOutput(facts, Obj(R"({"hookSpecificOutput":{"retry":"TRUE"}})")).Retry);

  facts.Event = "Elicitation";
  auto declined = ProcessCommandJSONOutput(facts, Obj(R"({"hookSpecificOutput":{"action":"decline"}})"));
  EXPECT_EQ(declined.BlockingError, "Elicitation denied by hook");
  // Actions are matched by exact case, so "Accept" produces no response.
  EXPECT_FALSE(ProcessCommandJSONOutput(facts, Obj(R"({"hookSpecificOutput":{"action":"Accept"}})"))
                   .ElicitationResponse);
  facts.Event = "ElicitationResult";
  EXPECT_EQ(ProcessCommandJSONOutput(facts, Obj(R"({"hookSpecificOutput":{"action":"decline"}})")).BlockingError,
            "Elicitation result blocked by hook");

  facts.Event = "PermissionRequest";
  // The nested decision wins over the flat permissionDecision, turning "deny" into "allow", and
  // its updatedInput reaches the result.
  auto request = ProcessCommandJSONOutput(
      facts, Obj(R"({"hookSpecificOutput":{"permissionDecision":"deny","decision":{"behavior":"allow","updatedInput":{"y":2}}}})"));
  ASSERT_TRUE(request.PermissionDecision);
  EXPECT_EQ(request.PermissionDecision->Behavior, "allow");
  EXPECT_EQ(Json(request.UpdatedInput), R"({"y":2})");

  facts.Event = "SessionStart";
  // The first user message is returned in its own field, while the system message becomes an
  // attachment; both are trimmed.
  auto start = ProcessCommandJSONOutput(
      facts, Obj(R"({"systemMessage":" hello ","hookSpecificOutput":{"initialUserMessage":" first "}})"));
  EXPECT_EQ(start.InitialUserMessage, "first");
  EXPECT_EQ(str(attachment(start), "type"), "hook_system_message");
  EXPECT_EQ(str(attachment(start), "content"), "hello");
}

}  // namespace
}  // namespace quarn::hooks
