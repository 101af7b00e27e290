// The main of every test program: GoogleTest's own, plus a watchdog.
//
// ctest runs a program's cases in a few processes (GoogleTest shards), not
// one process per case, so its time-out covers a whole shard and would not
// say which case hung. The watchdog keeps the limit per case: a case, a
// suite's set-up or tear-down, or the exit after the last case that runs
// longer than kStepLimit stops the program with a line naming it.
//
// The shard a process runs comes in GTEST_TOTAL_SHARDS/GTEST_SHARD_INDEX;
// they are taken out of the environment once GoogleTest has read them, so
// the programs a case starts (among them this program again, filtered to a
// single case) run unsharded, as they did when each case had a process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::chrono::seconds kStepLimit{120};

// Never destroyed: the watching thread runs until the process ends, past the
// destructors of statics (GoogleTest deletes its listeners there).
class Watch {
 public:
  void Start() {
    std::thread([this] { run(); }).detach();
  }

  void Arm(std::string what) {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    deadline_ = std::chrono::steady_clock::now() + kStepLimit;
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto deadline = deadline_;
      wake_.wait_until(lock, deadline);
      if (deadline_ == deadline && std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "\ntest main: %s still running after %lld s; stopping the program\n", what_.c_str(),
                     static_cast<long long>(kStepLimit.count()));
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string what_ = "the program's start";
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kStepLimit;
};

std::string caseName(const testing::TestInfo& info) {
  return std::string(info.test_suite_name()) + "." + info.name();
}

class WatchListener : public testing::EmptyTestEventListener {
 public:
  explicit WatchListener(Watch& watch) : watch_(watch) {}

  void OnTestProgramStart(const testing::UnitTest&) override {
    const char* total = std::getenv("GTEST_TOTAL_SHARDS");
    const char* index = std::getenv("GTEST_SHARD_INDEX");
    if (total != nullptr && index != nullptr) {
      std::printf("Note: shard %d of %s.\n", std::atoi(index) + 1, total);
    }
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::unsetenv("GTEST_SHARD_STATUS_FILE");
    watch_.Arm("the program's start");
  }
  void OnTestSuiteStart(const testing::TestSuite& suite) override {
    watch_.Arm(std::string("the set-up of ") + suite.name());
  }
  void OnTestStart(const testing::TestInfo& info) override {
    watch_.Arm(caseName(info));
  }
  void OnTestEnd(const testing::TestInfo& info) override {
    watch_.Arm("what follows " + caseName(info));
  }
  void OnTestSuiteEnd(const testing::TestSuite& suite) override {
    watch_.Arm(std::string("the tear-down of ") + suite.name());
  }
  void OnTestProgramEnd(const testing::UnitTest&) override {
    watch_.Arm("the program's exit after its last case");
  }

 private:
  Watch& watch_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  static Watch* const watch = new Watch;
  watch->Start();
  testing::UnitTest::GetInstance()->listeners().Append(new WatchListener(*watch));
  return RUN_ALL_TESTS();
}
