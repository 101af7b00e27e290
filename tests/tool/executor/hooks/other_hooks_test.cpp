// Declared background hooks, host callback hooks and prompt and agent hooks.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/task/task_pool.h"
#include "support/child.h"
#include "tool/executor/hooks/async_reports.h"
#include "support/fake_hooks.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/executor/hooks/evaluation_hook.h"
#include "tool/executor/hooks/executor.h"

namespace quarn::hooks {
namespace {

using namespace std::chrono_literals;
using quarn::testing::Obj;
using quarn::testing::TempDir;

std::string str(const jsonvalue::Object& o, std::string_view key) {
  return jsonvalue::StringValue(o.Get(key));
}

// The fixed payload, tool use id and agent name are what later checks look for in the requests
// handed to callback and evaluation runners.
CommandRun runOf(std::string_view entry, std::string event = "PreToolUse", std::string match = "Read") {
  CommandRun run;
  run.Event = std::move(event);
  run.Match = std::move(match);
  run.Command.Command = Obj(entry);
  run.Payload = jsonvalue::Object{{"session_id", "s1"}, {"tool_name", "Read"}};
  run.Request.ToolUseID = "toolu_1";
  run.Request.AgentName = "helper";
  return run;
}

// EXPECT_LT records a failure but lets the test go on, so the index is checked again before it is
// used.
jsonvalue::Object attachment(const CommandResult& r, size_t i = 0) {
  EXPECT_LT(i, r.Messages.size());
  return i < r.Messages.size() ? r.Messages[i].Get("attachment").AsObject() : jsonvalue::Object();
}

// Whether the hook wrote the file (not empty), within a while.
bool waitForFile(const TempDir& dir, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for content rather than for the file to exist, because a shell redirection creates the
  // file before the command has written to it.
  while (dir.ReadFile(name).value_or("").empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs background hooks in a temporary directory on a pool of four and collects their events in
// reports_. Members are destroyed in reverse order, so the fixture drops its pool reference before
// the reports and the directory that the hooks use.
class AsyncHookTest : public ::testing::Test {
 protected:
  ExecutorConfig config() {
    ExecutorConfig c;
    c.WorkingDirectory = dir_.str();
    c.AsyncCommandHandler = reports_.handler();
    c.Tasks = tasks_;
    return c;
  }
  TempDir dir_;
  AsyncReports reports_;
  std::shared_ptr<platform::TaskPool> tasks_ = std::make_shared<platform::TaskPool>(4);
};

TEST_F(AsyncHookTest, DeclaredHooksReturnAtOnceAndReportLater) {
  // As text, only "true" switches a hook to the background, not "yes". Setting asyncRewake is
  // enough by itself, even beside an explicit false for async.
  EXPECT_TRUE(CommandRunsAsync(Obj(R"({"async":"true"})")));
  EXPECT_TRUE(CommandRunsAsync(Obj(R"({"async":false,"asyncRewake":true})")));
  EXPECT_FALSE(CommandRunsAsync(Obj(R"({"async":"yes"})")));

  auto r = NewExecutor(config()).Execute(
      platform::Context::Background(),
      runOf(R"({"type":"command","command":"cat > payload.json; echo out; exit 2","async":true})"));
  // The immediate result says nothing about the command, which exits with 2; the outcome arrives
  // only through the event.
  EXPECT_TRUE(r.Succeeded);
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_TRUE(r.Outputs.empty());
  AsyncCommandEvent e = reports_.next();
  EXPECT_EQ(e.ExitCode, 2);
  EXPECT_FALSE(e.Succeeded);
  // Exit code 2 blocks only for asyncRewake hooks, so a plain background hook leaves the error
  // empty.
  EXPECT_TRUE(e.BlockingError.empty());
  EXPECT_EQ(e.Stdout, "out\n");
  EXPECT_EQ(e.HookName, "PreToolUse:Read");
  // The command gets the payload on stdin as one line of JSON with a closing newline.
  EXPECT_EQ(dir_.ReadFile("payload.json"), R"({"session_id":"s1","tool_name":"Read"})" "\n");

  // The blocking text is the command in brackets followed by its trimmed output, or by a fixed
  // phrase when it printed nothing.
  const char* rewakes[][2] = {
      {"exit 2", "[exit 2]: No hook output"},
      {"echo ' from stdout '; exit 2", "[echo ' from stdout '; exit 2]: from stdout"},
  };
  for (const auto& [command, want] : rewakes) {
    // Stringify quotes and escapes the command, so it can be spliced into the JSON text.
    NewExecutor(config()).Execute(
        platform::Context::Background(),
        runOf(std::string(R"({"type":"command","asyncRewake":true,"command":)") +
              jsonvalue::Stringify(jsonvalue::Value(command)) + "}"));
    AsyncCommandEvent rewake = reports_.next();
    EXPECT_TRUE(rewake.AsyncRewake);
    EXPECT_EQ(rewake.BlockingError, want);
  }

  // A command that fails to run still delivers an event, with code 1 and the reason in Stderr; a
  // shell would give 127 for an unknown command.
  NewExecutor(config()).Execute(
      platform::Context::Background(),
      runOf(R"({"type":"command","command":"x","args":[],"async":true})"));
  AsyncCommandEvent failed = reports_.next();
  EXPECT_EQ(failed.ExitCode, 1);
  EXPECT_FALSE(failed.Stderr.empty());
}

TEST_F(AsyncHookTest, AnInterruptDoesNotStopItsTimeLimitAndTheSessionEndDo) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // With exec, sleep takes the shell's place, leaving a single process to end. The context is
  // cancelled right after Execute returns, yet the event names the deadline: the caller's
  // cancellation did not reach the hook, its own limit of 0.3 did.
  NewExecutor(config()).Execute(
      ctx, runOf(R"({"type":"command","command":"exec sleep 600","async":true,"timeout":0.3})"));
  cancel();
  AsyncCommandEvent e = reports_.next();
  EXPECT_EQ(e.ExitCode, 1);
  EXPECT_EQ(e.Stderr, "context deadline exceeded");

  // Here the shell stays and waits for a child whose pid it records, so the test can check that
  // the child ends as well, not just the shell.
  NewExecutor(config()).Execute(
      platform::Context::Background(),
      runOf(R"({"type":"command","command":"sleep 600 & echo $! > pid; wait","async":true})"));
  // Stopping the pool earlier could end the shell before the pid is on disk, and there would be no
  // process to check.
  ASSERT_TRUE(waitForFile(dir_, "pid"));
  tasks_->Stop();  // what the runner does when the session closes
  AsyncCommandEvent closed = reports_.next();
  EXPECT_EQ(closed.ExitCode, 1);
  auto pid = dir_.ReadFile("pid");
  ASSERT_TRUE(pid && !pid->empty());
  // std::stoi stops at the newline that echo wrote after the number.
  EXPECT_TRUE(quarn::testing::WaitProcessGone(std::stoi(*pid), 10s));
}

TEST(CallbackHookTest, Outcomes) {
  ExecutorConfig config;
  // The config is captured by reference and each call builds a new executor, so a runner assigned
  // later applies from the next run on.
  auto run = [&](std::string_view entry) {
    return NewExecutor(config).Execute(platform::Context::Background(), runOf(entry));
  };
  // No runner is configured here either, so the message shows that the id is checked first.
  auto missing = run(R"({"type":"callback"})");
  EXPECT_EQ(str(attachment(missing), "stderr"), "Missing hook callback id");
  EXPECT_EQ(str(attachment(missing), "command"), "callback:");
  EXPECT_EQ(str(attachment(run(R"({"type":"callback","callback_id":"cb1"})")), "stderr"),
            "Hook callback runner is not configured");

  std::vector<CallbackRequest> asked;
  jsonvalue::Object answer = jsonvalue::Object::New();
  // The runner returns this variable by reference capture, so giving it a new value changes the
  // next answer.
  config.CallbackRunner = [&](const platform::Context&, const CallbackRequest& r)
      -> platform::Result<jsonvalue::Object> {
    asked.push_back(r);
    return answer;
  };
  auto empty = run(R"({"type":"callback","callback_id":" cb1 "})");
  ASSERT_EQ(asked.size(), 1u);
  // The id is trimmed before it reaches the runner.
  EXPECT_EQ(asked[0].CallbackID, "cb1");
  EXPECT_EQ(asked[0].ToolUseID, "toolu_1");
  EXPECT_EQ(str(asked[0].Input, "tool_name"), "Read");
  EXPECT_TRUE(empty.Succeeded);
  EXPECT_EQ(str(attachment(empty), "content"), "PreToolUse:Read completed");
  // An empty object is a plain success and is still recorded as the hook's output.
  EXPECT_EQ(empty.Outputs[0].Stdout, "{}");

  // The control request id is taken out of the answer and trimmed: it fills ControlRequestID and a
  // closing acknowledgement message, and does not appear in Stdout.
  answer = Obj(R"({"decision":"block","reason":"host says no","__quarn_control_request_id":" req-1 "})");
  auto blocked = run(R"({"type":"callback","callback_id":"cb1"})");
  EXPECT_EQ(blocked.BlockingError, "host says no");
  EXPECT_EQ(blocked.ControlRequestID, "req-1");
  EXPECT_EQ(blocked.Outputs[0].Stdout, R"({"decision":"block","reason":"host says no"})");
  EXPECT_EQ(jsonvalue::IntValue(attachment(blocked).Get("exit_code")), 0);
  EXPECT_EQ(str(blocked.Messages.back(), "subtype"), "hook_response_ack");
  EXPECT_EQ(str(blocked.Messages.back(), "control_request_id"), "req-1");

  config.CallbackRunner = [](const platform::Context&, const CallbackRequest&)
      -> platform::Result<jsonvalue::Object> { return platform::Fail("host went away"); };
  auto failed = run(R"({"type":"callback","callback_id":"cb1"})");
  EXPECT_EQ(str(attachment(failed), "stderr"), "host went away");
  // When the runner fails there is no answer to record, so only the message carries the error.
  EXPECT_TRUE(failed.Outputs.empty());
}

TEST(CallbackHookTest, ATimeLimitEndsTheWaitAndDropsTheLateAnswer) {
  ExecutorConfig config;
  config.Tasks = std::make_shared<platform::TaskPool>(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  config.CallbackRunner = [&](const platform::Context& ctx, const CallbackRequest&)
      -> platform::Result<jsonvalue::Object> {
    // This runner does not react to its context and waits for the test's signal, so only the
    // executor's time limit can end the call. By the time it wakes the context is done, and its
    // blocking answer comes too late to count.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    EXPECT_TRUE(ctx.Done());
    return Obj(R"({"decision":"block"})");
  };
  auto r = NewExecutor(config).Execute(platform::Context::Background(),
                                       runOf(R"({"type":"callback","callback_id":"cb1","timeout":0.2})"));
  EXPECT_EQ(str(attachment(r), "stderr"), "context deadline exceeded");
  EXPECT_TRUE(r.BlockingError.empty());
  {
    // The runner refers to these locals, so it has to be released and the pool waited for before
    // they go out of scope.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  config.Tasks->Wait();
}

TEST(EvaluationHookTest, PiecesOfTheContract) {
  // Every placeholder is replaced. A prompt without one gets the arguments appended under a
  // heading, unless they are blank.
  EXPECT_EQ(SubstitutePromptArguments("a $ARGUMENTS b $ARGUMENTS", "{}"), "a {} b {}");
  EXPECT_EQ(SubstitutePromptArguments("judge", "{\"x\":1}"), "judge\n\nARGUMENTS: {\"x\":1}");
  EXPECT_EQ(SubstitutePromptArguments("judge", "  "), "judge");
  EXPECT_EQ(ParseEvaluationOutput("").Error, "hook evaluation must return JSON");
  // The verdict must be a real JSON boolean; the text "false" is an error, not a refusal.
  EXPECT_EQ(ParseEvaluationOutput(R"({"ok":"false"})").Error, "hook evaluation response must include boolean ok");
  // A Markdown code fence around the JSON is not stripped, so parsing fails.
  EXPECT_FALSE(ParseEvaluationOutput("```{\"ok\":true}```").Error.empty());
  EXPECT_TRUE(ParseEvaluationOutput(R"({"ok":true,"reason":"r"})").OK);
  // Without a timeout a prompt hook gets 30s and an agent hook 60s; a given value replaces either,
  // so 5 means 5s.
  EXPECT_EQ(EvaluationTimeout(Obj("{}"), "prompt"), 30s);
  EXPECT_EQ(EvaluationTimeout(Obj("{}"), "agent"), 60s);
  EXPECT_EQ(EvaluationTimeout(Obj(R"({"timeout":5})"), "agent"), 5s);
}

TEST(EvaluationHookTest, Outcomes) {
  ExecutorConfig config;
  auto run = [&](std::string_view entry) {
    return NewExecutor(config).Execute(platform::Context::Background(), runOf(entry));
  };
  // A blank prompt is passed over before the missing runner matters, so no error appears.
  EXPECT_TRUE(run(R"({"type":"prompt","prompt":"  "})").Messages.empty());
  EXPECT_EQ(str(attachment(run(R"({"type":"prompt","prompt":"p"})")), "stderr"),
            "Prompt hooks require tools.Config.HookEvaluationRunner");
  EXPECT_EQ(str(attachment(run(R"({"type":"agent","prompt":"p"})")), "stderr"),
            "Agent hooks require tools.Config.HookEvaluationRunner");

  quarn::testing::ScriptedEvaluations evaluations;
  config.EvaluationRunner = evaluations.Runner();

  // An answer is scripted before the run that uses it.
  evaluations.Answer({.Output = R"({"ok":true,"reason":"fine"})"});
  auto met = run(R"({"type":"prompt","prompt":"check $ARGUMENTS and $ARGUMENTS","model":"m1"})");
  EXPECT_TRUE(met.Succeeded);
  EXPECT_EQ(str(attachment(met), "type"), "hook_success");
  auto req = evaluations.Requests().back();
  // Both placeholders hold the same payload JSON, while RawPrompt below keeps them as written.
  EXPECT_EQ(req.Prompt, "check " + req.InputJSON + " and " + req.InputJSON);
  EXPECT_EQ(req.RawPrompt, "check $ARGUMENTS and $ARGUMENTS");
  EXPECT_EQ(req.Model, "m1");
  EXPECT_EQ(req.AgentName, "helper");
  EXPECT_EQ(req.Timeout, 30s);

  evaluations.Answer({.Output = R"({"ok":"false"})"});
  EXPECT_EQ(str(attachment(run(R"({"type":"prompt","prompt":"p"})")), "stderr"),
            "JSON validation failed: hook evaluation response must include boolean ok");

  // A runner error takes precedence over the cancelled flag and is reported as an error, not as a
  // cancellation.
  evaluations.Answer({.Cancelled = true}, "model down");
  EXPECT_EQ(str(attachment(run(R"({"type":"prompt","prompt":"p"})")), "stderr"),
            "Error executing prompt hook: model down");

  // The scripted answer would be a success, but it is held until the limit of 0.1 has passed, so
  // the hook counts as cancelled.
  evaluations.Answer({.Output = R"({"ok":true})"}, "", /*waitForDeadline=*/true);
  auto late = run(R"({"type":"prompt","prompt":"p","timeout":0.1})");
  EXPECT_EQ(str(attachment(late), "type"), "hook_cancelled");
  EXPECT_EQ(late.Outputs[0].Stderr, "Hook cancelled");

  // A refusal without a reason gets a default text, used both in the blocking error and as the
  // stop reason. For a prompt hook it also ends the continuation.
  evaluations.Answer({.Output = R"({"ok":false})"});
  auto stopped = run(R"({"type":"prompt","prompt":"p"})");
  EXPECT_EQ(stopped.BlockingError, "Prompt hook condition was not met: Condition was not met");
  EXPECT_EQ(stopped.StopReason, "Condition was not met");
  EXPECT_TRUE(stopped.PreventContinuation);
  EXPECT_EQ(str(attachment(stopped), "type"), "hook_stopped_continuation");

  evaluations.Answer({.Output = R"({"ok":false,"reason":"tests fail"})"});
  auto agent = run(R"({"type":"agent","prompt":"p"})");
  EXPECT_EQ(agent.BlockingError, "Agent hook condition was not met: tests fail");
  // An agent hook that refuses only blocks: the continuation is not prevented, no message is
  // added, and the output carries exit code 2.
  EXPECT_FALSE(agent.PreventContinuation);
  EXPECT_TRUE(agent.Messages.empty());
  EXPECT_EQ(agent.Outputs[0].ExitCode, 2);
}

}  // namespace
}  // namespace quarn::hooks
