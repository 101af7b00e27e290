#include "platform/file/lock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

ino_t inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// Whether another open file description could take the lock now.
bool lockedElsewhere(const fs::path& p) {
  UniqueFd other(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!other) return false;
  return ::flock(other.get(), LOCK_EX | LOCK_NB) != 0;
}

TEST(LockFileExclusiveTest, NothingToLockWithoutAFile) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0600), 0);
  dir.MakeDir("sub");
  for (std::string_view name : {"missing", "pipe", "sub"}) {
    auto lock = LockFileExclusive(Context::Background(), dir.Join(name).string());
    ASSERT_TRUE(lock.has_value()) << name << ": " << lock.error().message();
    EXPECT_FALSE(lock->valid()) << name;
  }
  EXPECT_FALSE(dir.Exists("missing"));
}

TEST(LockFileExclusiveTest, ASecondWriterWaitsUntilTheLimitOrItsCancellation) {
  testing::TempDir dir;
  const fs::path file = dir.WriteFile("f.txt", "x");
  auto first = LockFileExclusive(Context::Background(), file.string());
  ASSERT_TRUE(first.has_value() && first->valid());
  EXPECT_TRUE(lockedElsewhere(file));

  auto waited = LockFileExclusive(Context::Background(), file.string(), LockOptions{.wait = 50ms});
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "file is locked by another writer: " + file.string());

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel(Error("interrupt"));
  });
  auto cancelled = LockFileExclusive(ctx, file.string());
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "interrupt");

  first->reset();
  EXPECT_FALSE(lockedElsewhere(file));
}

// A writer that waited on a file that was renamed over locks the new file:
// the lock always guards what the path names.
TEST(LockFileExclusiveTest, AReplacedFileIsLockedAtItsNewInode) {
  testing::TempDir dir;
  const fs::path file = dir.WriteFile("f.txt", "old");
  auto first = LockFileExclusive(Context::Background(), file.string());
  ASSERT_TRUE(first.has_value() && first->valid());
  std::optional<Result<UniqueFd>> second;
  std::thread waiter([&] { second = LockFileExclusive(Context::Background(), file.string()); });
  std::this_thread::sleep_for(30ms);
  dir.WriteFile("f.txt.new", "new");
  fs::rename(dir.Join("f.txt.new"), file);
  first->reset();
  waiter.join();
  ASSERT_TRUE(second && second->has_value() && (*second)->valid());
  EXPECT_EQ(inodeOf((*second)->get()), inodeOf(file));
}

TEST(HoldLockFileTest, CreatesWithItsModeAndRemovesOnRelease) {
  testing::TempDir dir;
  const fs::path lockPath = dir.Join("settings.json.lock");
  {
    auto held = HoldLockFile(Context::Background(), lockPath.string(), 0640, 1s);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_TRUE(held->held());
    struct stat st {};
    ASSERT_EQ(::lstat(lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(lockedElsewhere(lockPath));
  }
  EXPECT_FALSE(fs::exists(lockPath));
  // An existing lock file (a writer killed before its release) is reused.
  dir.WriteFile("settings.json.lock", "");
  {
    auto held = HoldLockFile(Context::Background(), lockPath.string(), 0600, 1s);
    ASSERT_TRUE(held.has_value() && held->held());
  }
  EXPECT_FALSE(fs::exists(lockPath));
}

// What a repository can place where the lock file goes: a link is never
// followed (its target is neither created nor touched), anything but a
// regular file is refused with a clear error.
TEST(HoldLockFileTest, RefusesLinksAndOtherKinds) {
  testing::TempDir dir;
  const fs::path target = dir.Join("elsewhere");
  fs::create_symlink(target, dir.Join("dangling.lock"));
  dir.WriteFile("real", "keep");
  fs::create_symlink(dir.Join("real"), dir.Join("linked.lock"));
  dir.MakeDir("dir.lock");
  ASSERT_EQ(::mkfifo(dir.Join("pipe.lock").c_str(), 0600), 0);
  for (std::string_view name : {"dangling.lock", "linked.lock", "dir.lock", "pipe.lock"}) {
    auto held = HoldLockFile(Context::Background(), dir.Join(name).string(), 0600, 100ms);
    EXPECT_FALSE(held.has_value()) << name;
    if (!held.has_value()) {
      EXPECT_NE(held.error().message().find(dir.Join(name).string()), std::string::npos) << held.error().message();
    }
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(dir.ReadFile("real"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.Join("linked.lock")));
}

// Many writers that each read a counter, wait a little and write it back
// plus one: none is lost, though every release removes the lock file that
// the others wait on.
TEST(HoldLockFileTest, WritersTakeTurnsAcrossRemovedLockFiles) {
  testing::TempDir dir;
  const fs::path counter = dir.WriteFile("counter", "0");
  const std::string lockPath = dir.Join("counter.lock").string();
  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto held = HoldLockFile(Context::Background(), lockPath, 0600, 30s);
        if (!held || !held->held()) {
          ++failures;
          continue;
        }
        int value = 0;
        std::ifstream(counter) >> value;
        std::this_thread::yield();
        std::ofstream(counter, std::ios::trunc) << value + 1;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  int value = 0;
  std::ifstream(counter) >> value;
  EXPECT_EQ(value, kThreads * kRounds);
  EXPECT_FALSE(fs::exists(lockPath));
}

}  // namespace
}  // namespace quarn::platform
