// Headless subagent runs through the executor with a scripted runner: the
// running account, message merging and the queue as plain steps, then
// starts, continuations, wake-ups, stops and the race of two wake-ups.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "executor_harness.h"
#include "protocol/jsonvalue/value.h"
#include "support/temp_dir.h"
#include "tool/executor/agent_runner.h"

namespace quarn::executor {
namespace {

using namespace std::chrono_literals;
using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// Uses EXPECT because ASSERT cannot return from a function with a result. A message that does not
// decode is reported and the test goes on with an empty one.
protocol::ReceivedMessage decodedMessage(const Object& raw) {
  auto m = protocol::DecodeMessage(raw);
  EXPECT_TRUE(m) << jsonvalue::Stringify(Value(raw));
  return m ? *m : protocol::ReceivedMessage{};
}

Object assistantMessage(std::string_view id, Object usage, List content = List::New()) {
  return Object{{"type", "assistant"},
                {"message", Object{{"id", id}, {"role", "assistant"}, {"content", content}, {"usage", usage}}}};
}

TEST(HeadlessAgentTrackerTest, TokensCountOncePerResponse) {
  // Starting totals are read leniently: the text "5" counts as 5, and -3 is raised to 0.
  HeadlessAgentProgressTracker t(Object{{"total_tokens", "5"}, {"total_tool_use_count", -3}});
  // Updates with the same id restate the usage of one response. So 10, 25 and 25 add 25 together,
  // not 60, and the total becomes 30.
  for (int64_t n : {10, 25, 25}) t.observe(decodedMessage(assistantMessage("msg_1", Object{{"output_tokens", n}})));
  EXPECT_EQ(t.snapshot().Tokens, 5 + 25);
  EXPECT_EQ(t.snapshot().ToolUses, 0) << "negative totals start at 0";
  // Without an id there is nothing to compare with, so both updates count in full: 30 + 4 + 4 =
  // 38.
  for (int i = 0; i < 2; ++i) t.observe(decodedMessage(assistantMessage("", Object{{"output_tokens", 4}})));
  EXPECT_EQ(t.snapshot().Tokens, 30 + 8) << "a response without id adds every update";
  // Tokens read from the cache count too: 38 + 7 = 45.
  auto seen = t.observe(decodedMessage(assistantMessage("msg_2", Object{{"cache_read_input_tokens", 7}})));
  EXPECT_EQ(seen.Tokens, 45);
  EXPECT_FALSE(seen.Changed) << "tokens alone are no change";
  t.observe(decodedMessage(assistantMessage("msg_3", Object{{"input_tokens", 0}, {"output_tokens", 0}})));
  EXPECT_EQ(t.snapshot().Tokens, 45);
  // Unlike the starting totals, usage takes numbers only: the text "9" adds nothing, so the result
  // is 2 and not 11.
  EXPECT_EQ(agentUsageTokenCount(Object{{"input_tokens", "9"}, {"output_tokens", 2}}), 2);
}

TEST(HeadlessAgentTrackerTest, ToolUsesAndProgressChanges) {
  HeadlessAgentProgressTracker t(Object::New());
  // The blocks carry no ids, so the tracker falls back on the message id and the block's position.
  // That is how the repeated message below is recognised and not counted twice.
  const List blocks{Object{{"type", "tool_use"}, {"name", "Read"}, {"input", Object::New()}},
                    Object{{"type", "tool_use"}, {"name", "Grep"}, {"input", Object::New()}}};
  auto first = t.observe(decodedMessage(assistantMessage("M", Object::New(), blocks)));
  EXPECT_TRUE(first.Changed);
  EXPECT_EQ(first.ToolUses, 2) << "keys M:0 and M:1";
  EXPECT_EQ(first.LastToolName, "Grep");
  EXPECT_FALSE(t.observe(decodedMessage(assistantMessage("M", Object::New(), blocks))).Changed) << "the same message again";
  EXPECT_EQ(t.snapshot().ToolUses, 2);

  auto progress = [](std::string_view tool) {
    return decodedMessage(Object{{"type", "tool_progress"}, {"tool_use_id", "t1"}, {"tool_name", tool},
                          {"elapsed_time_seconds", 1}});
  };
  EXPECT_FALSE(t.observe(progress("Grep")).Changed) << "the tool already last seen";
  EXPECT_TRUE(t.observe(progress("Bash")).Changed);
  auto taskProgress = decodedMessage(Object{{"type", "system"},     {"subtype", "task_progress"},
                                     {"task_id", "x"},       {"last_tool_name", "Edit"},
                                     {"usage", Object::New()}, {"session_id", "s"}, {"uuid", "u"}});
  // A task_progress message moves the last tool name silently, whereas a tool_progress message
  // with a new tool name reports a change.
  auto quiet = t.observe(taskProgress);
  EXPECT_FALSE(quiet.Changed) << "a new last tool without a new summary";
  EXPECT_EQ(quiet.LastToolName, "Edit");
  auto summary = decodedMessage(Object{{"type", "tool_use_summary"}, {"summary", " read two files "},
                                {"preceding_tool_use_ids", List::New()}});
  // The summary is trimmed before it is stored, and the same text again is no news.
  auto said = t.observe(summary);
  EXPECT_TRUE(said.Changed);
  EXPECT_EQ(said.Summary, "read two files");
  EXPECT_FALSE(t.observe(summary).Changed);

  protocol::AgentRunResult result;
  result.TotalTokens = 100;
  result.TotalToolUseCount = -1;
  result.TotalDurationMS = 50;
  // The first argument holds the figures from before the run, and the result's totals are added to
  // them: 3 + 100 = 103 tokens and 10 + 50 = 60 ms. The runner's 50 ms wins over the measured 20
  // ms. Its tool count of -1 is not usable, so the 2 uses already observed stand.
  t.finishRun({.DurationMS = 10, .Tokens = 3, .ToolUses = 1}, 20ms, result);
  EXPECT_EQ(t.snapshot().Tokens, 103);
  EXPECT_EQ(t.snapshot().ToolUses, 2);
  EXPECT_EQ(t.snapshot().DurationMS, 60);
}

TEST(HeadlessAgentMessagesTest, MergeIsAMultiset) {
  const Value a("A"), b("B"), c("C");
  // An entry of the second list is dropped only if an unmatched equal one is left in the first.
  // Here one A and one B find partners, while the second B and the C are appended. A plain set
  // would lose the repeated A, and plain joining would give seven entries.
  List merged = mergeAgentTaskMessages(List{a, a, b}, List{a, b, b, c});
  ASSERT_EQ(merged.size(), 5u);
  std::string got;
  for (const Value& v : merged) got += jsonvalue::StringValue(v);
  EXPECT_EQ(got, "AABBC");

  // A recorded user message matches the seeded prompt whatever its ids.
  Object seeded{{"type", "user"}, {"session_id", "s"}, {"message", Object{{"role", "user"}, {"content", "hi"}}}};
  Object recorded{{"type", "user"}, {"uuid", "u-1"}, {"timestamp", "now"},
                  {"message", Object{{"content", "hi"}, {"role", "user"}, {"id", "x"}}}};
  // The session id, uuid, timestamp, inner id and key order do not enter the key. Otherwise the
  // prompt would appear twice once the runner recorded it.
  EXPECT_EQ(agentTaskMessageKey(Value(seeded)), agentTaskMessageKey(Value(recorded)));
  EXPECT_EQ(mergeAgentTaskMessages(List{Value(seeded)}, List{Value(recorded)}).size(), 1u);
  Object other = jsonvalue::CloneMap(recorded);
  other.Set("message", Object{{"role", "user"}, {"content", "bye"}});
  EXPECT_NE(agentTaskMessageKey(Value(seeded)), agentTaskMessageKey(Value(other)));
}

TEST(HeadlessAgentMessagesTest, QueueSkipsBlankEntries) {
  // Two blank entries stand before the real one, so the queue has to be searched past its head.
  const Object base{{"type", "local_agent"}, {"status", "completed"}, {"prompt", "first"},
                    {"agent_id", "agent-1"}, {"end_time", 5},         {"error", "x"},
                    {"notified", true},      {"messages", List{Value("m0")}},
                    {"pending_messages", List{Value(" "), Value(""), Value("T")}}};
  Object inline_ = jsonvalue::CloneMap(base);
  // Works on the given record in place: the blanks and "T" leave its queue, and "T" joins "m0" in
  // its messages, which makes 2. Only the returned record has "T" as its prompt.
  auto next = nextPendingAgentMessage(inline_);
  ASSERT_TRUE(next);
  EXPECT_EQ(jsonvalue::StringValue(next->Get("prompt")), "T");
  EXPECT_TRUE(jsonvalue::SliceValue(inline_.Get("pending_messages")).empty());
  EXPECT_EQ(jsonvalue::StringValue(inline_.Get("prompt")), "first") << "the stored record keeps its prompt";
  EXPECT_EQ(jsonvalue::SliceValue(inline_.Get("messages")).size(), 2u);

  ASSERT_TRUE(shouldWakeHeadlessAgentTask(base));
  // Waking prepares a new run from a finished record: the conversation so far moves to
  // "initial_messages", and the traces of the earlier end are cleared.
  auto woken = prepareHeadlessAgentWakeTask(base);
  ASSERT_TRUE(woken);
  EXPECT_EQ(jsonvalue::StringValue(woken->Get("prompt")), "T");
  EXPECT_TRUE(jsonvalue::SliceValue(woken->Get("pending_messages")).empty());
  EXPECT_EQ(jsonvalue::SliceValue(woken->Get("initial_messages")).size(), 1u) << "the conversation before the prompt";
  EXPECT_EQ(jsonvalue::StringValue(woken->Get("status")), "running");
  EXPECT_FALSE(woken->Get("notified").AsBool());
  EXPECT_FALSE(woken->Has("end_time"));
  EXPECT_FALSE(woken->Has("error"));

  Object blanks = jsonvalue::CloneMap(base);
  blanks.Set("pending_messages", List{Value(" "), Value("")});
  // This check has to come before the inline one, which empties the queue; afterwards it would be
  // testing an empty queue instead of one with blanks.
  EXPECT_FALSE(prepareHeadlessAgentWakeTask(blanks));
  EXPECT_FALSE(nextPendingAgentMessage(blanks));
  EXPECT_TRUE(jsonvalue::SliceValue(blanks.Get("pending_messages")).empty()) << "taken inline, blanks are dropped";

  Object killed = jsonvalue::CloneMap(base);
  // The two ways of taking a message differ here: a killed agent does not continue inline, but a
  // message can still start it anew.
  killed.Set("status", "killed");
  EXPECT_FALSE(nextPendingAgentMessage(killed));
  EXPECT_TRUE(shouldWakeHeadlessAgentTask(killed)) << "a stopped agent can be woken by a message";
  Object deleted = jsonvalue::CloneMap(base);
  deleted.Set("status", "deleted");
  EXPECT_FALSE(shouldWakeHeadlessAgentTask(deleted));

  Object unseeded{{"prompt", "  "}};
  // A blank prompt leaves the record without the key, not with an empty list.
  seedHeadlessAgentTaskMessages(unseeded);
  EXPECT_FALSE(unseeded.Has("messages"));
}

TEST(HeadlessAgentCompletionTest, UpdateShapes) {
  protocol::AgentRunResult blank;
  // Neither block has any text to show, so the result falls back to the fixed sentence, while the
  // content list keeps both blocks.
  blank.Content = {protocol::ResultContentBlock{.Text = "", .Type = "text"},
                   protocol::ResultContentBlock{.Data = "AAAA", .MIMEType = "image/png", .Type = "image"}};
  Object u = buildAgentCompletion({.Result = &blank, .Now = platform::FromUnixMilli(42)}).ToMap();
  EXPECT_EQ(jsonvalue::StringValue(u.Get("status")), "completed");
  EXPECT_EQ(jsonvalue::StringValue(u.Get("result")), "Agent completed");
  EXPECT_EQ(jsonvalue::StringValue(u.Get("output")), "Agent completed");
  EXPECT_EQ(jsonvalue::IntValue(u.Get("end_time")), 42);
  // Totals that the runner did not give are left out of the update, so they are not reported as
  // zeros.
  for (std::string_view key : {"total_tokens", "total_duration_ms", "total_tool_use_count", "error", "summary"}) {
    EXPECT_FALSE(u.Has(key)) << key;
  }
  List content = jsonvalue::SliceValue(u.Get("content"));
  ASSERT_EQ(content.size(), 2u);
  EXPECT_TRUE(content.At(0).AsObject().Has("text")) << "a text block always has its text";
  EXPECT_FALSE(content.At(1).AsObject().Has("text"));
  EXPECT_EQ(jsonvalue::StringValue(content.At(1).AsObject().Get("mime_type")), "image/png");

  protocol::AgentRunResult counted;
  counted.Output = " out ";
  counted.TotalToolUseCount = 3;
  counted.Status = "stopped";
  counted.Metadata = Object{{"agent_transcript_path", "/t.jsonl"}};
  // The runner's own status replaces the default "completed", and its output is trimmed. The
  // transcript path is taken from the metadata under a different key.
  Object c = buildAgentCompletion({.Result = &counted, .Summary = " busy ", .Now = platform::FromUnixMilli(1)}).ToMap();
  EXPECT_EQ(jsonvalue::StringValue(c.Get("status")), "stopped");
  EXPECT_EQ(jsonvalue::StringValue(c.Get("result")), "out");
  EXPECT_EQ(jsonvalue::IntValue(c.Get("last_reported_tool_count")), 3);
  EXPECT_EQ(jsonvalue::StringValue(c.Get("transcript_path")), "/t.jsonl");
  EXPECT_EQ(jsonvalue::StringValue(c.Get("progressSummary")), "busy");

  const platform::Error failure("runner broke");
  // A run error outranks the result passed with it: neither the "stopped" status nor the output "
  // out " survives.
  Object f = buildAgentCompletion({.Result = &counted, .RunError = &failure}).ToMap();
  EXPECT_EQ(jsonvalue::StringValue(f.Get("status")), "failed");
  EXPECT_EQ(jsonvalue::StringValue(f.Get("error")), "runner broke");
  EXPECT_EQ(jsonvalue::StringValue(f.Get("output")), "runner broke");
}

// ---- runs through the executor

struct AgentEvents {
  // Guards the three lists, which the executor's threads fill through the handlers. Tests that
  // read a list directly have to hold it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<protocol::TaskStartedEvent> started;
  std::vector<protocol::TaskUpdatedEvent> updates;
  std::vector<protocol::TaskNotificationEvent> notes;
  // The handlers keep a pointer to this object, so it has to outlive the executor that gets the
  // configuration.
  void install(Config& c) {
    c.Lifecycle.TaskStartedHandler = [this](const platform::Context&, const protocol::TaskStartedEvent& e) {
      std::lock_guard lock(mu);
      started.push_back(e);
      cv.notify_all();
    };
    c.Lifecycle.TaskUpdatedHandler = [this](const platform::Context&, const protocol::TaskUpdatedEvent& e) {
      std::lock_guard lock(mu);
      updates.push_back(e);
      cv.notify_all();
    };
    c.Lifecycle.TaskNotificationHandler = [this](const platform::Context&, const protocol::TaskNotificationEvent& e) {
      std::lock_guard lock(mu);
      notes.push_back(e);
      cv.notify_all();
    };
  }
  // Returns at once if enough notifications are already there, and false when the limit passes, so
  // a lost one fails the test instead of hanging it. It cannot notice too many; noteCount() serves
  // for that.
  bool waitNotes(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return notes.size() >= n; });
  }
  // Takes the mutex itself, so a caller that already holds it would deadlock.
  size_t noteCount() {
    std::lock_guard lock(mu);
    return notes.size();
  }
};

// Answers each call with |answer|; a held runner waits for release() or
// the end of its context.
struct ScriptedRunner {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<protocol::AgentRunRequest> calls;
  int active = 0;
  // Highest number of calls ever inside the runner together; two overlapping runs would leave a 2
  // here even after both have ended.
  int maxActive = 0;
  bool hold = false;
  // Repeats the prompt in the result, so a stored result tells which call produced it.
  std::function<platform::Result<protocol::AgentRunResult>(const protocol::AgentRunRequest&)> answer =
      [](const protocol::AgentRunRequest& r) -> platform::Result<protocol::AgentRunResult> {
    protocol::AgentRunResult out;
    out.Result = "answered " + r.Prompt;
    return out;
  };

  agenttool::AgentRunner runner() {
    return [this](const platform::Context& ctx,
                  const protocol::AgentRunRequest& r) -> platform::Result<protocol::AgentRunResult> {
      {
        std::unique_lock lock(mu);
        calls.push_back(r);
        // Counts this call before comparing, so a single call gives 1.
        maxActive = std::max(maxActive, ++active);
        cv.notify_all();
      }
      // Called without the mutex held and before the wait, so the transcript path is reported even
      // while the run is held.
      if (r.OnThreadReady) r.OnThreadReady({.SessionID = r.AgentID, .TranscriptPath = "/tmp/child.jsonl"});
      {
        // Registered before the lock is taken: a context that is done
        // already runs the callback at once.
        platform::Context::Registration stop = ctx.OnDone([this] {
          // Taking the mutex closes the gap between the waiter's check and its sleep; a
          // notification sent in that gap would be lost.
          std::lock_guard l(mu);
          cv.notify_all();
        });
        // Declared after the registration and therefore destroyed first, so the mutex is free
        // again when the registration goes away.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !hold || ctx.Done(); });
      }
      // A finished context wins over the scripted answer, and the answer runs without the mutex.
      auto out = ctx.Done() ? platform::Result<protocol::AgentRunResult>(std::unexpected(platform::Canceled()))
                            : answer(r);
      std::lock_guard lock(mu);
      --active;
      cv.notify_all();
      return out;
    };
  }
  // A call counts as soon as it is entered, so this can return while the run is still held.
  bool waitCalls(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }
  // The flag stays down, so later calls of the same test pass straight through.
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.Prompt);
    return out;
  }
};

// A file that cannot be opened gives an empty string, so a missing output file shows as a failed
// content check.
std::string runReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunFixture {
  testing::TempDir dir{"headless-agent-"};
  AgentEvents events;
  ScriptedRunner script;
  // Declared last so that it is destroyed first: the executor goes while the script, the event
  // lists and the directory its callbacks use still exist.
  std::unique_ptr<Harness> h;
  RunFixture() {
    Config c;
    c.Workspace.WorkingDirectory = dir.str();
    c.Agent.Runner = script.runner();
    // The runner and the handlers have to be in the configuration before the executor is built
    // from it.
    events.install(c);
    h = std::make_unique<Harness>(c);
  }
  // Asks the executor for the output path, so it works only once the constructor has finished.
  Object record(std::string_view id, std::string_view prompt = "count") const {
    return Object{{"id", id},
                  {"agent_id", id},
                  {"type", "local_agent"},
                  {"agent_type", "helper"},
                  {"status", "running"},
                  {"description", "Count"},
                  {"prompt", prompt},
                  {"notified", false},
                  {"run_in_background", true},
                  {"pending_messages", List::New()},
                  {"messages", List::New()},
                  {"output_file", h->rt->taskTools().taskOutputFilePath(id)}};
  }
  Object start(std::string_view id) {
    Object r = record(id);
    // The record goes into the store before the run starts, because the progress of the run is
    // later read from there by id.
    h->rt->tasks().put(std::string(id), r);
    EXPECT_TRUE(h->rt->agents().startHeadlessAgentRunner(platform::Context::Background(), r));
    return r;
  }
  // An unknown id gives an empty object, so the checks on it fail by value.
  Object snapshot(std::string_view id) { return h->rt->tasks().snapshot(id).value_or(Object::New()); }
  // Polls until the store no longer reports an active run. Tests first wait for the notification
  // and then for this, since checks such as the absent "active_run_id" need the run to be over.
  bool waitIdle(std::string_view id, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (h->rt->tasks().runActive(id)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST(HeadlessAgentRunTest, CompletesWithOutputFileAndOneNotification) {
  RunFixture f;
  f.start("agent-a");
  ASSERT_TRUE(f.events.waitNotes(1));
  ASSERT_TRUE(f.waitIdle("agent-a"));
  const Object done = f.snapshot("agent-a");
  EXPECT_EQ(jsonvalue::StringValue(done.Get("status")), "completed");
  EXPECT_FALSE(done.Has("active_run_id"));
  EXPECT_TRUE(done.Get("notified").AsBool());
  EXPECT_TRUE(done.Get("task_started_emitted").AsBool());
  EXPECT_EQ(jsonvalue::StringValue(done.Get("transcript_path")), "/tmp/child.jsonl");
  EXPECT_EQ(jsonvalue::StringValue(done.Get("result")), "answered count");
  {
    std::lock_guard lock(f.events.mu);
    ASSERT_EQ(f.events.started.size(), 1u);
    EXPECT_EQ(f.events.started[0].TaskType, "local_agent");
    EXPECT_TRUE(f.events.started[0].Additional.Get("is_backgrounded").AsBool());
    ASSERT_FALSE(f.events.updates.empty());
    // The first update announces the start and carries just these two keys.
    EXPECT_EQ(jsonvalue::Stringify(Value(f.events.updates[0].Patch)), R"({"is_backgrounded":true,"status":"running"})");
    EXPECT_EQ(f.events.notes[0].Status, "completed");
  }
  const std::string out = runReadAll(jsonvalue::StringValue(done.Get("output_file")));
  EXPECT_TRUE(out.starts_with("Headless Agent task initialized.\nagentId: agent-a\nagentType: helper\nstatus: running\n"))
      << out;
  // The scripted runner reports no messages, so the final section follows directly on the header.
  EXPECT_TRUE(out.ends_with("Output from the running subagent will be appended here.\n\n--- final output ---\nanswered count"))
      << out;
}

TEST(HeadlessAgentRunTest, QueuedMessagesContinueOnTheSameRun) {
  RunFixture f;
  // Held so that both messages arrive while the first call is open. Had the run ended already,
  // they would have to wake the agent.
  f.script.hold = true;
  f.start("agent-q");
  // Without this wait the run might not have an id yet.
  ASSERT_TRUE(f.script.waitCalls(1));
  const std::string runID = jsonvalue::StringValue(f.snapshot("agent-q").Get("active_run_id"));
  EXPECT_TRUE(runID.starts_with("run-")) << runID;
  EXPECT_EQ(runID.size(), 4u + 32u);
  EXPECT_EQ(f.h->rt->taskTools().DeliverMessage("agent-q", "second", "", "t").size(), 1u);
  EXPECT_EQ(f.h->rt->taskTools().DeliverMessage("agent-q", "third", "", "t").size(), 1u);
  f.script.release();
  ASSERT_TRUE(f.events.waitNotes(1));
  ASSERT_TRUE(f.waitIdle("agent-q"));
  EXPECT_EQ(f.script.prompts(), (std::vector<std::string>{"count", "second", "third"}));
  {
    std::lock_guard lock(f.script.mu);
    EXPECT_EQ(f.script.calls[1].InitialMessages.size(), 1u) << "the first prompt carried into the second run";
    // The runner sends no messages of its own, so the history consists of the earlier prompts:
    // "count" for the second call, "count" and "second" for the third.
    EXPECT_EQ(f.script.calls[2].InitialMessages.size(), 2u);
  }
  // Gives a surplus notification time to arrive, which waitNotes(1) would not have noticed.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.events.noteCount(), 1u) << "one notification for the three iterations";
  EXPECT_EQ(jsonvalue::StringValue(f.snapshot("agent-q").Get("result")), "answered third");
}

TEST(HeadlessAgentRunTest, FailedRunIsAnnouncedThenWokenForItsQueue) {
  RunFixture f;
  f.script.hold = true;
  f.script.answer = [](const protocol::AgentRunRequest& r) -> platform::Result<protocol::AgentRunResult> {
    // Only the first prompt fails, so the woken run can succeed.
    if (r.Prompt == "count") return platform::Fail("model unreachable");
    protocol::AgentRunResult out;
    out.Result = "fine";
    return out;
  };
  f.start("agent-f");
  ASSERT_TRUE(f.script.waitCalls(1));
  const std::string firstRun = jsonvalue::StringValue(f.snapshot("agent-f").Get("active_run_id"));
  // Queued while the first call is held. A failed run does not take it inline as a successful one
  // does: the failure is announced first, then the message wakes the agent, hence two
  // notifications.
  f.h->rt->taskTools().DeliverMessage("agent-f", "retry", "", "t");
  f.script.release();
  ASSERT_TRUE(f.events.waitNotes(2));
  ASSERT_TRUE(f.waitIdle("agent-f"));
  std::lock_guard lock(f.events.mu);
  EXPECT_EQ(f.events.notes[0].Status, "failed");
  EXPECT_EQ(f.events.notes[1].Status, "completed");
  EXPECT_EQ(f.events.started.size(), 1u) << "a woken agent gets no second task_started";
  EXPECT_EQ(f.script.prompts(), (std::vector<std::string>{"count", "retry"}));
  const std::string out = runReadAll(f.h->rt->taskTools().taskOutputFilePath("agent-f"));
  // The resumed section comes after the failure text, so the woken run appends to the output file
  // and does not start it over.
  EXPECT_NE(out.find("model unreachable\n\n--- resumed prompt ---\nstatus: running\n\nprompt:\nretry"), std::string::npos)
      << out;
  EXPECT_NE(firstRun, "");
}

TEST(HeadlessAgentRunTest, StopEndsTheRunWithoutALaterCompletion) {
  RunFixture f;
  f.script.hold = true;
  // The answer "late" would appear in the record if the run's own end could overwrite the stop.
  f.script.answer = [](const protocol::AgentRunRequest&) -> platform::Result<protocol::AgentRunResult> {
    protocol::AgentRunResult out;
    out.Result = "late";
    return out;
  };
  f.start("agent-s");
  ASSERT_TRUE(f.script.waitCalls(1));
  const auto began = std::chrono::steady_clock::now();
  // The script is never released here, so only the end of the context can let the runner return.
  std::optional<jsonvalue::Object> stopped = f.h->rt->tasks().stop(platform::Context::Background(), "agent-s");
  // Only a stop that waits for the held run without ending it gets near this.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(jsonvalue::StringValue(stopped->Get("status")), "killed");
  ASSERT_TRUE(f.waitIdle("agent-s"));
  std::lock_guard lock(f.events.mu);
  ASSERT_EQ(f.events.notes.size(), 1u);
  // The notification says "stopped" while the stored record says "killed". The count of one is
  // checked after the run has ended, so a second notification from the run itself would be seen.
  EXPECT_EQ(f.events.notes[0].Status, "stopped");
  const Object after = f.snapshot("agent-s");
  EXPECT_EQ(jsonvalue::StringValue(after.Get("status")), "killed");
  EXPECT_EQ(jsonvalue::StringValue(after.Get("result")), "Task stopped");
}

TEST(HeadlessAgentRunTest, ConcurrentDeliveriesStartOneRun) {
  RunFixture f;
  f.start("agent-w");
  ASSERT_TRUE(f.events.waitNotes(1));
  // The agent has to be finished first, so that the deliveries below compete to wake it.
  ASSERT_TRUE(f.waitIdle("agent-w"));
  // Set while no run is active. It keeps the woken run open while the remaining messages come in.
  f.script.hold = true;
  constexpr int kSenders = 8;
  std::vector<std::thread> senders;
  std::atomic<int> ready{0};
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      // Each thread reports in and then spins until all eight are there, so the deliveries overlap
      // as far as possible.
      ++ready;
      while (ready.load() < kSenders) std::this_thread::yield();
      f.h->rt->taskTools().DeliverMessage("agent-w", "message " + std::to_string(i), "", "t");
    });
  }
  // After the joins all eight messages have been handed over, though only one may have reached the
  // runner.
  for (auto& t : senders) t.join();
  ASSERT_TRUE(f.script.waitCalls(2));
  // Leaves time for a wrongly started second run to enter the runner and raise maxActive before
  // the held one is released.
  std::this_thread::sleep_for(100ms);
  f.script.release();
  ASSERT_TRUE(f.events.waitNotes(2));
  ASSERT_TRUE(f.waitIdle("agent-w"));
  std::lock_guard lock(f.script.mu);
  EXPECT_EQ(f.script.maxActive, 1) << "no two runs of one agent at once";
  // One call for the first prompt and one for each of the eight messages makes 9.
  EXPECT_EQ(f.script.calls.size(), 1u + kSenders) << "every message taken once";
  // The first run and the woken run give one notification each, however many messages the latter
  // works through. Calling this under the script's mutex is fine, as the events have their own.
  EXPECT_EQ(f.events.noteCount(), 2u);
}

TEST(HeadlessAgentRunTest, StartNeedsARunnerAndAnID) {
  // No runner is configured here, so the start is refused although the record has an id.
  Harness h;
  EXPECT_FALSE(h.rt->agents().startHeadlessAgentRunner(platform::Context::Background(),
                                              Object{{"id", "agent-1"}, {"type", "local_agent"}}));
  RunFixture f;
  // The fixture does have a runner, so here the missing id alone is the reason for the refusal.
  EXPECT_FALSE(f.h->rt->agents().startHeadlessAgentRunner(platform::Context::Background(), Object{{"type", "local_agent"}}));
}

}  // namespace
}  // namespace quarn::executor
