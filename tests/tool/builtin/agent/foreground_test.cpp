// The foreground run's idle watchdog, progress forwarding and run request,
// with scripted runners on real threads.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/queue/queue.h"
#include "quarn/protocol/message.h"
#include "support/json.h"
#include "tool/builtin/agent/internal.h"
#include "tool/builtin/agent/run.h"

namespace quarn::agenttool {
namespace {

using namespace std::chrono_literals;
using quarn::testing::Obj;

// Text that does not decode fails the test without stopping it, and the caller goes on with an
// empty message. That suits the runner lambdas, which must still return a result.
protocol::ReceivedMessage decoded(std::string_view json) {
  auto m = protocol::DecodeMessage(Obj(json));
  EXPECT_TRUE(m.has_value()) << json;
  return m ? *m : protocol::ReceivedMessage{};
}

// The id "msg_1" matters: the progress test expects it back as "agent_msg_1".
const std::string kAssistant =
    R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"text","text":"hi"}]}})";

// Ends when the runner's thread has returned, so no test leaves it behind.
struct Finished {
  // Shared, because the runner holds its own copy and may fire it after the watchdog has given up
  // on the run.
  std::shared_ptr<platform::Event> done = std::make_shared<platform::Event>();
  bool wait() const { return done->WaitFor(5s); }
};

// Every tool allowed, one agent id, and a store that keeps nothing.
struct ForgetfulHost : Host {
  bool canUseTool(std::string_view) const override { return true; }
  std::string newAgentID() override { return "agent-0123"; }
  std::string outputFilePath(const std::string& id) const override { return "/tasks/" + id + ".output"; }
  void putTask(const std::string&, const jsonvalue::Object&) override {}
};

// The fixed type "helper" shows up again in the progress data; the prompt "p" must not.
AgentTask taskFor(std::string agentID, std::string description) {
  return AgentTask{
      .AgentID = std::move(agentID), .AgentType = "helper", .Description = std::move(description), .Prompt = "p"};
}

// The runner stays silent until its context ends, so only the idle limit can end the call. It then
// acts late on purpose: the limit passes at about 200 ms, and the message and outcome follow about
// 50 ms after that.
TEST(AgentForegroundTest, SilentRunEndsAtTheIdleLimitAndItsLateOutcomeIsDropped) {
  Finished finished;
  std::atomic<bool> returned{false};
  std::atomic<int> lateReports{0};
  ForgetfulHost host;
  Options env;
  env.ForegroundIdleTimeout = 200ms;
  env.ReportProgress = [&](const tool::ProgressUpdate&) {
    // Counts only what arrives after Run has returned; earlier reports are not this test's
    // concern.
    if (returned) ++lateReports;
  };
  env.RunAgent = [done = finished.done](const platform::Context& ctx, const protocol::AgentRunRequest& r)
      -> platform::Result<protocol::AgentRunResult> {
    // Returns only once the watchdog has cancelled the runner's context, so reaching the lines
    // below already shows that the timeout is passed on to the runner.
    ctx.Wait();
    // Outlives the call: a message and an outcome nobody reads any more.
    std::this_thread::sleep_for(50ms);
    r.OnMessage(decoded(kAssistant));
    protocol::AgentRunResult late;
    late.Result = "too late";
    // Fired after the late message, so a test that has waited for it knows OnMessage was called.
    done->Fire();
    return late;
  };
  const auto start = std::chrono::steady_clock::now();
  auto result = agenttool::Run(platform::Context::Background(),
                    [] {
                      tool::Request r;
                      r.ToolUseID = "toolu_idle";
                      r.Input = Obj(R"({"description":"d","prompt":"p","subagent_type":"helper"})");
                      return r;
                    }(),
                    host, env);
  returned = true;
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  // Run puts "Agent failed: " before the idle timeout text, and the id is the one ForgetfulHost
  // hands out.
  EXPECT_EQ(result.error().message(),
            "Agent failed: agent subagent agent-0123 idle timeout after 200ms (no progress)");
  // A generous bound for slow machines; it shows that the 200 ms limit from the options was used.
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(finished.wait());
  // Proving that nothing arrives takes some time: a report still on its way to the callback gets
  // 20 ms to show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lateReports.load(), 0) << "no progress reaches a call that has returned";
}

TEST(AgentForegroundTest, EveryMessageRestartsTheTimerButOnlySomeAreReported) {
  Options env;
  // Twice the gap between messages. The run lasts about 900 ms, so a timer that never restarted
  // would end it after 300 ms.
  env.ForegroundIdleTimeout = 300ms;
  std::mutex mu;
  std::vector<tool::ProgressUpdate> updates;
  env.ReportProgress = [&](const tool::ProgressUpdate& u) {
    // The callback may run on another thread than the test, so the list is locked here and again
    // when it is read.
    std::lock_guard lock(mu);
    updates.push_back(u);
  };
  env.RunAgent = [](const platform::Context&,
                    const protocol::AgentRunRequest& r) -> platform::Result<protocol::AgentRunResult> {
    // 6 x 150 ms is far beyond the limit, but no gap reaches it.
    const std::string messages[] = {
        R"({"type":"stream_event","event":{"type":"ping"}})",
        kAssistant,
        R"({"type":"result","subtype":"success","result":"x"})",
        R"({"type":"user","uuid":"u-7","message":{"role":"user","content":"go"}})",
        R"({"type":"system","subtype":"init"})",
        R"({"type":"system","subtype":"compact_boundary","uuid":"c-1"})",
    };
    // Messages that are not reported come at about 150, 450 and 750 ms, the reported ones at 300,
    // 600 and 900 ms. If only reported messages restarted the timer, their gaps would equal the
    // 300 ms limit.
    for (const auto& m : messages) {
      std::this_thread::sleep_for(150ms);
      r.OnMessage(decoded(m));
    }
    protocol::AgentRunResult out;
    out.Result = "done";
    return out;
  };
  tool::Request call;
  call.ToolUseID = "toolu_9";
  auto run = runForegroundAgentWithIdleWatchdog(platform::Context::Background(), taskFor("agent-0123", "Desc"), env, call,
                                                std::chrono::steady_clock::now());
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // The outcome is what the runner returns; the "result" message with the text "x" does not
  // replace it.
  EXPECT_EQ(run->Result, "done");
  std::lock_guard lock(mu);
  ASSERT_EQ(updates.size(), 3u) << "assistant, user and compact boundary";
  // Each id is "agent_" plus an id from the message itself: message.id for the assistant, uuid for
  // the other two. The call's own "toolu_9" is not needed here.
  EXPECT_EQ(updates[0].ToolUseID, "agent_msg_1");
  EXPECT_EQ(updates[1].ToolUseID, "agent_u-7");
  EXPECT_EQ(updates[2].ToolUseID, "agent_c-1");
  EXPECT_EQ(updates[0].TaskID, "agent-0123");
  // The first report follows two sleeps of 150 ms, so about 0.3 s have passed since the start time
  // given to the call; 0.1 leaves room.
  EXPECT_GT(updates[0].ElapsedTimeSeconds, 0.1);
  const jsonvalue::Object& data = updates[0].Data;
  EXPECT_EQ(jsonvalue::StringValue(data.Get("type")), "agent_progress");
  EXPECT_EQ(jsonvalue::StringValue(data.Get("agentId")), "agent-0123");
  EXPECT_EQ(jsonvalue::StringValue(data.Get("agent_id")), "agent-0123");
  EXPECT_EQ(jsonvalue::StringValue(data.Get("agent_type")), "helper");
  EXPECT_EQ(jsonvalue::StringValue(data.Get("description")), "Desc");
  EXPECT_EQ(jsonvalue::StringValue(data.Get("status")), "running");
  // The task's prompt "p" is kept out of the progress data.
  EXPECT_EQ(jsonvalue::StringValue(data.Get("prompt")), "");
  EXPECT_EQ(quarn::testing::Json(data.Get("message")), quarn::testing::Json(Obj(kAssistant)));
}

// The caller cancels with its own cause while the runner ends with a different error; the call
// must report the cancellation.
TEST(AgentForegroundTest, CancellationOfTheCallReturnsItsError) {
  Finished finished;
  Options env;
  env.RunAgent = [done = finished.done](const platform::Context& ctx,
                                        const protocol::AgentRunRequest&) -> platform::Result<protocol::AgentRunResult> {
    ctx.Wait();
    done->Fire();
    return platform::Fail("runner: stopped");
  };
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread canceller([cancel = cancel] {
    // Gives the run time to start, so that the cancellation hits a waiting call.
    std::this_thread::sleep_for(100ms);
    cancel(platform::Error("interrupt"));
  });
  const auto start = std::chrono::steady_clock::now();
  auto run = runForegroundAgentWithIdleWatchdog(ctx, taskFor("agent-0123", "d"), env, {}, start);
  // Joined before the first assertion: an early return with a joinable std::thread would terminate
  // the program.
  canceller.join();
  ASSERT_FALSE(run.has_value());
  // The error matches Canceled although the cause was "interrupt" and the runner answered "runner:
  // stopped".
  EXPECT_TRUE(run.error().Is(platform::Canceled())) << run.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(finished.wait()) << "the run's context was cancelled too";
}

// The watchdog adds no text of its own; the "Agent failed: " prefix seen in the first test comes
// from Run.
TEST(AgentForegroundTest, RunnerErrorIsReturnedUnchanged) {
  Options env;
  env.RunAgent = [](const platform::Context&,
                    const protocol::AgentRunRequest&) -> platform::Result<protocol::AgentRunResult> {
    return platform::Fail("client: child failed");
  };
  auto run = runForegroundAgentWithIdleWatchdog(platform::Context::Background(), taskFor("a", "d"), env, {},
                                                std::chrono::steady_clock::now());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "client: child failed");
}

// Reads a stored record leniently. Strings are trimmed except description and prompt, which keep
// their spaces. A number may be written as text, "5" giving 5, and flags accept true, 1 or "true"
// in any case.
TEST(AgentForegroundTest, RunRequestFromTheRecord) {
  auto r = agentRunRequestFromTask(Obj(R"({"agent_id":" a1 ","agent_type":" helper ","max_turns":"5",
      "coordinator_mode":"TRUE","enable_summarization":1,"is_fork":false,"run_in_background":"yes",
      "description":" D ","prompt":" P ","cwd":" /w ","mode":" plan ","model":" m ","name":" n ",
      "output_file":" /o ","query_source":" agent:custom ","isolation":" remote ",
      "critical_system_reminder_experimental":" r ","fork_parent_system_prompt":" s ",
      "fork_context_messages":[{"type":"user"}],"initial_messages":[{"a":1},{"b":2}],"content_replacements":{}})"));
  EXPECT_EQ(r.AgentID, "a1");
  EXPECT_EQ(r.AgentType, "helper");
  EXPECT_EQ(r.MaxTurns, 5);
  EXPECT_TRUE(r.CoordinatorMode);
  EXPECT_TRUE(r.EnableSummarization);
  EXPECT_FALSE(r.IsFork);
  EXPECT_FALSE(r.RunInBackground) << "only \"true\" counts among strings";
  EXPECT_EQ(r.Description, " D ");
  EXPECT_EQ(r.Prompt, " P ");
  EXPECT_EQ(r.CWD, "/w");
  EXPECT_EQ(r.Mode, "plan");
  EXPECT_EQ(r.Model, "m");
  EXPECT_EQ(r.Name, "n");
  EXPECT_EQ(r.OutputFile, "/o");
  EXPECT_EQ(r.QuerySource, "agent:custom");
  EXPECT_EQ(r.Isolation, "remote");
  EXPECT_EQ(r.CriticalSystemReminder, "r");
  EXPECT_EQ(r.ForkParentSystemPrompt, "s");
  EXPECT_EQ(r.ForkContextMessages.size(), 1u);
  EXPECT_EQ(r.InitialMessages.size(), 2u);
  EXPECT_TRUE(r.ContentReplacements.empty());
  // Text that is not a number counts as no limit given: 0, not an error.
  EXPECT_EQ(agentRunRequestFromTask(Obj(R"({"max_turns":"x"})")).MaxTurns, 0);
}

TEST(AgentForegroundTest, ProgressIdsAndPayloads) {
  protocol::ReceivedMessage bare = decoded(R"({"type":"tool_progress","tool_use_id":"t","tool_name":"Bash"})");
  auto payload = agentProgressMessagePayload(bare);
  ASSERT_TRUE(payload.has_value());
  // The id falls back step by step: the payload's own id, then the call's id, then the agent's,
  // then the word "progress". This message has no id of its own, and its tool_use_id "t" is not
  // used.
  EXPECT_EQ(agentProgressMessageID(*payload, "", "agent-9", bare), "agent_agent-9");
  // The call's id is trimmed and goes before the agent's.
  EXPECT_EQ(agentProgressMessageID(*payload, " toolu_3 ", "agent-9", bare), "agent_toolu_3");
  EXPECT_EQ(agentProgressMessageID(*payload, "", "", bare), "agent_progress");
  // No payload means the message is not reported. For system messages the subtype decides:
  // "status" is dropped, "task_notification" is passed on.
  EXPECT_FALSE(agentProgressMessagePayload(decoded(R"({"type":"stream_event","event":{}})")));
  EXPECT_FALSE(agentProgressMessagePayload(decoded(R"({"type":"result","subtype":"success"})")));
  EXPECT_FALSE(agentProgressMessagePayload(decoded(R"({"type":"system","subtype":"status"})")));
  EXPECT_TRUE(agentProgressMessagePayload(decoded(R"({"type":"system","subtype":"task_notification"})")));
  // The limit is written in minutes and seconds, 240 s as "4m0s"; the first test shows 200 ms as
  // "200ms".
  EXPECT_EQ(agentIdleTimeoutMessage("a", 240s), "agent subagent a idle timeout after 4m0s (no progress)");
}

}  // namespace
}  // namespace quarn::agenttool
