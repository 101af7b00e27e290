/*
 * Builds trees of contexts with the With functions, ends them by a cancel function or a deadline,
 * and inspects the result through Done, Err, Cause, Deadline and Value. Err tells which kind of
 * end it was, while Cause carries the caller's own error, and both travel from an ended context
 * down to its descendants. Two testing hooks, a child count and a pending timer count, show that
 * ended or dropped contexts leave no bookkeeping behind. The timer count takes no context, so
 * tests compare it with a value read beforehand instead of zero. Waits for a deadline are bounded
 * by kEventually, so a failure shows up as an assertion, not a hang.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// Generous bound for "eventually": only a broken implementation waits this long.
constexpr auto kEventually = 10s;

const ContextKey<std::string> kUser("user");
// kDepth and kOther share the type int, so a lookup that matched on type alone would find the
// wrong value.
const ContextKey<int> kDepth("depth");
const ContextKey<int> kOther("other");

// Err has to stay the plain cancellation error whatever cause was given; only Cause carries the
// caller's error. The ASSERT lines guard the dereferences below them, but they leave only this
// helper, so the calling test continues after a failure here.
void ExpectCanceledWith(const Context& ctx, const Error& cause) {
  ASSERT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(Canceled()));
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
  ASSERT_TRUE(ctx.Cause().has_value());
  EXPECT_EQ(*ctx.Cause(), cause);
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Cancelable());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Cause().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
  bool ran = false;
  Context::Registration reg = bg.OnDone([&] { ran = true; });
  // Stop is false although the callback never ran: a context that cannot end has nothing to
  // unregister. A false result alone therefore does not prove that the callback was run.
  EXPECT_FALSE(reg.Stop());
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelReachesGrandchildrenWithCause) {
  auto [root, cancelRoot] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(root);
  Context valued = WithValue(child, kDepth, 2);  // plain link between cancelables
  auto [grandchild, cancelGrandchild] = WithTimeout(valued, 1h);
  auto [sibling, cancelSibling] = WithCancel(Context());

  EXPECT_EQ(detail::ChildCountForTesting(root), 1u);
  // The grandchild was derived from the value link, yet it is counted under child, the nearest
  // cancelable ancestor. The value link itself adds nothing to the count.
  EXPECT_EQ(detail::ChildCountForTesting(child), 1u);
  EXPECT_FALSE(grandchild.Done());

  const Error interrupt("interrupt");
  cancelRoot(interrupt);
  for (const Context* ctx : {&root, &child, &valued, &grandchild}) {
    ExpectCanceledWith(*ctx, interrupt);
  }
  EXPECT_FALSE(sibling.Done());
  // Cancelling empties the parent's list at once, even though the child handle is still in scope.
  EXPECT_EQ(detail::ChildCountForTesting(root), 0u);
}

TEST(ContextTest, CancellingChildLeavesParent) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  ExpectCanceledWith(child, Canceled());  // no cause given: Cause() equals Err()
  EXPECT_FALSE(parent.Done());
  // A cancelled child has to unlink itself from a parent that goes on living; otherwise the parent
  // would collect dead entries.
  EXPECT_EQ(detail::ChildCountForTesting(parent), 0u);
}

TEST(ContextTest, CancelTwiceKeepsFirstCauseAndRunsCallbacksOnce) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> runs{0};
  Context::Registration reg = ctx.OnDone([&] { ++runs; });
  const Error first("user-cancel");
  // Copies of a cancel function act on the same context, so the first call through either one
  // settles the cause. The later calls, with another cause or with none, change nothing.
  CancelFunc copy = cancel;
  copy(first);
  cancel(Error("second"));
  cancel();
  ExpectCanceledWith(ctx, first);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(reg.Stop());
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Context());
  const Error cause("shutdown");
  cancel(cause);
  auto [child, cancelChild] = WithCancel(parent);
  ExpectCanceledWith(child, cause);
  // An hour is left on the timeout, but the parent's end takes precedence and brings its cause
  // along. Neither child is entered in the list of a parent that is already done.
  auto [timed, cancelTimed] = WithTimeout(parent, 1h);
  ExpectCanceledWith(timed, cause);
  EXPECT_EQ(detail::ChildCountForTesting(parent), 0u);
}

TEST(ContextTest, DestroyingCancelFuncDoesNotCancel) {
  // Declared outside the block so that the context outlives the result object, whose cancel
  // function is destroyed at the closing brace.
  Context ctx;
  {
    auto result = WithCancel(Context());
    ctx = result.ctx;
  }
  EXPECT_FALSE(ctx.Done());
  // And cancelling a context that is gone is harmless.
  CancelFunc cancel = WithCancel(Context()).cancel;
  cancel();
}

TEST(ContextTest, DeadlineFiresEventually) {
  const size_t timersBefore = detail::PendingTimersForTesting();
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // The wait is on the child, yet ctx is asserted done right afterwards, so a context must be
  // marked done before its end becomes visible through its children.
  EXPECT_TRUE(child.WaitFor(kEventually));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Cause()->Is(DeadlineExceeded()));
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  cancel(Error("late"));  // no effect once done
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  // A fired entry must be gone by the time the end can be seen, and the child, which only
  // inherited the deadline, must not have left an entry of its own.
  EXPECT_EQ(detail::PendingTimersForTesting(), timersBefore);
}

TEST(ContextTest, DeadlineTakesTheEarlierOfParentAndOwn) {
  struct Case {
    const char* name;
    Clock::duration parent;
    Clock::duration child;
    // Tells whose deadline ends the child. If it is the child's own, the parent must still be
    // running afterwards; if it is the parent's, both must be done.
    bool childFiresFirst;
  };
  const Case cases[] = {
      {"child earlier", 1h, 20ms, true},
      {"parent earlier", 20ms, 1h, false},
      {"already past", 1h, -1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reading of the clock serves both deadlines, so the expected value can be compared
    // exactly. With 1h for the parent and 20ms for the child, the child must report now + 20ms;
    // with the two swapped, it reports the parent's now + 20ms.
    const TimePoint now = Clock::now();
    auto [parent, cancelParent] = WithDeadline(Context(), now + c.parent);
    auto [child, cancelChild] = WithDeadline(parent, now + c.child);
    EXPECT_EQ(*child.Deadline(), now + std::min(c.parent, c.child));
    EXPECT_TRUE(child.WaitFor(kEventually));
    EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
    EXPECT_EQ(parent.Done(), !c.childFiresFirst);
  }
}

TEST(ContextTest, DeadlineCauseIsReportedByCause) {
  const Error slow("tool: too slow");
  // A custom cause replaces only what Cause returns. Err still reports the deadline, so callers
  // can tell a timeout from a cancel without knowing the cause.
  auto [ctx, cancel] = WithTimeoutCause(Context(), 20ms, slow);
  ASSERT_TRUE(ctx.WaitFor(kEventually));
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(*ctx.Cause(), slow);

  // Cancelling first reports the cancel's cause, not the deadline's.
  auto [early, cancelEarly] = WithDeadlineCause(Context(), Clock::now() + 1h, slow);
  cancelEarly();
  ExpectCanceledWith(early, Canceled());
}

TEST(ContextTest, ManyDeadlinesAllFire) {
  // The contexts are kept because one that nobody holds is freed together with its timer entry,
  // which would leave nothing to wait on.
  std::vector<Context> contexts;
  std::vector<CancelFunc> cancels;
  // 37 and 50 share no factor, so the timeouts take each value from 0 to 49 ms exactly once, in
  // the order 0, 37, 24, 11, 48 and so on.
  for (int i = 0; i < 50; ++i) {
    // Out of order, so the timer has to keep re-sorting its earliest entry.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds((i * 37) % 50));
    contexts.push_back(ctx);
    cancels.push_back(cancel);
  }
  for (const Context& ctx : contexts) {
    ASSERT_TRUE(ctx.WaitFor(kEventually));
    EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  }
}

TEST(ContextTest, TimerHoldsNoContextAlive) {
  const size_t before = detail::PendingTimersForTesting();
  {
    auto [ctx, cancel] = WithTimeout(Context(), 1h);
    EXPECT_EQ(detail::PendingTimersForTesting(), before + 1);
  }
  EXPECT_EQ(detail::PendingTimersForTesting(), before);  // destroyed: entry gone

  auto [cancelled, cancel] = WithTimeout(Context(), 1h);
  cancel();
  EXPECT_EQ(detail::PendingTimersForTesting(), before);  // cancelled: entry gone

  // Dropping every handle frees the context, callbacks and all, though its
  // deadline is still ahead.
  std::weak_ptr<int> watch;
  // The registration outlives the context on purpose. It must not keep the context or the callback
  // alive, and Stop on it afterwards must simply return false. The callback's captured token is
  // the last strong reference after the block, so watch expires only if the callback was
  // destroyed.
  Context::Registration reg;
  {
    auto token = std::make_shared<int>(1);
    watch = token;
    auto [ctx, c] = WithTimeout(WithValue(Context(), kDepth, 1), 1h);
    reg = ctx.OnDone([token] {});
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(reg.Stop());
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  auto [parent, cancel] = WithTimeout(WithValue(Context(), kUser, std::string("ana")), 1h);
  Context detached = WithoutCancel(parent);
  // Cancellation is cut off above this point, not below it: inner ignores the parent's end but can
  // still be ended by its own cancel function.
  auto [inner, cancelInner] = WithCancel(detached);
  cancel(Error("gone"));

  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Cancelable());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(inner.Done());
  ASSERT_NE(detached.Value(kUser), nullptr);
  EXPECT_EQ(*detached.Value(kUser), "ana");
  EXPECT_EQ(*inner.Value(kUser), "ana");

  cancelInner();
  EXPECT_TRUE(inner.Done());
}

TEST(ContextTest, ValuesShadowAndWalkUp) {
  Context base = WithValue(Context(), kUser, std::string("outer"));
  // The handle is overwritten by a link built on top of the old one, so the old link, and the user
  // value in it, must stay reachable through the new one.
  base = WithValue(base, kDepth, 1);
  auto [cancelable, cancel] = WithCancel(base);
  Context shadowed = WithValue(cancelable, kUser, std::string("inner"));
  Context sibling = WithValue(base, kDepth, 2);

  struct Case {
    const char* name;
    // nullptr selects the default-constructed context declared below the table.
    const Context* ctx;
    const char* user;  // nullptr: no value
    int depth;         // 0: no value
  };
  const Case cases[] = {
      {"background", nullptr, nullptr, 0},
      {"base", &base, "outer", 1},
      {"through a cancelable link", &cancelable, "outer", 1},
      {"shadowed", &shadowed, "inner", 1},
      {"sibling shadows the other key", &sibling, "outer", 2},
  };
  const Context background;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Context& ctx = c.ctx ? *c.ctx : background;
    if (c.user) {
      ASSERT_NE(ctx.Value(kUser), nullptr);
      EXPECT_EQ(*ctx.Value(kUser), c.user);
    } else {
      EXPECT_EQ(ctx.Value(kUser), nullptr);
    }
    if (c.depth) {
      ASSERT_NE(ctx.Value(kDepth), nullptr);
      EXPECT_EQ(*ctx.Value(kDepth), c.depth);
    } else {
      EXPECT_EQ(ctx.Value(kDepth), nullptr);
    }
    EXPECT_EQ(ctx.Value(kOther), nullptr);  // keys are identities, not types
  }
  cancel();
  EXPECT_TRUE(shadowed.Done());  // a value link reports its ancestor's state
  // Ending a context does not clear its values; they stay readable through the link.
  EXPECT_EQ(*shadowed.Value(kUser), "inner");
}

TEST(ContextTest, OnDoneOnDoneContextRunsAtOnceOnCaller) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // A default-constructed id matches no running thread, so the comparison proves both that the
  // callback ran before OnDone returned and that it ran on this thread.
  std::thread::id ranOn;
  Context::Registration reg = ctx.OnDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(reg.Stop());
}

TEST(ContextTest, OnDoneCallbacksMayUseContexts) {
  auto [ctx, cancel] = WithCancel(Context());
  auto [other, cancelOther] = WithCancel(Context());
  bool childDoneAtOnce = false;
  bool nestedRan = false;
  // Destroying a registration unregisters its callback, so they are all held here until the cancel
  // has happened.
  std::vector<Context::Registration> regs;
  regs.push_back(ctx.OnDone([&, c = ctx, cancelOther = cancelOther] {
    // Runs outside the context's lock: deriving, cancelling and registering work.
    childDoneAtOnce = WithCancel(c).ctx.Done();
    cancelOther(Error("cascade"));
    Context::Registration nested = c.OnDone([&] { nestedRan = true; });
    cancelOther();
  }));
  int order = 0, first = 0, second = 0;
  regs.push_back(ctx.OnDone([&] { first = ++order; }));
  regs.push_back(ctx.OnDone([&] { second = ++order; }));

  // The callbacks write plain variables. The join orders those writes before the checks, so no
  // atomics are needed.
  std::thread canceller([cancel = cancel] { cancel(); });
  canceller.join();
  EXPECT_TRUE(childDoneAtOnce);
  EXPECT_TRUE(nestedRan);
  EXPECT_EQ(other.Cause()->message(), "cascade");
  // Both counters start at 0, so the strict comparison also fails if neither callback ran.
  EXPECT_LT(first, second);  // registration order
}

TEST(ContextTest, StopBeforeDoneUnregisters) {
  auto [ctx, cancel] = WithCancel(Context());
  bool ran = false;
  Context::Registration reg = ctx.OnDone([&] { ran = true; });
  Context::Registration moved = std::move(reg);
  EXPECT_FALSE(reg.Stop());  // moved-from handle owns nothing
  EXPECT_TRUE(moved.Stop());
  EXPECT_FALSE(moved.Stop());
  {
    // Leaving the block must unregister the callback just as an explicit Stop does.
    Context::Registration dropped = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, StopRacingCancelRunsCallbackAtMostOnce) {
  // Even rounds race Stop against the cancel, odd rounds race only the destructor. If Stop returns
  // true the callback must never run; if it returns false the callback must have run exactly once
  // by the join. The destructor reports nothing, so odd rounds accept 0 or 1.
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = WithCancel(Context());
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto reg = std::make_unique<Context::Registration>(ctx.OnDone([runs] {
      // Yielding before the count widens the window in which Stop or the destructor meets a
      // callback already under way.
      std::this_thread::yield();
      runs->fetch_add(1);
    }));
    std::atomic<bool> go{false};
    std::thread canceller([&, cancel = cancel] {
      while (!go.load()) {
      }
      cancel();
    });
    go.store(true);
    bool stopped = false;
    if (i % 2 == 0) {
      stopped = reg->Stop();
    }
    reg.reset();  // destroyed while the callback may be running
    canceller.join();
    if (stopped) {
      EXPECT_EQ(runs->load(), 0);
    } else if (i % 2 == 0) {
      EXPECT_EQ(runs->load(), 1);
    } else {
      EXPECT_LE(runs->load(), 1);
    }
  }
}

TEST(ContextTest, WaitIsWokenByCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // This wait has no time limit, so a lost wakeup would hang the test. The sleep in the other
  // thread makes it likely, though not certain, that waiting has begun before the cancel.
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  canceller.join();

  auto [idle, cancelIdle] = WithCancel(Context());
  EXPECT_FALSE(idle.WaitFor(5ms));
  EXPECT_FALSE(idle.WaitFor(-1s));
  EXPECT_FALSE(idle.WaitFor(Clock::duration::min()));
  cancelIdle();
  // The context is done by now, so even the longest timeout has to return at once.
  EXPECT_TRUE(idle.WaitFor(Clock::duration::max()));  // huge timeouts do not overflow
}

TEST(ContextTest, ChildListStaysFlat) {
  auto [parent, cancel] = WithCancel(Context());
  // Each child dies at the end of its iteration, half of them cancelled first and half not. Both
  // ways out must remove the entry from the parent, or the list would grow with every pass.
  for (int i = 0; i < 100000; ++i) {
    auto [child, cancelChild] = WithCancel(parent);
    if (i % 2 == 0) cancelChild();  // the rest are just dropped
  }
  EXPECT_EQ(detail::ChildCountForTesting(parent), 0u);

  // The same through value links and timers.
  const size_t timers = detail::PendingTimersForTesting();
  Context valued = WithValue(parent, kDepth, 7);
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancelChild] = WithTimeout(valued, 1h);
    Context::Registration reg = child.OnDone([] {});
  }
  EXPECT_EQ(detail::ChildCountForTesting(parent), 0u);
  EXPECT_EQ(detail::PendingTimersForTesting(), timers);

  // The counter-check to the zeros above: children that are still held must be counted and must be
  // reached by the cancel.
  std::vector<WithCancelResult> alive;
  for (int i = 0; i < 3; ++i) alive.push_back(WithCancel(parent));
  EXPECT_EQ(detail::ChildCountForTesting(parent), 3u);
  cancel();
  for (const auto& c : alive) EXPECT_TRUE(c.ctx.Done());
}

TEST(ContextTest, ConcurrentDeriveAndCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = WithCancel(Context());
    std::vector<std::thread> workers;
    // Each worker appends only to its own slot and the outer vector is never resized, so no lock
    // is needed. The slots are read after the joins.
    std::vector<std::vector<Context>> kept(4);
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&kept, t, p = parent] {
        for (int i = 0; i < 200; ++i) {
          auto [child, cancelChild] = WithCancel(p);
          auto [grandchild, cancelGrandchild] = WithCancel(child);
          if (i % 3 == 0) cancelChild();
          if (i % 4 == 0) kept[t].push_back(grandchild);  // the rest die mid-cancel
        }
      });
    }
    std::this_thread::yield();
    // The cancel lands at an arbitrary point in the workers' loops. Grandchildren derived before
    // it must be reached through the tree, those derived later must start out done, and the checks
    // cannot tell the two apart.
    cancel(Error("stop"));
    for (auto& w : workers) w.join();
    for (const auto& list : kept) {
      for (const Context& ctx : list) EXPECT_TRUE(ctx.Done());
    }
    EXPECT_EQ(detail::ChildCountForTesting(parent), 0u);
  }
}

TEST(ContextTest, DeepChainCancelsIteratively) {
  auto [root, cancel] = WithCancel(Context());
  std::vector<Context> chain{root};
  // Each context hangs off the one before it, giving 2001 contexts with the root, and the cause
  // set at the root must arrive unchanged at the last one.
  for (int i = 0; i < 2000; ++i) chain.push_back(WithCancel(chain.back()).ctx);
  cancel(Error("deep"));
  EXPECT_EQ(chain.back().Cause()->message(), "deep");
  while (!chain.empty()) chain.pop_back();  // leaf first keeps destruction shallow
}

}  // namespace
}  // namespace quarn::platform
