/*
 * Exercises the blocking primitives BoundedQueue, Mailbox, Once and Event, checking their results,
 * their errors and how they wake threads. Blocking tests run the call on a second thread, pause so
 * that it can start waiting, then send, receive, close, cancel or fire and inspect what the call
 * returned. Contexts built by WithCancel and WithTimeout carry cancellation into the waits. Stress
 * tests repeat a race many times or run several producers and consumers at once, and judge only
 * facts that hold for every interleaving.
 */
#include "platform/queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits expected to end much sooner. It turns a lost wake-up into a failed check,
// and a passing run does not sit it out.
constexpr auto kEventually = 10s;

// Lets a waiter reach its wait; correctness never depends on it.
void LetItBlock() { std::this_thread::sleep_for(20ms); }

TEST(BoundedQueueTest, ClosedQueueRejectsSends) {
  // One item in four slots leaves room, so the refusals below come from the close and not from a
  // full queue.
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.Send(Context(), 1).has_value());
  q.Close();
  q.Close();  // idempotent
  EXPECT_TRUE(q.closed());

  Result<void> sent = q.Send(Context(), 2);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(QueueClosed()));
  EXPECT_EQ(sent.error().message(), "queue: closed");
  EXPECT_FALSE(q.TrySend(3));

  // Closed wins over a done context for senders.
  auto [done, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(q.Send(done, 4).error().Is(QueueClosed()));
  // The item sent before the close is still held, and none of the refused values 2, 3 and 4
  // slipped in.
  EXPECT_EQ(q.size(), 1u);
}

TEST(BoundedQueueTest, ReceiveDrainsThenReportsClosed) {
  BoundedQueue<std::string> q(8);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(q.Send(Context(), s).has_value());
  q.Close();
  EXPECT_EQ(q.Receive(Context()).value(), "a");
  EXPECT_EQ(q.TryReceive().value(), "b");
  EXPECT_EQ(q.Receive(Context()).value(), "c");
  // Asking twice shows that the closed error is a lasting state and not a notice handed to one
  // receiver.
  for (int i = 0; i < 2; ++i) {
    Result<std::string> r = q.Receive(Context());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(QueueClosed()));
  }
  EXPECT_FALSE(q.TryReceive().has_value());
}

TEST(BoundedQueueTest, CapacityAndOrderAcrossWrapAround) {
  // Interleaving pushes and pops makes the storage grow while it wraps.
  BoundedQueue<int> q(10);
  // `next` is the value to send next and `expect` the value that must come out next. A refused
  // TrySend leaves `next` alone, so the same value is offered again in the following round.
  int next = 0, expect = 0;
  for (int round = 0; round < 50; ++round) {
    while (q.TrySend(next)) ++next;
    EXPECT_EQ(q.size(), 10u);
    // Takes 3 to 9 items, always fewer than the 10 held, so the queue never runs empty inside the
    // loop and the start of the data shifts by a varying amount. Round 0 removes 0, 1 and 2, and
    // round 1 then refills with 10, 11 and 12.
    for (int i = 0; i < 3 + round % 7; ++i) EXPECT_EQ(q.TryReceive().value(), expect++);
  }
  while (auto v = q.TryReceive()) EXPECT_EQ(*v, expect++);
  // Equal counters after the final drain mean that every accepted value came out, in order.
  EXPECT_EQ(expect, next);

  BoundedQueue<int> zero(0);  // treated as one slot, never as "always full"
  EXPECT_EQ(zero.capacity(), 1u);
  EXPECT_TRUE(zero.TrySend(1));
  EXPECT_FALSE(zero.TrySend(2));
}

TEST(BoundedQueueTest, FailedTrySendKeepsTheValue) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.TrySend(std::make_unique<int>(1)));
  auto value = std::make_unique<int>(2);
  // std::move is only a cast; the pointer is emptied only if the callee moves from it. TrySend
  // therefore has to check for room before it takes the value, or a caller could not retry.
  EXPECT_FALSE(q.TrySend(std::move(value)));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 2);
}

TEST(BoundedQueueTest, DoneContextFailsAtOnce) {
  // With one item in two slots, both a send and a receive could proceed, so only the done context
  // can stop them.
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context());
  cancel(Error("user-cancel"));
  // Even with room and an item, a cancelled caller stops: it gets Err(), not the cause.
  EXPECT_TRUE(q.Send(ctx, 2).error().Is(Canceled()));
  EXPECT_TRUE(q.Receive(ctx).error().Is(Canceled()));
  EXPECT_EQ(q.size(), 1u);
}

enum class Op { kSend, kReceive };
enum class Wake { kCancel, kDeadline, kClose };

// Runs each blocking operation against each way of ending its wait, and expects the error that
// belongs to that way.
TEST(BoundedQueueTest, BlockedCallsWake) {
  struct Case {
    const char* name;
    Op op;
    Wake wake;
    // Taking the address needs Canceled() and its siblings to return references to objects that
    // outlive this table.
    const Error* want;
  };
  const Case cases[] = {
      {"send/cancel", Op::kSend, Wake::kCancel, &Canceled()},
      {"send/deadline", Op::kSend, Wake::kDeadline, &DeadlineExceeded()},
      {"send/close", Op::kSend, Wake::kClose, &QueueClosed()},
      {"receive/cancel", Op::kReceive, Wake::kCancel, &Canceled()},
      {"receive/deadline", Op::kReceive, Wake::kDeadline, &DeadlineExceeded()},
      {"receive/close", Op::kReceive, Wake::kClose, &QueueClosed()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A single slot makes both operations easy to block: a receive waits on the empty queue, a
    // send once the slot is filled.
    BoundedQueue<int> q(1);
    if (c.op == Op::kSend) {
      ASSERT_TRUE(q.TrySend(0));  // full
    }
    // The deadline case needs no further action from this thread. Its 20ms start here, so they may
    // run out before the call waits; the expected error is the same.
    WithCancelResult ctx = c.wake == Wake::kDeadline ? WithTimeout(Context(), 20ms) : WithCancel(Context());

    // Yields nullopt if the call succeeded, so a call that wrongly went through fails the
    // has_value() check below.
    auto result = std::async(std::launch::async, [&]() -> std::optional<Error> {
      if (c.op == Op::kSend) {
        Result<void> r = q.Send(ctx.ctx, 1);
        return r ? std::nullopt : std::optional<Error>(r.error());
      }
      Result<int> r = q.Receive(ctx.ctx);
      return r ? std::nullopt : std::optional<Error>(r.error());
    });
    LetItBlock();
    if (c.wake == Wake::kCancel) ctx.cancel(Error("interrupt"));
    if (c.wake == Wake::kClose) q.Close();
    // A bounded wait reports a stuck call where get() would block without limit.
    // std::launch::async matters too, because a deferred task would never become ready here.
    ASSERT_EQ(result.wait_for(kEventually), std::future_status::ready);
    std::optional<Error> err = result.get();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(*c.want)) << err->message();
  }
}

TEST(BoundedQueueTest, BlockedCallsCompleteWhenServed) {
  BoundedQueue<int> q(1);
  auto receiver = std::async(std::launch::async, [&] { return q.Receive(Context()); });
  LetItBlock();
  ASSERT_TRUE(q.Send(Context(), 7).has_value());
  EXPECT_EQ(receiver.get().value(), 7);

  // The receiver has taken 7, so 8 fills the only slot and the Send of 9 has to wait until 8 is
  // removed.
  ASSERT_TRUE(q.TrySend(8));
  auto [ctx, cancel] = WithCancel(Context());
  auto sender = std::async(std::launch::async, [&, c = ctx] { return q.Send(c, 9); });
  LetItBlock();
  EXPECT_EQ(q.TryReceive().value(), 8);
  // Waiting for the sender first guarantees that 9 is stored; TryReceive does not wait and could
  // otherwise find the queue empty.
  EXPECT_TRUE(sender.get().has_value());
  EXPECT_EQ(q.TryReceive().value(), 9);
}

TEST(BoundedQueueTest, CancelledWaiterPassesItsWakeUpOn) {
  // A receiver leaving on cancellation must not swallow the wake-up for an
  // item another receiver is waiting for.
  for (int i = 0; i < 100; ++i) {
    BoundedQueue<int> q(4);
    auto [leaving, cancel] = WithCancel(Context());
    // The deadline makes a lost wake-up show up as an error from b instead of a hang.
    auto [patient, cancelPatient] = WithTimeout(Context(), kEventually);
    auto a = std::async(std::launch::async, [&, c = leaving] { return q.Receive(c); });
    auto b = std::async(std::launch::async, [&, c = patient] { return q.Receive(c); });
    std::this_thread::yield();
    // Cancelling on its own thread lets it race with the Send below; repeated rounds try different
    // orders of the two.
    std::thread t1([c = cancel] { c(); });
    ASSERT_TRUE(q.Send(Context(), 1).has_value());
    t1.join();
    Result<int> ra = a.get();
    // Either outcome for a is valid. If it was cancelled, item 1 is still queued and must reach b;
    // if it took item 1, b needs another.
    if (ra.has_value()) {
      // a got the item first; give b its own.
      ASSERT_TRUE(q.Send(Context(), 2).has_value());
    }
    Result<int> rb = b.get();
    ASSERT_TRUE(rb.has_value()) << rb.error().message();
  }
}

TEST(BoundedQueueTest, QueueMayDieRightAfterACancelledWait) {
  // The wake-up callback may still be running on the cancelling thread when
  // the waiter returns; freeing the queue then must be safe.
  for (int i = 0; i < 200; ++i) {
    auto q = std::make_unique<BoundedQueue<int>>(1);
    auto [ctx, cancel] = WithCancel(Context());
    // No item is ever sent, so only the cancellation can end the Receive. The waiter then destroys
    // the queue itself, possibly while cancel() is still running on the main thread.
    std::thread waiter([&, c = ctx] {
      EXPECT_FALSE(q->Receive(c).has_value());
      q.reset();
    });
    // Yielding in every other round varies whether the cancel comes before or after the waiter has
    // blocked.
    if (i % 2 == 0) std::this_thread::yield();
    cancel();
    waiter.join();
  }
}

TEST(BoundedQueueTest, ManyProducersAndConsumersKeepEveryItemOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  BoundedQueue<int> q(32);
  // Created at its final size because atomics can be neither copied nor moved. Each item has its
  // own counter, starting at zero.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<bool> outOfOrder{false};

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      // Kept per consumer, since order is only observable among the items one thread receives.
      // Starting at -1 lets sequence number 0 pass.
      std::vector<int> last(kProducers, -1);
      for (;;) {
        Result<int> r = q.Receive(Context());
        if (!r) {
          EXPECT_TRUE(r.error().Is(QueueClosed()));
          return;
        }
        ++seen[*r];
        // Each producer's items arrive in the order it sent them.
        const int producer = *r / kPerProducer, seq = *r % kPerProducer;
        if (seq <= last[producer]) outOfOrder = true;
        last[producer] = seq;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Packs producer and sequence number into one unique value: producer 2 with i = 2345 sends
        // 12345, which the consumer splits back by division and remainder.
        const int item = p * kPerProducer + i;
        // Alternates blocking and polling sends so that both paths compete for the same 32 slots.
        if (i % 2 == 0) {
          ASSERT_TRUE(q.Send(Context(), item).has_value());
        } else {
          while (!q.TrySend(item)) std::this_thread::yield();
        }
      }
    });
  }
  // The order matters: closing before the producers finish would reject their sends, and the
  // consumers leave their loops only once the queue is closed and drained.
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  // A count of 0 would mean a lost item, and 2 one delivered twice.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  EXPECT_FALSE(outOfOrder.load());
}

TEST(MailboxTest, KeepsTheFirstValue) {
  Mailbox<std::string> box;
  EXPECT_FALSE(box.Full());
  EXPECT_TRUE(box.TryPut("first"));
  // A refused put must not overwrite the stored value, which the Take below confirms.
  EXPECT_FALSE(box.TryPut("second"));
  EXPECT_TRUE(box.Full());
  EXPECT_EQ(box.Take(Context()).value(), "first");
  EXPECT_FALSE(box.TryTake().has_value());

  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(box.Take(ctx).error().Is(DeadlineExceeded()));

  EXPECT_TRUE(box.TryPut("last"));
  box.Close();
  EXPECT_FALSE(box.TryPut("late"));
  // Closing keeps a value that is already stored; the closed error appears only after it has been
  // taken.
  EXPECT_EQ(box.Take(Context()).value(), "last");
  EXPECT_TRUE(box.Take(Context()).error().Is(QueueClosed()));
}

TEST(MailboxTest, PutWaitsForTheSlot) {
  Mailbox<int> box;
  ASSERT_TRUE(box.TryPut(1));
  auto putter = std::async(std::launch::async, [&] { return box.Put(Context(), 2); });
  LetItBlock();
  EXPECT_EQ(box.Take(Context()).value(), 1);
  EXPECT_TRUE(putter.get().has_value());
  EXPECT_EQ(box.Take(Context()).value(), 2);
}

TEST(OnceTest, RunsOnceForConcurrentCallers) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<int> sawUnfinished{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      once.Do([&] {
        ++runs;
        // Holds the run open so that other callers arrive while it is in progress. The flag is set
        // last, so a caller released too early would see it unset.
        std::this_thread::sleep_for(5ms);
        finished = true;
      });
      // Do returns only after the function completed, whoever ran it.
      if (!finished.load()) ++sawUnfinished;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(sawUnfinished.load(), 0);
  EXPECT_TRUE(once.Done());
}

TEST(OnceTest, ThrowingFunctionCountsAsRun) {
  Once once;
  EXPECT_FALSE(once.Done());
  // The exception reaches the caller, yet the run still counts, so the later function is skipped
  // rather than treated as a retry.
  EXPECT_THROW(once.Do([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(once.Done());
  bool ran = false;
  once.Do([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(EventTest, FireWakesEveryWaiter) {
  Event event;
  EXPECT_FALSE(event.Fired());
  EXPECT_FALSE(event.WaitFor(5ms));
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i, c = ctx] {
      // Spreads the four waiters over the three ways to wait: 0 and 3 use the context, 1 a timeout
      // and 2 no limit.
      switch (i % 3) {
        case 0: return event.Wait(c).has_value();
        case 1: return event.WaitFor(kEventually);
        default: event.Wait(); return true;
      }
    }));
  }
  LetItBlock();
  // The result tells whether this call did the firing, so only the first returns true.
  EXPECT_TRUE(event.Fire());
  EXPECT_FALSE(event.Fire());
  for (auto& w : waiters) EXPECT_TRUE(w.get());
  EXPECT_TRUE(event.Fired());
  // Adding the largest duration to the current time would overflow, so such a timeout must not be
  // turned naively into a deadline.
  EXPECT_TRUE(event.WaitFor(Clock::duration::max()));

  // Once fired, waits succeed even on a done context.
  cancel();
  EXPECT_TRUE(event.Wait(ctx).has_value());
}

TEST(EventTest, WaitEndsWithTheContext) {
  Event event;
  auto [ctx, cancel] = WithCancel(Context());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return event.Wait(c); });
  LetItBlock();
  cancel(Error("interrupt"));
  Result<void> r = waiter.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Canceled()));

  auto [timed, c2] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(event.Wait(timed).error().Is(DeadlineExceeded()));
  // Waits that end by cancellation or deadline leave the event unfired, so the Fire below is still
  // the first.
  EXPECT_FALSE(event.Fired());
  Signal& alias = event;  // the same type under its other name
  EXPECT_TRUE(alias.Fire());
}

}  // namespace
}  // namespace quarn::platform
