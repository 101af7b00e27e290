#include "tool/builtin/bash/shell_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/temp_dir.h"

namespace quarn::bash {
namespace {

TEST(ShellSnapshotTest, RegisterSharesOneEntryPerKey) {
  bool created = false;
  auto a = RegisterShellSnapshot("bash", &created);
  EXPECT_TRUE(created);
  auto b = RegisterShellSnapshot("bash", &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(a, b);
  a->Complete("");
  ShutdownShellSnapshots();
  auto c = RegisterShellSnapshot("bash", &created);
  EXPECT_TRUE(created) << "shutdown empties the table";
  c->Complete("");
  ShutdownShellSnapshots();
}

TEST(ShellSnapshotTest, ShutdownRemovesFilesAndWaitsForSnapshotsInProgress) {
  testing::TempDir dir;
  const auto done = dir.WriteFile("done.sh", "export A=1\n");
  const auto late = dir.WriteFile("late.sh", "export B=2\n");
  const auto kept = dir.WriteFile("kept.sh", "unrelated\n");

  RegisterShellSnapshot("zsh")->Complete("  " + done.string() + "\n");
  RegisterShellSnapshot("empty")->Complete("   ");
  RegisterShellSnapshot("gone")->Complete(dir.Join("never-written.sh").string());
  auto inProgress = RegisterShellSnapshot("bash");

  std::atomic<bool> finished{false};
  std::thread shutdown([&] {
    ShutdownShellSnapshots();
    finished = true;
  });
  // Registering the key still being taken gives the same entry until the
  // shutdown has taken the table, then a new one.
  std::shared_ptr<ShellSnapshot> fresh;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (bool created = false; !created;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "shutdown never took the table";
    fresh = RegisterShellSnapshot("bash", &created);
    if (!created) std::this_thread::yield();
  }
  EXPECT_FALSE(finished) << "shutdown waits for a snapshot still being taken";
  inProgress->Complete(late.string());
  shutdown.join();
  fresh->Complete("");
  ShutdownShellSnapshots();

  EXPECT_FALSE(dir.Exists("done.sh"));
  EXPECT_FALSE(dir.Exists("late.sh"));
  EXPECT_TRUE(dir.Exists("kept.sh"));
  EXPECT_TRUE(inProgress->Completed());
  EXPECT_EQ(inProgress->WaitPath(), late.string());
  (void)kept;
}

}  // namespace
}  // namespace quarn::bash
