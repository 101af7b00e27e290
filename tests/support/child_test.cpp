/*
 * Runs real commands under Child and checks what comes back over the pipes, then what is left once
 * the Child is destroyed. A test first reads a line where it must know how far the script has got,
 * and only then waits, signals or leaves the scope. Limits of seconds only bound a hang. The
 * limits of a few milliseconds either are meant to run out or ask for an outcome that is already
 * settled.
 */
#include "support/child.h"

#include <csignal>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildTest, EchoesLinesThroughCat) {
  Child cat({"cat"});
  ASSERT_TRUE(cat.started());
  EXPECT_GT(cat.pid(), 0);

  ASSERT_TRUE(cat.WriteLine(R"({"type":"user","text":"hi"})"));
  EXPECT_EQ(cat.ReadLine(5s), R"({"type":"user","text":"hi"})");
  EXPECT_EQ(cat.last_read_status(), Child::ReadStatus::kLine);

  const std::string long_line(20000, 'x');
  ASSERT_TRUE(cat.WriteLine(long_line));
  // An empty line must come back as an empty string with kLine, which is not the same as the
  // nullopt of a timeout or an end.
  ASSERT_TRUE(cat.WriteLine(""));
  EXPECT_EQ(cat.ReadLine(5s), long_line);
  EXPECT_EQ(cat.ReadLine(5s), "");
  EXPECT_EQ(cat.last_read_status(), Child::ReadStatus::kLine);

  // Nothing more yet: a timeout, and the partial line waits for its end.
  ASSERT_TRUE(cat.Write("par"));
  EXPECT_EQ(cat.ReadLine(30ms), std::nullopt);
  EXPECT_EQ(cat.last_read_status(), Child::ReadStatus::kTimeout);
  ASSERT_TRUE(cat.Write("tial\nlast"));
  EXPECT_EQ(cat.ReadLine(5s), "partial");

  // End of input: the unterminated last line still arrives, then end of file.
  cat.CloseStdin();
  EXPECT_FALSE(cat.WriteLine("after close"));
  EXPECT_EQ(cat.ReadLine(5s), "last");
  EXPECT_EQ(cat.ReadLine(5s), std::nullopt);
  EXPECT_EQ(cat.last_read_status(), Child::ReadStatus::kEof);
  EXPECT_EQ(cat.Wait(5s), 0);
  EXPECT_EQ(cat.term_signal(), 0);
}

TEST(ChildTest, ReportsExitCodeAndStderr) {
  Child child({"sh", "-c", "echo out; echo oops >&2; echo more >&2; exit 3"});
  EXPECT_EQ(child.ReadLine(5s), "out");
  EXPECT_EQ(child.Wait(5s), 3);
  EXPECT_EQ(child.Wait(1ms), 3);  // the outcome is kept
  EXPECT_EQ(child.term_signal(), 0);
  EXPECT_EQ(child.ReadAllStderr(5s), "oops\nmore\n");
  EXPECT_EQ(child.StderrSoFar(), "oops\nmore\n");
  // The child no longer reads: writing fails instead of killing the test.
  EXPECT_FALSE(child.WriteLine("nobody listens"));
}

TEST(ChildTest, WaitTimesOutThenReportsTheSignal) {
  // exec puts sleep in the shell's place under the same pid, so SIGTERM, sent to the child alone,
  // reaches the sleep itself. Reading "ready" first proves that the shell is running.
  Child child({"sh", "-c", "echo ready; exec sleep 100"});
  ASSERT_EQ(child.ReadLine(5s), "ready");
  EXPECT_EQ(child.Wait(30ms), std::nullopt);  // still running, and left so
  ASSERT_TRUE(child.Signal(SIGTERM));
  EXPECT_EQ(child.Wait(5s), -1);
  EXPECT_EQ(child.term_signal(), SIGTERM);
  // The child has been waited for by now, so there is nothing left to signal.
  EXPECT_FALSE(child.Signal(SIGTERM));
}

TEST(ChildTest, ChattyStderrNeverBlocksTheChild) {
  // A million bytes is more than a pipe holds by default, so without the background draining tr
  // would block on its write and Wait would time out.
  Child child({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x >&2"});
  EXPECT_EQ(child.Wait(10s), 0);
  EXPECT_EQ(child.ReadAllStderr(5s), std::string(1000000, 'x'));
}

TEST(ChildTest, PassesEnvironmentAndDirectory) {
  TempDir dir;
  // The given environment has no PATH, hence the absolute path to sh and a script that needs only
  // echo and pwd. ${HOME-unset} prints "unset" only when HOME is missing, which shows that nothing
  // was inherited.
  Child child({"/bin/sh", "-c", "echo \"$ONLY\"; echo \"${HOME-unset}\"; pwd"},
              {.env = std::vector<std::string>{"ONLY=value"}, .dir = dir.str()});
  EXPECT_EQ(child.ReadLine(5s), "value");
  EXPECT_EQ(child.ReadLine(5s), "unset");
  EXPECT_EQ(child.ReadLine(5s), dir.str());
  EXPECT_EQ(child.Wait(5s), 0);
}

TEST(ChildTest, DestructionKillsTheWholeGroup) {
  pid_t group = -1;
  {
    Child child({"sh", "-c", "sleep 100 & echo $!; sleep 100"});
    group = child.pid();
    std::optional<std::string> background = child.ReadLine(5s);
    ASSERT_TRUE(background.has_value());
    // $! is the pid of the background sleep, while the group id is the pid of the shell, so the
    // two must differ.
    EXPECT_NE(std::stoi(*background), group);
    EXPECT_TRUE(ProcessGroupAlive(group));
  }
  EXPECT_TRUE(WaitProcessGroupGone(group, 5s));
}

TEST(ChildTest, DestructionKillsBackgroundJobsOfAnExitedChild) {
  pid_t group = -1;
  {
    Child child({"sh", "-c", "sleep 100 & echo started"});
    group = child.pid();
    EXPECT_EQ(child.ReadLine(5s), "started");
    EXPECT_EQ(child.Wait(5s), 0);
    EXPECT_TRUE(ProcessGroupAlive(group));  // the background sleep remains
  }
  EXPECT_TRUE(WaitProcessGroupGone(group, 5s));
}

TEST(ChildTest, FailureToStartIsReportedAndCallsFailQuietly) {
  // The macro wants exactly one non-fatal failure containing the given text. An EXPECT that failed
  // inside the block would add a second one and fail the test.
  EXPECT_NONFATAL_FAILURE(
      {
        Child child({"/nonexistent/qrn-test-program"});
        EXPECT_FALSE(child.started());
        EXPECT_EQ(child.pid(), -1);
        EXPECT_FALSE(child.WriteLine("x"));
        EXPECT_EQ(child.ReadLine(1ms), std::nullopt);
        EXPECT_EQ(child.last_read_status(), Child::ReadStatus::kEof);
        EXPECT_EQ(child.Wait(1ms), std::nullopt);
        EXPECT_FALSE(child.Signal(SIGTERM));
        EXPECT_EQ(child.ReadAllStderr(1ms), "");
      },
      "child: cannot start /nonexistent/qrn-test-program");
}

}  // namespace
}  // namespace quarn::testing
