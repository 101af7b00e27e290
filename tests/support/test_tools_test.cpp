/*
 * Runs the shell tool against a real `sh`. One test checks how output, exit status and directories
 * reach the result. The other cancels a call from outside while a background child is running and
 * then checks that the whole process group disappears, not just the shell.
 */
#include "support/test_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/path/path.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace quarn::testing {
namespace {

using jsonvalue::Value;
using JsonObject = jsonvalue::Object;

TEST(TestTools, ShellToolReportsOutputAndFinalDirectory) {
  TempDir dir;
  dir.MakeDir("sub");
  // The tool reports the directory from `pwd -P`, which resolves symbolic links, so the expected
  // path must be resolved too; the temporary directory itself may lie behind a link.
  const auto canonical = platform::EvalSymlinks(dir.str());
  ASSERT_TRUE(canonical.has_value());
  const tool::Definition shell = ShellTool({.cwd = dir.str()});
  auto ok = shell.Handler(platform::Context::Background(),
                          ToolRequest("Bash", "t1", JsonObject{{"command", "echo hi; echo err >&2; cd sub"}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_FALSE(ok->IsError);
  EXPECT_EQ(ok->Content.at(0).Text, "hi\n");
  EXPECT_EQ(ok->Metadata.Get("stdout"), Value("hi\n"));
  EXPECT_EQ(ok->Metadata.Get("stderr"), Value("err\n"));
  EXPECT_EQ(ok->Metadata.Get("exit_code"), Value(0));
  EXPECT_EQ(ok->Metadata.Get("cwd"), Value(dir.str()));
  EXPECT_EQ(ok->StructuredOutput.Get("finalCwd"), Value(*canonical + "/sub"));

  auto failed = shell.Handler(platform::Context::Background(),
                              ToolRequest("Bash", "t2", JsonObject{{"command", "exit 3"}}));
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->IsError);
  EXPECT_EQ(failed->Metadata.Get("exit_code"), Value(3));
}

TEST(TestTools, CancelledShellLeavesNoProcessOfItsGroup) {
  TempDir dir;
  // Written on the runner thread and polled on this one, hence atomic.
  std::atomic<pid_t> pid{0};
  const tool::Definition shell = ShellTool({.onStart = [&](pid_t p) { pid = p; }});
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::optional<platform::Result<tool::Result>> out;
  const std::string marker = dir.Join("bg").string();
  // Declared after the objects its lambda refers to, so an early return from a failed assertion
  // joins the thread before they are destroyed.
  std::jthread runner([&, c = ctx] {
    // The background sleep is a second process in the group, which killing the shell alone would
    // leave behind. Its pid goes to a temporary name that is then renamed, so "bg" appears only
    // once it is complete.
    out = shell.Handler(c, ToolRequest("Bash", "t", JsonObject{{"command",
        "sleep 100 & echo $! > " + marker + ".tmp && mv " + marker + ".tmp " + marker +
        "; sleep 100"}}));
  });
  // Cancel only once the background sleep runs and the start was reported
  // (the report comes after the spawn, so the child may write first).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!dir.Exists("bg") || pid == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(dir.Exists("bg"));
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(ProcessGroupAlive(pid));
  cancel();
  runner.join();
  ASSERT_TRUE(out.has_value());
  // The optional shows that the handler returned; the result inside must be an error, as a
  // cancelled wait yields no exit status.
  EXPECT_FALSE(out->has_value());
  EXPECT_TRUE(WaitProcessGroupGone(pid, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quarn::testing
