// The session-summary job inside the runtime: when it is switched on, the
// run request it hands the agent runner, what a failed run leaves behind,
// and the single pending slot that keeps only the newest request.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/runtime/memory_jobs.h"
#include "memory/summary/file.h"
#include "memory/summary/text.h"
#include "turn_fixture.h"

namespace quarn::runtime {
namespace {

// A message that does not decode is reported with its JSON, and an empty one is returned so that
// the caller can carry on.
protocol::ReceivedMessage decoded(const std::string& json) {
  auto m = protocol::DecodeMessage(quarn::testing::Obj(json));
  EXPECT_TRUE(m.has_value()) << json;
  return m ? *m : protocol::ReceivedMessage{};
}

// A user line and an answer that reports |tokens| of usage.
std::vector<protocol::ReceivedMessage> conversation(const std::string& tag, int64_t tokens) {
  // The tag makes the ids predictable: "one" gives the user line uuid "u-one", the answer uuid
  // "a-one" and message id "m-one", and the text "about one". Later tests look for these to tell
  // which conversation a run was given.
  return {decoded(R"({"type":"user","uuid":"u-)" + tag + R"(","message":{"role":"user","content":"about )" + tag +
                  R"("}})"),
          decoded(R"({"type":"assistant","uuid":"a-)" + tag + R"(","message":{"id":"m-)" + tag +
                  R"(","role":"assistant","content":[{"type":"text","text":"noted"}],"usage":{"input_tokens":)" +
                  std::to_string(tokens) + "}}}")};
}

// Decided says whether the environment has settled the question; Enabled carries meaning only
// then. With neither name defined, both are false and other settings may choose.
TEST(SessionSummaryRules, EnvironmentOverride) {
  struct Case {
    env::Map env;
    bool enabled;
    bool decided;
  };
  // Both names are removed from the process environment for the length of the test, because the
  // function consults it as well as the map and a developer's shell could otherwise change the
  // results.
  quarn::testing::ScopedEnv a("ENABLE_QUARN_SM_COMPACT", std::nullopt);
  quarn::testing::ScopedEnv b("QUARN_ENABLE_SESSION_MEMORY", std::nullopt);
  // The first name outranks the second whenever it is defined, even as an empty string: "" with a
  // second value of "1" is decided and off. A value that is not recognised, such as "maybe", also
  // decides for off.
  for (const Case& c : std::vector<Case>{{{}, false, false},
                                         {{{"QUARN_ENABLE_SESSION_MEMORY", "yes"}}, true, true},
                                         {{{"ENABLE_QUARN_SM_COMPACT", ""}, {"QUARN_ENABLE_SESSION_MEMORY", "1"}}, false, true},
                                         {{{"ENABLE_QUARN_SM_COMPACT", "0"}}, false, true},
                                         {{{"QUARN_ENABLE_SESSION_MEMORY", "maybe"}}, false, true}}) {
    EXPECT_EQ(sessionSummaryEnvOverride(c.env), (SessionSummaryOverride{.Enabled = c.enabled, .Decided = c.decided})) << c.env.size();
  }
  quarn::testing::ScopedEnv process("ENABLE_QUARN_SM_COMPACT", "");
  EXPECT_EQ(sessionSummaryEnvOverride({{"QUARN_ENABLE_SESSION_MEMORY", "1"}}),
            (SessionSummaryOverride{.Enabled = false, .Decided = true}))
      << "a defined empty process value decides before the second name";
}

TEST(SessionSummaryRules, TheRunRequest) {
  // A plain value goes in and a request comes out, so the whole shape can be checked here without
  // a runtime.
  SessionSummaryRun run;
  run.SessionID = "s1";
  run.SummaryPath = "/cfg/projects/-w/s1/session-memory/summary.md";
  run.Prompt = "update it";
  run.Messages = conversation("x", 5);
  run.SystemPrompt = "parent prompt";
  run.Model = "small";
  const protocol::AgentRunRequest request = sessionSummaryRunRequest(run);
  // The agent id is "session-memory-" followed by the session id, so it differs between sessions.
  EXPECT_EQ(request.AgentID, "session-memory-s1");
  EXPECT_EQ(request.AgentType, "session_memory");
  EXPECT_EQ(request.Name, "Session Summary");
  EXPECT_EQ(request.Description, "Update session summary");
  EXPECT_EQ(request.ForkLabel, "session_memory");
  EXPECT_EQ(request.QuerySource, "session_memory");
  EXPECT_TRUE(request.IsFork);
  EXPECT_EQ(request.MaxTurns, 2);
  EXPECT_EQ(request.Mode, "acceptEdits");
  // The one allowed tool is an edit of exactly this path. The same path is preloaded as already
  // read, so the agent can edit it without a reading turn.
  EXPECT_EQ(request.AllowedTools, (std::vector<std::string>{"Edit(" + run.SummaryPath + ")"}));
  EXPECT_EQ(request.PreloadedReadFiles, (std::vector<std::string>{run.SummaryPath}));
  // The working directory is the folder holding the summary, taken from SummaryPath, and not the
  // project directory.
  EXPECT_EQ(request.CWD, "/cfg/projects/-w/s1/session-memory");
  EXPECT_EQ(request.Prompt, "update it");
  // The parent's two messages and its system prompt are both handed over, as the run is a fork of
  // that conversation.
  EXPECT_EQ(request.ForkContextMessages.size(), 2u);
  EXPECT_EQ(request.ForkParentSystemPrompt, "parent prompt");
  EXPECT_EQ(request.Model, "small");
  EXPECT_TRUE(request.AdditionalDirectories.empty());
  EXPECT_FALSE(request.RunInBackground);
  EXPECT_FALSE(request.SkipTranscript);
  EXPECT_TRUE(request.CriticalSystemReminder.empty());
}

// Replaces the agent runner with one that records requests and gives a preset answer. The runner
// can be called off the test thread, so mu guards runs and hold; the tests read runs without the
// lock only after Drain has returned.
struct SessionSummaryJob : TurnFixture {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<protocol::AgentRunRequest> runs;
  // While true, a run stays inside the runner, which lets a test keep the job busy and queue
  // further requests behind it.
  bool hold = false;
  // Completed by default. Tests that want a failure set it before scheduling, and the runner
  // returns whatever it holds when the wait ends.
  platform::Result<protocol::AgentRunResult> answer = protocol::AgentRunResult{.Status = "completed"};

  // Overrides the inherited set-up with nothing, since each test needs its own environment and
  // settings; BuildWith, or Build itself, has to be called before runtime is used.
  void SetUp() override {}
  // Settings go to disk before Build so that the new runtime can read them. The session gets the
  // project's working directory, the one SummaryPath computes from.
  void BuildWith(env::Map environment, std::string settings = "") {
    Config config = BaseConfig();
    config.Session.CWD = config.Project.CWD;
    config.Env = std::move(environment);
    if (!settings.empty()) dir.WriteFile("config/settings.json", settings);
    // Records the request and signals before it waits, so a test can learn that a run has begun
    // while it is still held. The wait releases mu, without which the test could not change hold.
    config.Tools.Agent.Runner = [this](const platform::Context&, const protocol::AgentRunRequest& request) {
      std::unique_lock lock(mu);
      runs.push_back(request);
      cv.notify_all();
      cv.wait(lock, [this] { return !hold; });
      return answer;
    };
    Build(std::move(config));
  }
  void Drain() { ASSERT_TRUE(runtime->memoryJobs().Drain(platform::Context::Background()).has_value()); }
  // Works out the path apart from the runtime, from the same directories and the session id
  // "sess"; a mismatch would show as a wrong path in the requests.
  std::string SummaryPath() { return *summary::Path(dir.Join("config").string(), dir.Join("project").string(), "sess"); }
};

// Both limits are a single token, so a conversation reporting 100 tokens is enough for a first
// summary.
constexpr const char* kLowThresholds =
    R"({"memory":{"summary":{"minimumMessageTokensToInit":1,"minimumTokensBetweenUpdate":1}}})";

TEST_F(SessionSummaryJob, TheSwitches) {
  struct Case {
    env::Map env;
    std::string settings;
    bool persistence;
    bool enabled;
  };
  // Cleared for the same reason as in the override test, here with the disabling name too.
  quarn::testing::ScopedEnv a("ENABLE_QUARN_SM_COMPACT", std::nullopt);
  quarn::testing::ScopedEnv b("QUARN_ENABLE_SESSION_MEMORY", std::nullopt);
  quarn::testing::ScopedEnv c("DISABLE_QUARN_SM_COMPACT", std::nullopt);
  const env::Map on{{"QUARN_ENABLE_SESSION_MEMORY", "1"}};
  // The older-looking flat key is not needed together with the nested one: alone it switches the
  // job on, but a nested "enabled":false beats it, and so does an empty ENABLE_QUARN_SM_COMPACT.
  const std::string settingsOn = R"({"sessionMemoryEnabled":true})";
  // Being switched on is not enough. Turning off persistence, running remote, or disabling
  // automatic compaction each turns the job off again, though the environment asks for it.
  for (const Case& t : std::vector<Case>{
           {{}, "", true, false},
           {on, "", true, true},
           {on, "", false, false},
           {{{"QUARN_ENABLE_SESSION_MEMORY", "1"}, {"QUARN_REMOTE", "1"}}, "", true, false},
           {{{"QUARN_ENABLE_SESSION_MEMORY", "1"}, {"DISABLE_AUTO_COMPACT", "1"}}, "", true, false},
           {{{"ENABLE_QUARN_SM_COMPACT", "1"}, {"QUARN_ENABLE_SESSION_MEMORY", "1"}, {"DISABLE_QUARN_SM_COMPACT", "1"}},
            "",
            true,
            false},
           {{}, settingsOn, true, true},
           {{}, R"({"memory":{"summary":{"enabled":false}},"sessionMemoryEnabled":true})", true, false},
           {{{"ENABLE_QUARN_SM_COMPACT", ""}}, settingsOn, true, false},
       }) {
    // The cases share one temporary directory, so settings left by the case before would leak into
    // one that expects none. Removing a file that does not exist is no error.
    std::filesystem::remove(dir.Join("config/settings.json"));
    Config config = BaseConfig();
    config.Env = t.env;
    config.Session.DisablePersistence = !t.persistence;
    if (!t.settings.empty()) dir.WriteFile("config/settings.json", t.settings);
    Build(std::move(config));
    EXPECT_EQ(RuntimeTestPeer::SessionSummaryEnabled(*runtime), t.enabled)
        << t.env.size() << " " << t.settings << " " << t.persistence;
  }
}

TEST_F(SessionSummaryJob, AnUpdateRunsTheSubagentOnTheSummaryFile) {
  BuildWith({{"QUARN_ENABLE_SESSION_MEMORY", "1"}}, kLowThresholds);
  // The session id passed is blank, yet the request below carries "sess": a blank id falls back to
  // the runtime's own session.
  RuntimeTestPeer::ScheduleSessionSummary(*runtime, conversation("one", 100), " ");
  // Scheduling only queues the work; runs may be read once the drain has finished.
  Drain();
  ASSERT_EQ(runs.size(), 1u);
  const std::string path = SummaryPath();
  EXPECT_EQ(runs[0].AgentID, "session-memory-sess");
  EXPECT_EQ(runs[0].AllowedTools, (std::vector<std::string>{"Edit(" + path + ")"}));
  EXPECT_EQ(runs[0].PreloadedReadFiles, (std::vector<std::string>{path}));
  EXPECT_NE(runs[0].Prompt.find("file_path: " + path), std::string::npos);
  // The file did not exist, so it is created from the built-in template first and that text goes
  // into the prompt.
  EXPECT_NE(runs[0].Prompt.find(std::string(summary::BuiltinTemplate())), std::string::npos);
  EXPECT_EQ(runs[0].ForkContextMessages.size(), 2u);
  EXPECT_FALSE(runs[0].ForkParentSystemPrompt.empty());
  // ReadFile takes a path relative to the temporary directory, so the directory prefix and one
  // slash are cut off. The fake runner edits nothing, which is why the template is still
  // unchanged.
  EXPECT_EQ(dir.ReadFile(path.substr(dir.str().size() + 1)), std::string(summary::BuiltinTemplate()));
  // The last turn called no tools: the summary covers its last message.
  EXPECT_EQ(RuntimeTestPeer::SessionSummaryState(*runtime)->LastSummarizedMessageID(), "a-one");
  // No growth since: the next turn end starts nothing.
  RuntimeTestPeer::ScheduleSessionSummary(*runtime, conversation("one", 100), "sess");
  Drain();
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(SessionSummaryJob, AFailedRunIsLoggedAndTriedAgain) {
  BuildWith({{"QUARN_ENABLE_SESSION_MEMORY", "1"}}, kLowThresholds);
  // The call itself succeeds, but a status other than "completed" counts as a failure, and the
  // status and result text both end up in the logged error.
  answer = protocol::AgentRunResult{.Result = "out of turns", .Status = "stopped"};
  RuntimeTestPeer::ScheduleSessionSummary(*runtime, conversation("one", 100), "sess");
  Drain();
  ASSERT_EQ(runs.size(), 1u);
  const auto log = runtime->Bootstrap()->Snapshot().InMemoryErrorLog;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Error, "session summary extraction failed: agent run stopped: out of turns");
  // The mark of the last summarized message stays empty, so nothing is taken as covered by a
  // summary that was not written.
  EXPECT_EQ(RuntimeTestPeer::SessionSummaryState(*runtime)->LastSummarizedMessageID(), "");
  // The token count of the failed update was not kept: the same count tries again.
  answer = platform::Fail("runner down");
  // Again 100 tokens. Had the failed run stored its count, growth would be zero and this request
  // would start nothing, as in the test above.
  RuntimeTestPeer::ScheduleSessionSummary(*runtime, conversation("two", 100), "sess");
  Drain();
  EXPECT_EQ(runs.size(), 2u);
  // A runner that returns an error is logged with its own message, without the "agent run" wording
  // used for a bad status.
  EXPECT_EQ(runtime->Bootstrap()->Snapshot().InMemoryErrorLog.back().Error,
            "session summary extraction failed: runner down");
}

TEST_F(SessionSummaryJob, ASummaryThatCannotBeCreatedRunsNoSubagent) {
  BuildWith({{"QUARN_ENABLE_SESSION_MEMORY", "1"}}, kLowThresholds);
  const std::string path = SummaryPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path().parent_path());
  // A plain file is put where the session-memory directory should be, so neither the directory nor
  // the summary inside it can be created. The levels above must exist first for this file to be
  // written.
  dir.WriteFile(std::filesystem::path(path).parent_path().string().substr(dir.str().size() + 1), "in the way");
  // Two rounds with 100 and 101 tokens: two log entries in the end show that the first failure
  // neither blocks the next attempt nor is merged with it.
  for (int i = 0; i < 2; ++i) {
    RuntimeTestPeer::ScheduleSessionSummary(*runtime, conversation("t" + std::to_string(i), 100 + i), "sess");
    Drain();
  }
  EXPECT_TRUE(runs.empty());
  const auto log = runtime->Bootstrap()->Snapshot().InMemoryErrorLog;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].Error.starts_with("session summary extraction failed: summary: ")) << log[0].Error;
}

TEST_F(SessionSummaryJob, OnlyTheNewestRequestWaits) {
  BuildWith({{"QUARN_ENABLE_SESSION_MEMORY", "1"}}, kLowThresholds);
  // Set without the lock because nothing has been scheduled yet and no runner can be reading it.
  hold = true;
  RuntimeTestPeer::ScheduleSessionSummary(*runtime, conversation("first", 100), "sess");
  {
    // Waits until the first run is inside the runner. Otherwise it might still be sitting in the
    // pending slot, where the second request would replace it and the count below would be off.
    // The time limit keeps a lost run from hanging the test.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [this] { return runs.size() == 1; }));
  }
  RuntimeTestPeer::ScheduleSessionSummary(*runtime, conversation("second", 200), "sess");
  // The slot now holds "second", and this request overwrites it.
  RuntimeTestPeer::ScheduleSessionSummary(*runtime, conversation("third", 300), "sess");
  {
    // hold changes under mu, so the runner cannot miss the change between testing its condition
    // and going to sleep.
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  Drain();
  // Three requests give two runs: "first", which was already under way, and "third". "second"
  // never reaches the runner.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(jsonvalue::Stringify(jsonvalue::Value(runs[1].ForkContextMessages)).find("about third"),
            std::string::npos);
}

TEST_F(SessionSummaryJob, CompactionFindsOnlyASummaryThatSaysMore) {
  BuildWith({{"QUARN_ENABLE_SESSION_MEMORY", "1"}}, kLowThresholds);
  // The options are built once, before any summary exists. The loader reads the file when called,
  // so the later steps see changes through the same options.
  const loop::RunOptions options = RuntimeTestPeer::RunOptions(*runtime, Query());
  ASSERT_TRUE(options.SessionSummaryLoader);
  EXPECT_FALSE(options.SessionSummary.has_value());
  EXPECT_FALSE(options.SessionSummaryLoader(platform::Context::Background()).has_value()) << "no file";
  auto made = summary::EnsureFile(dir.Join("config").string(), dir.Join("project").string(), "sess");
  ASSERT_TRUE(made.has_value());
  // A file holding just the template counts as no summary, since compacting with it would lose the
  // conversation for nothing.
  EXPECT_FALSE(options.SessionSummaryLoader(platform::Context::Background()).has_value()) << "the bare template";
  const std::string notes = made->second + "\nwe deploy on fridays\n";
  dir.WriteFile(made->first.substr(dir.str().size() + 1), notes);
  // Set by hand because no run took place here; the record takes this id from the shared summary
  // state, not from the file.
  RuntimeTestPeer::SessionSummaryState(*runtime)->SetLastSummarizedMessageID("a-1");
  auto record = options.SessionSummaryLoader(platform::Context::Background());
  ASSERT_TRUE(record.has_value());
  // The content is returned whole, template text included, and not just the added line.
  EXPECT_EQ(record->Content, notes);
  EXPECT_EQ(record->LastSummarizedMessageID, "a-1");
  EXPECT_EQ(record->SummaryPath, made->first);
  EXPECT_EQ(record->TranscriptPath, recorder->TranscriptPath());
}

}  // namespace
}  // namespace quarn::runtime
