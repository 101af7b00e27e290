#include "platform/task/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/queue/queue.h"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// Waits for |cond| with a generous deadline instead of a fixed sleep.
template <class Cond>
bool eventually(Cond cond) {
  const auto deadline = Clock::now() + 10s;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(TaskPoolTest, HoldsAtMostItsBoundAndRefusesBeyondIt) {
  TaskPool pool(TaskPool::Options{.maxWorkers = 3, .maxQueued = 2});
  Event gate;
  std::atomic<int> started{0}, finished{0};
  auto task = [&](const Context&) {
    ++started;
    gate.Wait();
    ++finished;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TrySubmit(task).has_value()) << i;
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_EQ(pool.Workers(), 3u) << "never more threads than the bound";
  EXPECT_EQ(pool.Pending(), 5u);

  auto refused = pool.TrySubmit(task);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(TaskPoolFull()));
  EXPECT_EQ(refused.error().message(), "task: pool is full");

  // A waiting submission gives up with its context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread giveUp([c = cancel] { c(); });
  auto waited = pool.Submit(ctx, task);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(Canceled()));

  // ... and gets in once a task makes room.
  std::jthread submitter([&] { EXPECT_TRUE(pool.Submit(Context::Background(), task).has_value()); });
  gate.Fire();
  submitter.join();
  pool.Wait();
  EXPECT_EQ(finished, 6);
  EXPECT_EQ(pool.Pending(), 0u);
  EXPECT_LE(pool.Workers(), 3u);
}

TEST(TaskPoolTest, StopCancelsRunningTasksAndRunsQueuedOnesCancelled) {
  std::atomic<int> sawCancel{0};
  {
    TaskPool pool(TaskPool::Options{.maxWorkers = 2, .maxQueued = 4});
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&](const Context& ctx) {
                        ctx.Wait();
                        if (ctx.Err() && ctx.Err()->Is(Canceled())) ++sawCancel;
                      })
                      .has_value());
    }
    pool.Stop();
    EXPECT_EQ(sawCancel, 6) << "every task returned before Stop did";
    EXPECT_EQ(pool.Pending(), 0u);
    // The idle workers leave on their own, without Stop waiting for each.
    ASSERT_TRUE(eventually([&] { return pool.Workers() == 0; }));
    auto late = pool.TrySubmit([](const Context&) {});
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message(), "task: pool is stopped");
  }
  // The destructor of a pool with running tasks waits for them too.
  std::atomic<bool> done{false};
  {
    TaskPool pool(1);
    ASSERT_TRUE(pool.TrySubmit([&](const Context& ctx) {
                      ctx.Wait();
                      done = true;
                    })
                    .has_value());
  }
  EXPECT_TRUE(done);
}

TEST(TaskPoolTest, IdleWorkersLeaveAndComeBack) {
  TaskPool pool(TaskPool::Options{.maxWorkers = 4, .idleTimeout = 1ms});
  std::atomic<int> ran{0};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.TrySubmit([&](const Context&) { ++ran; }).has_value());
    pool.Wait();
    ASSERT_TRUE(eventually([&] { return pool.Workers() == 0; })) << "an idle pool holds no thread";
  }
  EXPECT_EQ(ran, 12);
}

// A task a running task submits is waited for too, on a worker that is not
// the busy one.
TEST(TaskPoolTest, WaitCoversTasksSubmittedMeanwhile) {
  TaskPool pool(TaskPool::Options{.maxWorkers = SIZE_MAX});
  Event waiting, childRan;
  std::atomic<bool> childDone{false};
  ASSERT_TRUE(pool.TrySubmit([&](const Context&) {
                    waiting.Wait();
                    EXPECT_TRUE(pool.TrySubmit([&](const Context&) {
                                      childRan.Fire();
                                      std::this_thread::sleep_for(10ms);
                                      childDone = true;
                                    })
                                    .has_value());
                    // The child runs on a worker of its own while its parent still runs.
                    childRan.Wait();
                  })
                  .has_value());
  std::jthread release([&] { waiting.Fire(); });
  pool.Wait();
  EXPECT_TRUE(childDone);
}

// A task that waits for its own pool is not waited for; with every worker
// busy it runs the queued tasks itself. A task that ends its own pool does
// not wait for itself, and its thread outlives the pool harmlessly.
TEST(TaskPoolTest, ATaskMayWaitForAndEndItsOwnPool) {
  auto pool = std::make_unique<TaskPool>(TaskPool::Options{.maxWorkers = 2, .maxQueued = 4});
  Event blockerStarted, queuedDone, submitted;
  // Fired last on the task's thread, which nobody joins: the task keeps it.
  auto ended = std::make_shared<Event>();
  std::atomic<int> queuedRan{0}, ranBeforeWait{-1};
  std::atomic<bool> lastCancelled{false};
  ASSERT_TRUE(pool->TrySubmit([&](const Context&) {
                    blockerStarted.Fire();
                    queuedDone.Wait();
                  })
                  .has_value());
  blockerStarted.Wait();
  ASSERT_TRUE(pool->TrySubmit([&, ended](const Context&) {
                    submitted.Wait();
                    // Both workers are busy: these two can only run here.
                    for (int i = 0; i < 2; ++i) {
                      auto queued = pool->TrySubmit([&](const Context&) {
                        if (++queuedRan == 2) queuedDone.Fire();
                      });
                      EXPECT_TRUE(queued.has_value()) << queued.error().message();
                    }
                    pool->Wait();
                    ranBeforeWait = queuedRan.load();
                    auto last = pool->TrySubmit([&](const Context& ctx) {
                      ctx.Wait();
                      lastCancelled = ctx.Err().has_value();
                    });
                    EXPECT_TRUE(last.has_value());
                    pool.reset();
                    EXPECT_TRUE(lastCancelled) << "the other task returned before the pool was gone";
                    ended->Fire();
                  })
                  .has_value());
  submitted.Fire();
  ASSERT_TRUE(ended->WaitFor(10s));
  EXPECT_EQ(ranBeforeWait, 2);
}

// Submitters and workers race on purpose; the sanitizers check the locking.
TEST(TaskPoolTest, ConcurrentSubmittersLoseNoTask) {
  TaskPool pool(TaskPool::Options{.maxWorkers = 4, .maxQueued = 8, .idleTimeout = 100us});
  std::atomic<int> ran{0}, accepted{0}, refused{0};
  {
    std::vector<std::jthread> submitters;
    for (int s = 0; s < 4; ++s) {
      submitters.emplace_back([&, s] {
        for (int i = 0; i < 500; ++i) {
          auto task = [&](const Context&) { ++ran; };
          Result<void> r = (i + s) % 2 == 0 ? pool.TrySubmit(task) : pool.Submit(Context::Background(), task);
          if (r) {
            ++accepted;
          } else {
            EXPECT_TRUE(r.error().Is(TaskPoolFull())) << r.error().message();
            ++refused;
          }
        }
      });
    }
  }
  pool.Wait();
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(accepted + refused, 2000);
}

}  // namespace
}  // namespace quarn::platform
