/*
 * Times the bounded queue, blocking between two threads and non-blocking on one, and the making
 * and cancelling of child contexts. The two-thread cases start a helper that loops until a receive
 * fails, so they close the queue it reads before joining it.
 */
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/context/context.h"
#include "platform/queue/queue.h"

namespace quarn::platform {
namespace {

// Ping-pong between two threads: every iteration is one blocking hand-off each
// way, so this measures wake-up latency, not throughput.
template <bool kCancelable>
void BM_QueueRoundTrip(benchmark::State& state) {
  BoundedQueue<int> ping(32), pong(32);
  auto [cancelable, cancel] = WithCancel(Context());
  // Both variants build the cancelable context, but only the true one passes it to the queue, so
  // the two results differ by the cost of waiting on it.
  const Context ctx = kCancelable ? cancelable : Context();
  std::thread echo([&] {
    for (;;) {
      Result<int> v = ping.Receive(ctx);
      if (!v || !pong.Send(ctx, *v)) return;
    }
  });
  int n = 0;
  for (auto _ : state) {
    (void)ping.Send(ctx, n++);
    benchmark::DoNotOptimize(pong.Receive(ctx));
  }
  // This makes the echo thread's Receive fail and ends its loop; without it the join would never
  // return.
  ping.Close();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
// Real time, because a round trip is mostly spent blocked, which CPU time leaves out.
BENCHMARK(BM_QueueRoundTrip<false>)->Name("BM_QueueRoundTrip/background")->UseRealTime();
BENCHMARK(BM_QueueRoundTrip<true>)->Name("BM_QueueRoundTrip/cancelable")->UseRealTime();

// Streaming through a 64-slot queue: producer and consumer rarely block.
void BM_QueueStream(benchmark::State& state) {
  BoundedQueue<int> q(64);
  std::thread consumer([&] {
    while (q.Receive(Context())) {
    }
  });
  int n = 0;
  for (auto _ : state) (void)q.Send(Context(), n++);
  q.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueStream)->UseRealTime();

// With one thread and a receive after each send, the queue holds at most one item, so this is the
// cost without waiting.
void BM_QueueTrySendTryReceive(benchmark::State& state) {
  BoundedQueue<int> q(64);
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(q.TrySend(n++));
    benchmark::DoNotOptimize(q.TryReceive());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueTrySendTryReceive);

void BM_ContextWithCancel(benchmark::State& state) {
  auto [parent, cancel] = WithCancel(Context());
  for (auto _ : state) {
    auto child = WithCancel(parent);
    child.cancel();
    benchmark::DoNotOptimize(child.ctx.Done());
  }
}
BENCHMARK(BM_ContextWithCancel);

}  // namespace
}  // namespace quarn::platform
