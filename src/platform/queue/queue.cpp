/*
 * Implements the one-shot event, the closed-queue sentinel and the hook that wakes waiters when a
 * context ends. Firing sets the flag under the lock and then wakes the waiters, while callers that
 * come later return from a lock-free read of the flag. Lock and wake-ups live in a shared object
 * that each cancellation callback also holds.
 */
#include "platform/queue/queue.h"

namespace quarn::platform {

const Error& QueueClosed() {
  // Leaked on purpose, like the context sentinels: usable during exit.
  static const Error* const err = new Error("queue: closed");
  return *err;
}

namespace detail {

Context::Registration WakeOnDone(const Context& ctx, const std::shared_ptr<WaitSync>& sync) {
  return ctx.OnDone([sync] {
    // Taking the lock orders the wake-up after the waiter's last check.
    { std::lock_guard lock(sync->mu); }
    sync->readable.notify_all();
    sync->writable.notify_all();
  });
}

}  // namespace detail

Event::Event() : sync_(std::make_shared<detail::WaitSync>()) {}

bool Event::Fire() {
  {
    std::lock_guard lock(sync_->mu);
    if (fired_.load(std::memory_order_relaxed)) return false;
    // Set under the lock, so a waiter between its check and its sleep cannot miss the wake-up that
    // follows.
    fired_.store(true, std::memory_order_release);
  }
  sync_->readable.notify_all();
  return true;
}

Result<void> Event::Wait(const Context& ctx) const {
  if (Fired()) return {};
  Context::Registration wake;
  std::unique_lock lock(sync_->mu);
  // A context that cannot be cancelled counts as registered, so the loop goes straight to
  // sleeping.
  bool registered = !ctx.Cancelable();
  for (;;) {
    if (fired_.load(std::memory_order_relaxed)) return {};
    if (ctx.Done()) return Fail(ctx.Err().value_or(Canceled()));
    if (!registered) {
      lock.unlock();
      wake = detail::WakeOnDone(ctx, sync_);
      lock.lock();
      registered = true;
      continue;
    }
    sync_->readable.wait(lock);
  }
}

void Event::Wait() const {
  if (Fired()) return;
  std::unique_lock lock(sync_->mu);
  sync_->readable.wait(lock, [this] { return fired_.load(std::memory_order_relaxed); });
}

bool Event::WaitFor(Clock::duration timeout) const {
  if (Fired() || timeout <= Clock::duration::zero()) return Fired();
  std::unique_lock lock(sync_->mu);
  auto fired = [this] { return fired_.load(std::memory_order_relaxed); };
  const TimePoint now = Clock::now();
  // now + timeout would pass the largest time point, so wait without a deadline; that wait ends
  // only once fired.
  if (timeout > TimePoint::max() - now) {
    sync_->readable.wait(lock, fired);
    return true;
  }
  return sync_->readable.wait_until(lock, now + timeout, fired);
}

}  // namespace quarn::platform
