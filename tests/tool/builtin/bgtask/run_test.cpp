/*
 * Runs the two background-task tools against an in-memory store: RunOutput, which reports on a
 * task and can wait for it, and RunStop, which ends one. A test puts JSON records into a
 * FakeStore, passes the environment built by output() or stop() to the tool, then compares the
 * reply text and the structured result. The environments hold lambdas that point back at the
 * store, so the store has to outlive the calls made through them. Its mutex lets a helper thread
 * change a record while RunOutput is waiting. The input parser, the length limit and the output
 * file reader are also called directly.
 */
#include "tool/builtin/bgtask/internal.h"
#include "tool/builtin/bgtask/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/builtin/bgtask/definition.h"

namespace quarn::bgtask {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::Obj;

tool::Request request(std::string_view input) {
  tool::Request r;
  r.Input = Obj(input);
  return r;
}

// Gives the first content block only. A result without content yields an empty string, so a
// comparison fails instead of indexing an empty list.
std::string text(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

// An in-memory store behind both environments.
struct FakeStore {
  // Held by the lambdas and put(). Tests touch marked and files directly only while no helper
  // thread is running.
  std::mutex mu;
  // The transparent comparator lets find() take a string_view without building a string first.
  std::map<std::string, jsonvalue::Object, std::less<>> tasks;
  // Ids in the order they were marked, with repeats kept, so a second marking of one task would
  // show.
  std::vector<std::string> marked;
  std::map<std::string, std::string, std::less<>> files;  // what ReadOutputFile gives, by id

  // Replaces the whole record of that id; fields of an earlier record are not merged in.
  void put(std::string id, std::string_view json) {
    std::lock_guard lock(mu);
    tasks[id] = Obj(json);
  }
  OutputEnv output() {
    OutputEnv e;
    e.GetTask = [this](std::string_view id) -> std::optional<jsonvalue::Object> {
      std::lock_guard lock(mu);
      auto it = tasks.find(id);
      if (it == tasks.end()) return std::nullopt;
      // The copy is made under the lock, so the caller can go on reading it while another thread
      // replaces or erases the record.
      return jsonvalue::CloneMap(it->second);
    };
    e.MarkTaskNotified = [this](std::string_view id) {
      std::lock_guard lock(mu);
      marked.emplace_back(id);
    };
    // The path is only text to report; nothing is created there, and the fake ReadOutputFile
    // ignores the path it is given.
    e.OutputFilePath = [](std::string_view id) { return "/work/.quarn/tasks/" + std::string(id) + ".output"; };
    e.ReadOutputFile = [this](std::string_view id, std::string_view) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      auto it = files.find(id);
      // No entry is nullopt, which differs from an empty file. Tests that leave files unset rely
      // on the tool then showing the output kept in the record.
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    return e;
  }
  StopEnv stop() {
    StopEnv e;
    // The temporary OutputEnv dies here, but the copied lambda holds the store's pointer and not
    // the environment's, so it stays valid.
    e.GetTask = output().GetTask;
    e.StopTask = [this](const platform::Context&, std::string_view id) -> std::optional<jsonvalue::Object> {
      std::lock_guard lock(mu);
      auto it = tasks.find(id);
      if (it == tasks.end()) return std::nullopt;
      // Only a running record becomes killed. One with another status comes back unchanged, so the
      // caller can tell from the status that there was nothing to stop.
      if (jsonvalue::StringValue(it->second.Get("status")) == "running") it->second.Set("status", "killed");
      return jsonvalue::CloneMap(it->second);
    };
    return e;
  }
};

TEST(TaskOutputInputTest, BadInputIsRefusedWithItsMessage) {
  struct InputCase {
    std::string input;
    std::string message;
  };
  // The last two rows sit one step outside the accepted range: -1 below 0 and 600001 above 600000.
  for (const InputCase& c : {
           InputCase{R"({"task_id":"a","extra":1})", R"(unrecognized input field "extra")"},
           InputCase{R"({})", "Task ID is required"},
           InputCase{R"({"task_id":""})", "Task ID is required"},
           InputCase{R"({"task_id":7})", "task_id must be a string"},
           InputCase{R"({"task_id":"a","block":"maybe"})", "block must be a boolean"},
           InputCase{R"({"task_id":"a","block":1})", "block must be a boolean"},
           InputCase{R"({"task_id":"a","timeout":"soon"})", "timeout must be an integer"},
           InputCase{R"({"task_id":"a","timeout":1.5})", "timeout must be an integer"},
           InputCase{R"({"task_id":"a","timeout":-1})", "timeout must be between 0 and 600000"},
           InputCase{R"({"task_id":"a","timeout":600001})", "timeout must be between 0 and 600000"},
       }) {
    // The store is empty, so input that slipped through would be answered with "No task found"
    // instead. The expected messages therefore also show that input is checked before the lookup.
    FakeStore store;
    auto r = RunOutput(platform::Context::Background(), store.output(), request(c.input));
    // Refused input is still a returned result, with IsError set; the outer value holds.
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError) << c.input;
    EXPECT_EQ(text(*r), c.message) << c.input;
  }
  // Strings are accepted for both fields once trimmed and, for the boolean, in any letter case: "
  // FALSE " gives false and "5000" gives 5000. The number 1 is refused as a boolean above.
  auto lenient = parseTaskOutputInput(Obj(R"({"task_id":"a","block":" FALSE ","timeout":"5000"})"));
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->Block);
  EXPECT_EQ(lenient->TimeoutMs, 5000);
  // With only an id, the call waits, for up to 30000 ms.
  auto defaults = parseTaskOutputInput(Obj(R"({"task_id":"a"})"));
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->Block);
  EXPECT_EQ(defaults->TimeoutMs, 30000);
}

TEST(TaskOutputTest, AFinishedShellIsShownInTagsAndMarkedNotified) {
  FakeStore store;
  // The record carries its own output, different from the file's, to show which of the two wins.
  store.put("bash-1", R"({"id":"bash-1","type":"local_shell","status":"completed","command":"make",)"
                      R"("exit_code":0,"output":"from record"})");
  store.files["bash-1"] = "line 1\nline 2\n\n";
  auto r = RunOutput(platform::Context::Background(), store.output(), request(R"({"task_id":"bash-1"})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  // The file's text wins over "from record". Its closing line feeds are trimmed before the tags
  // add their own, and the stored type local_shell is shown as local_bash.
  EXPECT_EQ(text(*r),
            "<retrieval_status>success</retrieval_status>\n\n<task_id>bash-1</task_id>\n\n"
            "<task_type>local_bash</task_type>\n\n<status>completed</status>\n\n<exit_code>0</exit_code>\n\n"
            "<output>\nline 1\nline 2\n</output>");
  EXPECT_EQ(Json(r->StructuredOutput.Get("task").AsObject().Get("output")), R"("line 1\nline 2")");
  // The record names no output_file, so the path comes from OutputFilePath.
  EXPECT_EQ(Json(r->StructuredOutput.Get("task").AsObject().Get("output_file")),
            R"("/work/.quarn/tasks/bash-1.output")");
  EXPECT_EQ(store.marked, (std::vector<std::string>{"bash-1"}));
}

// The steps share one store and depend on their order: marked must still be empty when the wait
// for bash-1 begins, so that the count after it belongs to that wait alone.
TEST(TaskOutputTest, RunningTasksAreNotReadyTimedOutOrWaitedFor) {
  FakeStore store;
  store.put("bash-1", R"({"id":"bash-1","type":"local_shell","status":"running"})");
  // block false: not ready, nothing marked; the record has no exit code yet.
  auto notReady = RunOutput(platform::Context::Background(), store.output(),
                            request(R"({"task_id":"bash-1","block":false})"));
  ASSERT_TRUE(notReady);
  EXPECT_TRUE(text(*notReady).starts_with("<retrieval_status>not_ready</retrieval_status>")) << text(*notReady);
  // The structured result keeps the key with a null value, while the text leaves the whole tag
  // out.
  EXPECT_EQ(Json(notReady->StructuredOutput.Get("task").AsObject().Get("exit_code")), "null");
  EXPECT_EQ(text(*notReady).find("<exit_code>"), std::string::npos);
  EXPECT_TRUE(store.marked.empty());

  // A timeout of 0 answers at once, not after the default wait (30 s).
  const auto began = std::chrono::steady_clock::now();
  auto timedOut = RunOutput(platform::Context::Background(), store.output(),
                            request(R"({"task_id":"bash-1","timeout":0})"));
  // The bound lies far from both outcomes: an immediate answer takes next to no time, the default
  // wait 30 s, so a slow machine does not upset the check.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(text(*timedOut).starts_with("<retrieval_status>timeout</retrieval_status>"));
  EXPECT_TRUE(store.marked.empty());

  // A wait sees the end within a poll or two.
  std::thread finisher([&] {
    // The delay lets the wait start while the task is running. Should the record change first, the
    // reply is the same, so the test does not hang on timing.
    std::this_thread::sleep_for(300ms);
    store.put("bash-1", R"({"id":"bash-1","type":"local_shell","status":"completed","exit_code":0,"output":"ok"})");
  });
  auto waited = RunOutput(platform::Context::Background(), store.output(),
                          request(R"({"task_id":"bash-1","timeout":30000})"));
  // Joined before the checks, since destroying a joinable std::thread ends the program.
  finisher.join();
  EXPECT_TRUE(text(*waited).starts_with("<retrieval_status>success</retrieval_status>")) << text(*waited);
  EXPECT_NE(text(*waited).find("<output>\nok\n</output>"), std::string::npos) << text(*waited);
  EXPECT_EQ(store.marked.size(), 1u);

  // A task-list item waits like any pending task, shown as headless_task.
  store.put("1", R"({"id":"1","subject":"s","description":"d","status":"pending"})");
  // The record has no type, which is what gives headless_task. Pending counts as unfinished, and
  // the zero timeout keeps the call from waiting.
  auto item = RunOutput(platform::Context::Background(), store.output(), request(R"({"task_id":"1","timeout":0})"));
  EXPECT_NE(text(*item).find("<task_type>headless_task</task_type>"), std::string::npos) << text(*item);

  // A task that vanishes while waited for.
  std::thread remover([&] {
    // Here the delay matters: the first lookup has to find the task. If it were erased earlier,
    // the reply would be the "No task found" error checked at the end of this test.
    std::this_thread::sleep_for(150ms);
    // This thread bypasses put(), so it has to take the lock itself.
    std::lock_guard lock(store.mu);
    store.tasks.erase("1");
  });
  auto vanished = RunOutput(platform::Context::Background(), store.output(), request(R"({"task_id":"1"})"));
  remover.join();
  // A task lost during the wait is reported as a timeout with a null task, not as an error, unlike
  // an id that was unknown from the start.
  EXPECT_EQ(text(*vanished), "<retrieval_status>timeout</retrieval_status>");
  EXPECT_EQ(Json(vanished->StructuredOutput), R"({"retrieval_status":"timeout","task":null})");
  EXPECT_FALSE(vanished->IsError);

  // A cancelled call ends its wait with the cancellation.
  store.put("bash-2", R"({"id":"bash-2","type":"local_shell","status":"running"})");
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  // The record stays running and the default wait is 30 s, so the cancellation after about 150 ms
  // is what ends this call.
  auto cancelled = RunOutput(ctx, store.output(), request(R"({"task_id":"bash-2"})"));
  canceller.join();
  // The cancellation arrives as an error result the model can read, not as a missing value.
  EXPECT_TRUE(cancelled->IsError);
  EXPECT_EQ(text(*cancelled), "context canceled");

  auto missing = RunOutput(platform::Context::Background(), store.output(), request(R"({"task_id":"nope"})"));
  EXPECT_TRUE(missing->IsError);
  EXPECT_EQ(text(*missing), "No task found with ID: nope");
}

TEST(TaskOutputTest, AgentsShowTheirResultAndErrorsAreTagged) {
  FakeStore store;
  store.put("agent-1", R"({"id":"agent-1","type":"local_agent","status":"completed","result":"final answer",)"
                       R"("prompt":"do it","agent_type":"explorer"})");
  // For an agent the order is the reverse of a shell's: the record's result is shown even though
  // an output file has text.
  store.files["agent-1"] = "transcript text";
  auto r = RunOutput(platform::Context::Background(), store.output(), request(R"({"task_id":"agent-1"})"));
  const jsonvalue::Object data = r->StructuredOutput.Get("task").AsObject();
  EXPECT_EQ(Json(data.Get("output")), R"("final answer")");
  EXPECT_EQ(Json(data.Get("prompt")), R"("do it")");
  EXPECT_EQ(Json(data.Get("agent_type")), R"("explorer")");
  // Agents have no exit code at all, whereas a running shell has the key with null.
  EXPECT_FALSE(data.Has("exit_code"));

  // The exit code is stored as a string here and must print like a number. The output has spaces
  // on both sides, which are trimmed, and comes from the record because no file is set.
  store.put("bash-9", R"({"id":"bash-9","type":"local_shell","status":"failed","exit_code":"3",)"
                      R"("output":"  boom  ","error":"exit status 3"})");
  auto failed = RunOutput(platform::Context::Background(), store.output(), request(R"({"task_id":"bash-9"})"));
  EXPECT_TRUE(text(*failed).ends_with("<exit_code>3</exit_code>\n\n<output>\nboom\n</output>\n\n"
                                      "<error>exit status 3</error>"))
      << text(*failed);
}

TEST(TaskOutputTest, LongOutputKeepsItsEndUnderTheConfiguredLimit) {
  FakeStore store;
  // The record's own output_file takes the place of the path from OutputFilePath, as the
  // truncation header below shows.
  store.put("bash-1", R"({"id":"bash-1","type":"local_shell","status":"completed","output_file":"/f/out"})");
  std::string output;
  // Repeating the alphabet makes a cut that is off by a few characters visible, which a run of one
  // letter would hide.
  for (int i = 0; i < 500; ++i) output.push_back(static_cast<char>('a' + i % 26));
  store.files["bash-1"] = output;
  auto shown = [&](std::optional<std::string> limit) {
    // The variable is set until the lambda returns, so it covers the RunOutput call and is then
    // put back.
    testing::ScopedEnv env(std::string(kMaxOutputLengthEnv), limit);
    auto r = RunOutput(platform::Context::Background(), store.output(), request(R"({"task_id":"bash-1"})"));
    const std::string t = text(*r);
    const size_t open = t.find("<output>\n");
    // Takes what stands between the tags; 9 is the length of the opening tag with its line feed.
    return t.substr(open + 9, t.rfind("\n</output>") - open - 9);
  };
  const std::string header = "[Truncated. Full output: /f/out]\n\n";
  // The limit includes the header. That is 34 characters with its two line feeds, so a limit of
  // 100 leaves 66, the output from index 434 on.
  EXPECT_EQ(shown("100"), header + output.substr(500 - (100 - header.size())));
  // The header alone, its line feeds trimmed like any output's.
  EXPECT_EQ(shown("20"), "[Truncated. Full output: /f/out]");
  // Unset means the default of 32000, so the 500 characters come through whole.
  EXPECT_EQ(shown(std::nullopt), output);
  struct LimitCase {
    std::optional<std::string> value;
    int64_t limit;
  };
  // Zero and text that is no number fall back to 32000, larger values are capped at 160000, and
  // surrounding spaces are ignored.
  for (const LimitCase& c : {LimitCase{std::nullopt, 32000}, LimitCase{"0", 32000}, LimitCase{"many", 32000},
                             LimitCase{"999999", 160000}, LimitCase{" 500 ", 500}}) {
    testing::ScopedEnv env(std::string(kMaxOutputLengthEnv), c.value);
    EXPECT_EQ(maxTaskOutputLength(), c.limit) << c.value.value_or("unset");
  }
}

TEST(TaskOutputTest, TheBuiltInReaderKeepsTheLastEightMebibytes) {
  const testing::TempDir dir("qrn-bgtask-");
  // An empty path and a missing file both read as empty text, not as a failure.
  EXPECT_EQ(readTaskOutputFile(""), "");
  EXPECT_EQ(readTaskOutputFile(dir.Join("missing").string()), "");
  EXPECT_EQ(readTaskOutputFile(" " + dir.WriteFile("small", "tiny").string() + " "), "tiny");
  // The excess of 1536 bytes is one and a half KB, and the notice calls it 2KB, so a part of a KB
  // is not dropped.
  std::string big(kOutputFileTailBytes + 1536, 'x');
  big.replace(big.size() - 3, 3, "END");
  const std::string read = readTaskOutputFile(dir.WriteFile("big", big).string());
  ASSERT_TRUE(read.starts_with("[2KB of earlier output omitted]\n")) << read.substr(0, 40);
  // The notice comes on top of the kept tail; it does not use up any of the tail's bytes.
  EXPECT_EQ(read.size(), std::string("[2KB of earlier output omitted]\n").size() + kOutputFileTailBytes);
  EXPECT_TRUE(read.ends_with("END"));
  // The reader stands in when the environment has none.
  FakeStore store;
  OutputEnv env = store.output();
  // An empty std::function must not be called, so this checks that the tool tests for it first.
  env.ReadOutputFile = nullptr;
  store.put("bash-1", R"({"id":"bash-1","type":"local_shell","status":"completed","output_file":")" +
                          dir.Join("small").string() + R"("})");
  auto r = RunOutput(platform::Context::Background(), env, request(R"({"task_id":"bash-1"})"));
  EXPECT_NE(text(*r).find("<output>\ntiny\n</output>"), std::string::npos) << text(*r);
}

TEST(TaskStopTest, OnlyRunningTasksOfStoppableTypesStop) {
  FakeStore store;
  // The command holds <, > and & to show how the reply text escapes them.
  store.put("bash-1", R"({"id":"bash-1","type":"local_shell","status":"running","command":"sleep 9 2>&1 <in"})");
  store.put("agent-1", R"({"id":"agent-1","type":"local_agent","status":"running","description":"explore"})");
  store.put("done", R"({"id":"done","type":"local_shell","status":"completed"})");
  // A record without a type is treated as headless_task, which cannot be stopped even while
  // running.
  store.put("anon", R"({"id":"anon","status":"running"})");
  store.put("odd", R"({"id":"odd","type":"plan_verification","status":"running"})");
  struct StopCase {
    std::string input;
    bool error;
    std::string text;
  };
  // The rows run in order on one store. The first bash-1 row kills the task, and the second
  // expects to find it killed.
  for (const StopCase& c : {
           StopCase{R"({})", true, "Missing required parameter: task_id"},
           StopCase{R"({"task_id":"x","force":true})", true, R"(unrecognized input field "force")"},
           StopCase{R"({"task_id":1})", true, "task_id must be a string"},
           StopCase{R"({"task_id":"nope"})", true, "No task found with ID: nope"},
           StopCase{R"({"task_id":"done"})", true, "Task done is not running (status: completed)"},
           StopCase{R"({"task_id":"anon"})", true, "Unsupported task type: headless_task"},
           StopCase{R"({"task_id":"odd"})", true, "Unsupported task type: plan_verification"},
           StopCase{R"({"task_id":"bash-1"})", false,
                    R"x({"message":"Successfully stopped task: bash-1 (sleep 9 2\u003e\u00261 \u003cin)",)x"
                    R"("task_id":"bash-1","task_type":"local_bash","command":"sleep 9 2\u003e\u00261 \u003cin"})"},
           StopCase{R"({"task_id":"bash-1"})", true, "Task bash-1 is not running (status: killed)"},
           StopCase{R"({"task_id":"agent-1"})", false,
                    R"x({"message":"Successfully stopped task: agent-1 (explore)","task_id":"agent-1",)x"
                    R"("task_type":"local_agent","command":"explore"})"},
       }) {
    auto r = RunStop(platform::Context::Background(), store.stop(), request(c.input));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IsError, c.error) << c.input;
    EXPECT_EQ(text(*r), c.text) << c.input;
  }
  // Without GetTask, the store is reached through StopTask, which returns the finished record
  // unchanged. The refusal must read the same as with the lookup.
  auto again = [&] {
    StopEnv env = store.stop();
    env.GetTask = nullptr;
    return RunStop(platform::Context::Background(), env, request(R"({"task_id":"done"})"));
  }();
  EXPECT_EQ(text(*again), "Task done is not running (status: completed)");
  // The result object keeps the command as it is.
  store.put("bash-2", R"({"id":"bash-2","type":"local_shell","status":"running","command":"a && b"})");
  auto r = RunStop(platform::Context::Background(), store.stop(), request(R"({"task_id":"bash-2"})"));
  EXPECT_EQ(Json(r->StructuredOutput.Get("command")), R"("a && b")");
}

TEST(BackgroundTaskDefinitionsTest, SchemasNameTheirInputs) {
  const tool::Definition output = OutputDefinition();
  EXPECT_EQ(output.Name, "TaskOutput");
  EXPECT_TRUE(output.ConcurrencySafe && output.Deferred);
  // The schema is searched as serialized text, so the order of keys inside each expected part
  // matters as much as the values.
  const std::string schema = Json(output.ModelInputSchema().Map());
  // The schema requires block and timeout, yet the parser fills in defaults when they are left
  // out.
  for (std::string_view part : {R"("task_id":{"description":"The task ID to get output from","type":"string"})",
                                R"("required":["task_id","block","timeout"])", R"("maximum":600000)",
                                R"("additionalProperties":false)"}) {
    EXPECT_NE(schema.find(part), std::string::npos) << part << " in " << schema;
  }
  EXPECT_EQ(Json(output.Annotations.Get("readOnlyHint")), "true");
  const tool::Definition stop = StopDefinition();
  EXPECT_EQ(stop.Name, "TaskStop");
  EXPECT_NE(Json(stop.ModelInputSchema().Map()).find("The ID of the background task to stop"), std::string::npos);
  // Stopping changes a task, so the hint must be absent, not merely false.
  EXPECT_FALSE(stop.Annotations.Has("readOnlyHint"));
}

}  // namespace
}  // namespace quarn::bgtask
