/*
 * Checks the limits put on background memory work and the queue that runs it one job at a time.
 * The first tests cover the tool rules and extra directories handed to a run, the memory paths
 * found in the messages it leaves behind, and the session files changed since a given time. The
 * last test drives a queue through a start callback that can be switched to refuse. It follows
 * Begin, Next and Idle in turn for a request that starts, one that waits and one that is turned
 * away.
 */
#include "agent/runtime/memory_jobs.h"
#include "agent/runtime/memory_job_state.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

using quarn::testing::TempDir;

TEST(MemoryJobRules, ExactFileRulesAndPatterns) {
  // The path is trimmed and cleaned before it goes into the rule, so the "./" step and the outer
  // blanks are gone.
  EXPECT_EQ(exactFileToolRule("Edit", " /m/./MEMORY.md "), "Edit(/m/MEMORY.md)");
  // Parentheses delimit the path in a rule, so those within the path get a backslash, and a
  // backslash of its own is doubled.
  EXPECT_EQ(exactFileToolRule("Edit", "/m/notes (old)/a\\b.md"), "Edit(/m/notes \\(old\\)/a\\\\b.md)");
  EXPECT_EQ(exactFileToolRule("Edit", "."), "");
  EXPECT_EQ(exactFileToolRule("Edit", "  "), "");
  EXPECT_EQ(exactFileToolRule(" ", "/m/a"), "");
  EXPECT_EQ(autoMemoryPathPattern("/m//memory/"), "/m/memory/**");
  EXPECT_EQ(autoMemoryPathPattern(""), "");
  const memory::Store store = memory::newStore("/srv/mem");
  EXPECT_EQ(autoMemoryAgentAllowedTools(store),
            (std::vector<std::string>{"Edit(/srv/mem/memory/**)", "Write(/srv/mem/memory/**)"}));
  // Two rules come back, one for the directory itself and one for what lies below it.
  EXPECT_EQ(readRulesForDirectory(" /cfg/projects/-w(1)/ "),
            (std::vector<std::string>{"Read(/cfg/projects/-w\\(1\\))", "Read(/cfg/projects/-w\\(1\\)/**)"}));
  for (const char* none : {"", " ", ".", "/"}) EXPECT_TRUE(readRulesForDirectory(none).empty()) << none;
  // A working directory that is already the store root needs no extra entry, even when written
  // with a trailing slash.
  EXPECT_TRUE(autoMemoryAdditionalDirectories(store, "/srv/mem/").empty());
  EXPECT_EQ(autoMemoryAdditionalDirectories(store, "/work"), (std::vector<std::string>{"/srv/mem"}));
  EXPECT_EQ(autoDreamAdditionalDirectories(store, " /cfg/projects/-work ", "/work"),
            (std::vector<std::string>{"/srv/mem", "/cfg/projects/-work"}));
  // The sessions directory equals the store root here, so the root is listed once.
  EXPECT_EQ(autoDreamAdditionalDirectories(store, "/srv/mem", "/work"), (std::vector<std::string>{"/srv/mem"}));
}

TEST(MemoryJobRules, PathsARunWrote) {
  const memory::Store store = memory::newStore("/srv/mem");
  protocol::AgentRunResult result;
  auto add = [&](std::string_view json) { result.Messages.Append(jsonvalue::Value(quarn::testing::Obj(json))); };
  // Adds a tool call and the result that answers it by id, because a write whose result is an
  // error does not count.
  auto write = [&](std::string_view id, std::string_view path, bool error) {
    add(R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + std::string(id) +
        R"(","name":"Write","input":{"file_path":")" + std::string(path) + R"(","content":"x"}}]}})");
    add(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
        std::string(id) + R"(","content":"ok","is_error":)" + (error ? "true" : "false") + "}]}}");
  };
  write("1", "/srv/mem/memory/a.md", false);
  write("2", "/srv/mem/MEMORY.md", false);
  write("3", "/elsewhere/b.md", false);
  // A relative path is resolved against the store root, which makes this /srv/mem/memory/c.md in
  // the result.
  write("4", "memory/c.md", false);
  // With the dots resolved this is /srv/etc/passwd.md, outside the memory directory although the
  // text begins with it.
  write("5", "/srv/mem/memory/../../etc/passwd.md", false);
  write("6", "/srv/mem/memory/denied.md", true);
  write("7", "/srv/mem/memory/a.md", false);
  result.Messages.Append(jsonvalue::Value(42));
  EXPECT_EQ(memoryPathsWrittenByAgent(store, result),
            (std::vector<std::string>{"/srv/mem/memory/a.md", "/srv/mem/memory/c.md"}));
}

TEST(MemoryJobRules, SessionsTouchedSinceTheLastConsolidation) {
  TempDir dir;
  auto touch = [&](std::string_view name, int64_t ms) {
    const auto path = dir.WriteFile(name, "{}\n");
    struct timeval times[2] = {{ms / 1000, 0}, {ms / 1000, 0}};
    ::utimes(path.c_str(), times);
  };
  touch("b.jsonl", 2000000);
  touch("a.jsonl", 3000000);
  touch("old.jsonl", 1000000);
  touch("me.jsonl", 3000000);
  touch(".jsonl", 3000000);
  touch("notes.txt", 3000000);
  dir.MakeDir("dir.jsonl");
  // The cutoff of 1500000 lies between old at 1000000 and b at 2000000. The current session is
  // left out by its trimmed id, the directory by its kind although it was just made, and ".jsonl"
  // because no id remains before the suffix.
  EXPECT_EQ(autoDreamSessionsTouchedSince(dir.str(), 1500000, " me "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(autoDreamSessionsTouchedSince("", 0, "").empty());
  EXPECT_TRUE(autoDreamSessionsTouchedSince(dir.Join("missing").string(), 0, "").empty());
  EXPECT_FALSE(autoDreamProcessRunning(0));
  EXPECT_TRUE(autoDreamProcessRunning(::getpid()));
}

// One run at a time: a request during a run waits, the newest replacing an
// older one; a request |start| refuses neither runs nor waits, and ends the
// run when it was the pending one.
TEST(MemoryJobState, SingleRunQueueKeepsTheNewestPendingRequest) {
  MemoryJobState jobs;
  SingleRunQueue<SessionSummaryExtractionInput>& queue = jobs.Summaries();
  auto request = [](std::string id) { return SessionSummaryExtractionInput{.SessionID = std::move(id)}; };
  std::vector<std::string> started;
  bool refuse = false;
  auto start = [&](const SessionSummaryExtractionInput& input) {
    if (refuse) return false;
    started.push_back(input.SessionID);
    return true;
  };

  refuse = true;
  auto refused = request("refused");
  EXPECT_FALSE(queue.Begin(refused, start));
  EXPECT_TRUE(jobs.Idle());
  refuse = false;

  auto first = request("first");
  ASSERT_TRUE(queue.Begin(first, start));
  EXPECT_FALSE(jobs.Idle());
  for (const char* id : {"second", "third"}) {
    auto waiting = request(id);
    EXPECT_FALSE(queue.Begin(waiting, start));
  }
  // Next ends the run of "first" and starts the request that waits, so "second" does not reach the
  // callback.
  auto next = queue.Next(start);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->SessionID, "third");
  EXPECT_FALSE(queue.Next(start).has_value());
  EXPECT_TRUE(jobs.Idle());
  EXPECT_EQ(started, (std::vector<std::string>{"first", "third"}));

  auto again = request("again");
  ASSERT_TRUE(queue.Begin(again, start));
  auto late = request("late");
  EXPECT_FALSE(queue.Begin(late, start));
  refuse = true;
  EXPECT_FALSE(queue.Next(start).has_value());
  EXPECT_TRUE(jobs.Idle());

  // Idle also takes account of a dream in progress, with no queued run involved.
  jobs.BeginDream();
  EXPECT_FALSE(jobs.Idle());
  jobs.EndDream();
  jobs.EndDream();  // never below none
  EXPECT_TRUE(jobs.Idle());
}

}  // namespace
}  // namespace quarn::runtime
