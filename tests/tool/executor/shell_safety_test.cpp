#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/process/process.h"
#include "support/temp_dir.h"
#include "tool/executor/executor_harness.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

// The session's real shell-safety judgement behind the permission decision.
class RealShellSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Command git;
    git.args = {"git", "init", "-q", repo.str()};
    auto out = platform::Run(platform::Context::Background(), git);
    ASSERT_TRUE(out.has_value() && out->status.code == 0);
    Config c;
    c.Workspace.WorkingDirectory = repo.str();
    r = NewRuntime(c);
  }
  std::string decide(std::string command, std::string mode) {
    tool::Request req;
    req.Name = "Bash";
    req.Input = jsonvalue::Object::New();
    req.Input.Set("command", std::move(command));
    PermissionContext ctx;
    ctx.Mode = std::move(mode);
    const LocalDecision d = r->permissions().localBashPermissionDecision(req, ctx);
    if (!d.Handled) return "undecided";
    return d.Decision.Behavior;
  }
  quarn::testing::TempDir repo;
  std::shared_ptr<Runtime> r;
};

TEST_F(RealShellSafetyTest, ReadOnlyCommandsNeedNoRule) {
  EXPECT_EQ(decide("ls", "default"), "allow");
  EXPECT_EQ(decide("git status", "default"), "allow");
  EXPECT_EQ(decide("ls -la | head -n 5", "acceptEdits"), "allow");
  EXPECT_EQ(decide("ls", "dontAsk"), "undecided");
  EXPECT_EQ(decide("rm -rf x", "default"), "undecided");
  EXPECT_EQ(decide("cd sub && git log", "default"), "undecided");
  EXPECT_EQ(decide("ls > out.txt", "default"), "undecided");
  EXPECT_TRUE(r->permissions().isReadOnlyShellCommand("Bash", "git log -5", repo.str()));
  EXPECT_FALSE(r->permissions().isReadOnlyShellCommand("Bash", "git log -5", "relative"));
  EXPECT_FALSE(r->permissions().isReadOnlyShellCommand("Bash", "git push", repo.str()));
}

// The read-only pass and the rules stop at paths outside the working
// directory: a private file is not read unasked, a write through an allowed
// command's redirection is allowed only inside the project. This runtime
// has no host handler, so a failed path check denies (with one the host
// would be asked).
TEST_F(RealShellSafetyTest, PathsOutsideTheWorkingDirectoryAreNotAllowed) {
  EXPECT_EQ(decide("cat ~/.ssh/id_rsa", "default"), "deny");
  EXPECT_EQ(decide("cat /etc/shadow", "default"), "deny");
  Config c;
  c.Workspace.WorkingDirectory = repo.str();
  c.Permission.AllowedTools = {"Bash(echo:*)"};
  r = NewRuntime(c);
  EXPECT_EQ(decide("echo hi > out.txt", "default"), "allow");
  EXPECT_EQ(decide("echo hi > /etc/x", "default"), "deny");
}

TEST(RealShellSafetySchedulingTest, ReadOnlyCommandsOfOneReplyRunSideBySide) {
  quarn::testing::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool met = false;
  // Each call waits until the other one is running too.
  auto tools = bashRunner([&](const platform::Context&, const tool::Request&) -> platform::Result<tool::Result> {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 2; })) met = true;
    return testing::TextResult("ran");
  });
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  Harness h(config, std::move(tools));
  PermissionContext context;
  context.Mode = "default";
  auto s = h.rt->NewStreamingExecutor(platform::Context::Background(), context);
  s->Add(testing::ToolRequest("Bash", "toolu_a", jsonvalue::Object{{"command", "ls -la"}}));
  s->Add(testing::ToolRequest("Bash", "toolu_b", jsonvalue::Object{{"command", "cat -n notes.txt | head -n 3"}}));
  auto rest = s->StreamRemainingUpdates(platform::Context::Background());
  ASSERT_FALSE(rest.Error.has_value());
  EXPECT_TRUE(met) << "the second read-only call started while the first one ran";
}

}  // namespace
}  // namespace quarn::executor
