/*
 * Exercises the files that keep memory consolidation to one process at a time, the gates that
 * decide when a run may start, and the prompt for that run. A process takes the lock file in the
 * memory directory, may refresh it during a long run, and either releases it or records
 * completion, which also releases it. A lock's age is read from the file's modification time, so
 * the tests backdate files instead of waiting.
 */
#include "memory/autodream/autodream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::autodream {
namespace {

using quarn::testing::TempDir;

constexpr int64_t kHourMs = 3600000;

// Returns void because the ASSERT below requires it; a failure there ends this helper but not the
// calling test. Milliseconds are split into seconds and microseconds, so 1500 becomes 1 s and
// 500000 us. That precision matters for a lock just 1 ms past the limit.
void setModified(const std::filesystem::path& path, int64_t ms) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_usec = times[1].tv_usec = (ms % 1000) * 1000;
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// The pid of a child that has already exited and been reaped.
int64_t reapedPID() {
  // The child leaves through _exit so that it does not run the parent's exit handlers or flush
  // copied output buffers. Waiting for it is essential, because an exited child that has not been
  // reaped still occupies its process ID.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(ConsolidationLock, TakeHoldReleaseAndStaleHolders) {
  TempDir dir;
  const std::string topic = dir.Join("memory").string();
  const int64_t self = ::getpid();
  const platform::Time now = platform::Now();

  // The memory directory does not exist yet, so taking the lock has to create it. The file then
  // holds the process ID and a newline.
  auto first = TryAcquireConsolidationLock(topic, now, self, ProcessIsRunning);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  EXPECT_EQ(dir.ReadFile("memory/.consolidation-active").value_or(""), std::to_string(self) + "\n");
  // The same process again: held, not stale, no error.
  auto second = TryAcquireConsolidationLock(topic, now, self, ProcessIsRunning);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  // Another id cannot release it.
  ASSERT_TRUE(ReleaseConsolidationLock(topic, self + 1).has_value());
  EXPECT_TRUE(dir.Exists("memory/.consolidation-active"));
  ASSERT_TRUE(ReleaseConsolidationLock(topic, self).has_value());
  EXPECT_FALSE(dir.Exists("memory/.consolidation-active"));
  // Releasing a lock that is already gone counts as success.
  EXPECT_TRUE(ReleaseConsolidationLock(topic, self).has_value());

  // A dead holder is taken over at once.
  dir.WriteFile("memory/.consolidation-active", std::to_string(reapedPID()) + "\n");
  auto taken = TryAcquireConsolidationLock(topic, now, self, ProcessIsRunning);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(*taken);
  EXPECT_EQ(dir.ReadFile("memory/.consolidation-active").value_or(""), std::to_string(self) + "\n");
  ASSERT_TRUE(ReleaseConsolidationLock(topic, self).has_value());

  // No number: stale only after an hour. A live holder likewise.
  for (const std::string& content : {std::string("abc"), std::to_string(::getppid())}) {
    dir.WriteFile("memory/.consolidation-active", content);
    auto fresh = TryAcquireConsolidationLock(topic, now, self, ProcessIsRunning);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_FALSE(*fresh) << content;
    // One hour and one millisecond before the time passed in, just over the limit.
    setModified(dir.Join("memory/.consolidation-active"), now.UnixMilli() - kHourMs - 1);
    auto old = TryAcquireConsolidationLock(topic, now, self, ProcessIsRunning);
    ASSERT_TRUE(old.has_value());
    EXPECT_TRUE(*old) << content;
    ASSERT_TRUE(ReleaseConsolidationLock(topic, self).has_value());
  }
  // Nothing was left beside the lock by the take-overs.
  std::vector<std::string> left;
  // A stray temporary or renamed file in the directory would appear in this list.
  for (const auto& entry : std::filesystem::directory_iterator(topic)) left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << left.size();
}

TEST(ConsolidationLock, ARefreshedLockStaysFresh) {
  TempDir dir;
  const std::string topic = dir.Join("memory").string();
  const int64_t self = ::getpid();
  // An empty time makes the lock use the current clock. value_or(false) treats an error and a lock
  // held elsewhere alike, as either would spoil the setup.
  ASSERT_TRUE(TryAcquireConsolidationLock(topic, {}, self, ProcessIsRunning).value_or(false));
  // Two hours into a run: stale to anyone, until its holder renews it.
  setModified(dir.Join("memory/.consolidation-active"), platform::Now().UnixMilli() - 2 * kHourMs);
  ASSERT_TRUE(RefreshConsolidationLock(topic, self + 1).has_value());  // not the holder: no renewal
  // Without a process check the decision rests on age alone. The refresh by the wrong ID reported
  // success but left the old time, so the lock is two hours old and gets taken.
  auto stale = TryAcquireConsolidationLock(topic, {}, self + 2, nullptr);
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(*stale);
  EXPECT_EQ(dir.ReadFile("memory/.consolidation-active").value_or(""), std::to_string(self + 2) + "\n");

  ASSERT_TRUE(ReleaseConsolidationLock(topic, self + 2).has_value());
  ASSERT_TRUE(TryAcquireConsolidationLock(topic, {}, self, ProcessIsRunning).value_or(false));
  setModified(dir.Join("memory/.consolidation-active"), platform::Now().UnixMilli() - 2 * kHourMs);
  ASSERT_TRUE(RefreshConsolidationLock(topic, self).has_value());
  // Judged by another process half an hour later: still held.
  auto other = TryAcquireConsolidationLock(topic, platform::Now().Add(platform::Minute * 30), self + 1, nullptr);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(*other);
  EXPECT_EQ(dir.ReadFile("memory/.consolidation-active").value_or(""), std::to_string(self) + "\n");
}

TEST(ConsolidationMarker, RecordReadsBackAndReleases) {
  TempDir dir;
  const std::string topic = dir.Join("memory").string();
  // Zero means that no consolidation has been recorded yet.
  EXPECT_EQ(ReadLastConsolidatedAt(topic), 0);
  const int64_t self = ::getpid();
  ASSERT_TRUE(TryAcquireConsolidationLock(topic, {}, self, ProcessIsRunning).value_or(false));
  const int64_t before = platform::Now().UnixMilli();
  // Needs the lock taken above. Recording writes the marker and gives up the lock in one call.
  ASSERT_TRUE(RecordConsolidation(topic, self).has_value());
  EXPECT_FALSE(dir.Exists("memory/.consolidation-active"));
  EXPECT_EQ(dir.ReadFile("memory/.consolidated-at").value_or(""), std::to_string(self) + "\n");
  // The marker's content is just the process ID, so the time comes from the file itself. The
  // second of slack allows for file timestamps coarser than the clock.
  EXPECT_GE(ReadLastConsolidatedAt(topic), before - 1000);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("memory/.consolidated-at").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(topic)) {
    // No temporary file with this prefix may remain once the marker is in place.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".consolidate-complete-"));
  }
}

TEST(ConsolidationGates, Table) {
  // A fixed time makes each expected next check exact, whatever the real clock says.
  const platform::Time now = platform::FromUnixMilli(1700000000000);
  const int64_t nowMs = now.UnixMilli();
  struct Case {
    int64_t last;
    int64_t scan;
    std::vector<std::string> sessions;
    double hours;
    int64_t minSessions;
    std::string reason;
    int64_t next;
    std::vector<std::string> kept;
  };
  // The gates run in the order time, scan throttle, sessions. A run 23.5 hours ago is checked
  // again in half an hour; a scan 9 minutes ago waits 1 more minute. A scan exactly 10 minutes ago
  // passes. In the second case 13 hours would satisfy the given 12, but the minimum of 0 restores
  // the 24-hour default. Empty names and the current session "me" are not counted, leaving two:
  // too few for 5, enough for 2.
  const std::vector<Case> cases = {
      {nowMs - 23 * kHourMs - kHourMs / 2, 0, {}, 24, 5, "time_gate", nowMs - 23 * kHourMs - kHourMs / 2 + 24 * kHourMs, {}},
      // An invalid minimum puts both back to their defaults.
      {nowMs - 13 * kHourMs, 0, {}, 12, 0, "time_gate", nowMs - 13 * kHourMs + 24 * kHourMs, {}},
      {0, nowMs - 9 * 60000, {}, 24, 5, "scan_throttle", nowMs - 9 * 60000 + 600000, {}},
      {0, nowMs - 600000, {"a", "b", "", "me"}, 24, 5, "session_gate", nowMs + 600000, {"a", "b"}},
      {0, 0, {"a", "b", "", "me"}, 24, 2, "ready", nowMs + 600000, {"a", "b"}},
  };
  for (const Case& c : cases) {
    GateDecision d = Evaluate(now, c.last, c.scan, c.sessions, "me", c.hours, c.minSessions);
    EXPECT_EQ(d.Reason, c.reason);
    EXPECT_EQ(d.Ready, c.reason == "ready");
    EXPECT_EQ(d.NextCheckAtMS, c.next) << c.reason;
    EXPECT_EQ(d.Sessions, c.kept);
    // True when the session gate was reached, whether or not it passed; the earlier gates stop
    // before looking at sessions.
    EXPECT_EQ(d.Scanned, c.reason == "ready" || c.reason == "session_gate");
  }
}

TEST(ConsolidationPrompt, PiecesAndSessions) {
  // The blank session is skipped in both the list and the count, so three inputs give "(2)".
  const std::string prompt = BuildPrompt("/m/memory", "/m/MEMORY.md", "/cfg/projects/-w", {"s1", " ", "s2"});
  for (const char* piece : {"# Dream: Memory Consolidation", "Memory directory: `/m/memory`",
                            "Memory index: `/m/MEMORY.md`", "Session transcripts: `/cfg/projects/-w`",
                            "## Phase 1 \u2014 Orient", "## Phase 2 \u2014 Gather recent signal",
                            "## Phase 3 \u2014 Consolidate", "## Phase 4 \u2014 Prune and index", "under 200 lines",
                            "\n## Additional context\n\n\n\n**Tool constraints for this run:**"}) {
    EXPECT_NE(prompt.find(piece), std::string::npos) << piece;
  }
  EXPECT_TRUE(prompt.ends_with("Sessions since last consolidation (2):\n- s1\n- s2\n")) << prompt;
  // With no sessions the heading and its zero count still end the prompt.
  EXPECT_TRUE(BuildPrompt("/m", "/i", "/t", {}).ends_with("Sessions since last consolidation (0):\n"));
}

}  // namespace
}  // namespace quarn::autodream
