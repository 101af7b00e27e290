/*
 * Checks a pool that starts threads on demand. An idle thread takes the next job, a blocked job
 * does not hold up the others, and a thread left idle ends after the time given to the
 * constructor. Jobs report through promises and an atomic counter, and the tests poll the pool's
 * counts because these may settle only after a job has reported.
 */
#include "tool/executor/stream/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quarn::stream {
namespace {

// Waits until |cond| holds; false after ten seconds.
template <class Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SchedulerWorkers, ThreadsAreReusedAndEndWhenIdle) {
  Workers workers(std::chrono::milliseconds(200));
  std::thread::id first;
  for (int i = 0; i < 3; ++i) {
    std::promise<std::thread::id> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(workers.Run([&ran] { ran.set_value(std::this_thread::get_id()); }));
    const std::thread::id id = done.get();
    if (i == 0) first = id;
    EXPECT_EQ(id, first);  // the idle thread took the job
    // The future is ready before the worker is back to idle. Without this wait the next Run could
    // find no idle thread and start a second one.
    ASSERT_TRUE(eventually([&] { return workers.IdleCountForTesting() == 1; }));
    EXPECT_EQ(workers.ThreadCountForTesting(), 1u);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (workers.ThreadCountForTesting() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(workers.ThreadCountForTesting(), 0u);
  // A thread ended for idleness is joined by the next Run, which starts anew.
  std::promise<void> again;
  ASSERT_TRUE(workers.Run([&again] { again.set_value(); }));
  again.get_future().get();
}

TEST(SchedulerWorkers, BlockedJobsGetThreadsOfTheirOwn) {
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    Workers workers;
    for (int i = 0; i < 5; ++i) {
      // Each job holds its own copy of the shared future, while the counter is captured by
      // reference and outlives the pool's inner block.
      ASSERT_TRUE(workers.Run([&started, gate] {
        ++started;
        gate.wait();
      }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started < 5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // These checks must not end the test early: the gate has to open before the destructor waits
    // for the jobs.
    EXPECT_EQ(started.load(), 5);
    EXPECT_EQ(workers.ThreadCountForTesting(), 5u);
    release.set_value();
  }  // the destructor waits for the jobs and joins every thread
}

}  // namespace
}  // namespace quarn::stream
