/*
 * Exercises the cancelling of a spawned command with its children, and the recognition of one
 * particular cancel cause. The process test configures a command, spawns it, cancels it and then
 * waits for its whole group to vanish. The interrupt test cancels contexts with different causes
 * and checks which of them count.
 */
#include "tool/process_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "support/child.h"
#include "support/temp_dir.h"
#include "tool/interrupt.h"

namespace quarn::tool {
namespace {

TEST(ToolProcessGroup, CancelKillsTheWholeGroupAtOnce) {
  platform::Command cmd;
  cmd.interrupt_signal = SIGTERM;
  cmd.kill_grace = std::chrono::seconds(30);
  ConfigureCommand(&cmd);
  // Configuring overrides the caller's SIGTERM and 30-second grace, so it has to come after those
  // settings.
  EXPECT_EQ(cmd.interrupt_signal, SIGKILL);
  EXPECT_EQ(cmd.kill_grace, platform::Clock::duration::zero());
  ConfigureCommand(nullptr);
  EXPECT_TRUE(CancelProcessTree(nullptr).has_value());
  platform::Process none;
  EXPECT_TRUE(CancelProcessTree(&none).has_value());

  testing::TempDir dir;
  const std::string marker = dir.Join("bg").string();
  // The shell creates the marker only after starting the background sleep, so seeing the file
  // means the group has a second member to kill.
  cmd.args = {"sh", "-c", "sleep 100 & touch " + marker + "; sleep 100"};
  auto proc = platform::Spawn(cmd);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!dir.Exists("bg") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(dir.Exists("bg"));
  ASSERT_TRUE(CancelProcessTree(&*proc).has_value());
  const auto status = proc->Wait();
  EXPECT_EQ(status.signal, SIGKILL);
  // Wait reports on the shell alone; the background sleep needs this separate check.
  EXPECT_TRUE(testing::WaitProcessGroupGone(proc->Pid(), std::chrono::seconds(10)));
}

TEST(ToolInterrupt, OnlyTheSubmitInterruptCauseCounts) {
  EXPECT_EQ(SubmitInterrupt().message(), "interrupt");
  auto [live, cancelLive] = platform::WithCancel(platform::Context::Background());
  EXPECT_FALSE(IsSubmitInterrupt(live));

  auto [wrapped, cancelWrapped] = platform::WithCancel(platform::Context::Background());
  // The cause is wrapped in another error, so the check has to look through the chain.
  cancelWrapped(platform::Error("client: turn interrupted", SubmitInterrupt()));
  EXPECT_TRUE(IsSubmitInterrupt(wrapped));

  auto [other, cancelOther] = platform::WithCancel(platform::Context::Background());
  cancelOther(platform::Error("interrupt"));  // same text, another error
  EXPECT_FALSE(IsSubmitInterrupt(other));
  cancelLive();
  // Cancelled without a cause, the context still does not count.
  EXPECT_FALSE(IsSubmitInterrupt(live));
}

}  // namespace
}  // namespace quarn::tool
