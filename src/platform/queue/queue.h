#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace quarn::platform {

// Sentinel error of a closed queue; test with err.Is(QueueClosed()).
const Error& QueueClosed();  // "queue: closed"

namespace detail {

// The lock and wake-ups of a queue or event. Shared with cancellation
// callbacks, which may still be running on the cancelling thread after the
// waiter has returned and the owner is gone.
struct WaitSync {
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
};

// Wakes every waiter of |sync| once |ctx| is done. Call without sync->mu held:
// on a done context the wake-up runs at once on this thread.
Context::Registration WakeOnDone(const Context& ctx, const std::shared_ptr<WaitSync>& sync);

// Waits on |cv| under |lock| until |ready|; false when |ctx| is done first.
// A done context wins over a ready condition, so cancelled callers stop at once.
template <class Ready>
bool WaitReady(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               const std::shared_ptr<WaitSync>& sync, const Context& ctx,
               Context::Registration& wake, Ready ready) {
  bool registered = !ctx.Cancelable();
  for (;;) {
    if (ctx.Done()) return false;
    if (ready()) return true;
    if (!registered) {
      // Registered lazily: the uncontended path costs no allocation. The
      // conditions are checked again under the lock, so no wake-up is lost.
      lock.unlock();
      wake = WakeOnDone(ctx, sync);
      lock.lock();
      registered = true;
      continue;
    }
    cv.wait(lock);
  }
}

// FIFO storage that grows on demand up to the queue's capacity.
template <class T>
class Ring {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  template <class U>
  void Push(U&& value, std::size_t limit) {
    if (count_ == slots_.size()) Grow(limit);
    std::size_t tail = head_ + count_;
    if (tail >= slots_.size()) tail -= slots_.size();
    slots_[tail].emplace(std::forward<U>(value));
    ++count_;
  }

  T Pop() {
    T value = std::move(*slots_[head_]);
    slots_[head_].reset();
    if (++head_ == slots_.size()) head_ = 0;
    --count_;
    return value;
  }

 private:
  void Grow(std::size_t limit) {
    std::size_t next = slots_.empty() ? 4 : slots_.size() * 2;
    if (next > limit) next = limit;
    std::vector<std::optional<T>> grown(next);
    for (std::size_t i = 0; i < count_; ++i) {
      std::size_t at = head_ + i;
      if (at >= slots_.size()) at -= slots_.size();
      grown[i].emplace(std::move(*slots_[at]));
    }
    slots_ = std::move(grown);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace detail

// A FIFO of at most |capacity| items shared by any number of producers and
// consumers (a buffered channel). Close() ends sending: Send then always
// fails with QueueClosed(), and receivers drain what is left before getting
// QueueClosed(). Otherwise a done context fails Send/Receive with its Err(),
// even when the queue could serve the call. Capacity 0 is taken as 1.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity)
      : core_(std::make_shared<Core>()), capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while full. Fails with QueueClosed() once closed, or the context's error.
  Result<void> Send(const Context& ctx, T value) {
    Context::Registration wake;  // declared first: released after the lock
    std::unique_lock lock(core_->mu);
    if (core_->closed) return Fail(QueueClosed());
    const bool ok = detail::WaitReady(lock, core_->writable, core_, ctx, wake, [this] {
      return core_->closed || core_->items.size() < capacity_;
    });
    if (!ok) {
      // We may have swallowed a wake-up meant for a sender; pass it on.
      if (!core_->closed && core_->items.size() < capacity_) core_->writable.notify_one();
      return Fail(ctx.Err().value_or(Canceled()));
    }
    if (core_->closed) return Fail(QueueClosed());
    core_->items.Push(std::move(value), capacity_);
    lock.unlock();
    core_->readable.notify_one();
    return {};
  }

  // Adds |value| when there is room and the queue is open; |value| is left
  // untouched otherwise.
  bool TrySend(T&& value) { return TryPush(std::move(value)); }
  bool TrySend(const T& value) { return TryPush(value); }

  // Waits while empty. After Close() hands out the remaining items, then
  // fails with QueueClosed(); fails with the context's error when it is done.
  Result<T> Receive(const Context& ctx) {
    Context::Registration wake;
    std::unique_lock lock(core_->mu);
    const bool ok = detail::WaitReady(lock, core_->readable, core_, ctx, wake, [this] {
      return core_->closed || !core_->items.empty();
    });
    if (!ok) {
      if (!core_->items.empty()) core_->readable.notify_one();
      return Fail(ctx.Err().value_or(Canceled()));
    }
    if (core_->items.empty()) return Fail(QueueClosed());
    T value = core_->items.Pop();
    lock.unlock();
    core_->writable.notify_one();
    return value;
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(core_->mu);
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> value(core_->items.Pop());
    lock.unlock();
    core_->writable.notify_one();
    return value;
  }

  // Idempotent; wakes every waiter.
  void Close() {
    {
      std::lock_guard lock(core_->mu);
      if (core_->closed) return;
      core_->closed = true;
    }
    core_->readable.notify_all();
    core_->writable.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mu);
    return core_->items.size();
  }
  bool closed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Core : detail::WaitSync {
    detail::Ring<T> items;
    bool closed = false;
  };

  template <class U>
  bool TryPush(U&& value) {
    {
      std::lock_guard lock(core_->mu);
      if (core_->closed || core_->items.size() >= capacity_) return false;
      core_->items.Push(std::forward<U>(value), capacity_);
    }
    core_->readable.notify_one();
    return true;
  }

  std::shared_ptr<Core> core_;
  const std::size_t capacity_;
};

// A one-slot queue: a hand-off of a single value at a time.
template <class T>
class Mailbox {
 public:
  Mailbox() : slot_(1) {}

  // Keeps the value already waiting: false (and |value| untouched) when full or closed.
  bool TryPut(T&& value) { return slot_.TrySend(std::move(value)); }
  bool TryPut(const T& value) { return slot_.TrySend(value); }
  // Waits until the slot is free.
  Result<void> Put(const Context& ctx, T value) { return slot_.Send(ctx, std::move(value)); }
  // Waits for a value; QueueClosed() once closed and empty.
  Result<T> Take(const Context& ctx) { return slot_.Receive(ctx); }
  std::optional<T> TryTake() { return slot_.TryReceive(); }
  void Close() { slot_.Close(); }
  bool closed() const { return slot_.closed(); }
  bool Full() const { return slot_.size() != 0; }

 private:
  BoundedQueue<T> slot_;
};

// Runs a function once; concurrent callers wait until it has finished. A
// function that throws still counts as run.
class Once {
 public:
  template <class Fn>
  void Do(Fn&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct Mark {
      std::atomic<bool>& done;
      ~Mark() { done.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<Fn>(fn)();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// A one-way done signal many threads can wait on.
class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // True for the call that fired it; later calls do nothing.
  bool Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Succeeds once fired (even when |ctx| is done by then); otherwise fails
  // with the context's error when it is done first.
  Result<void> Wait(const Context& ctx) const;
  void Wait() const;
  // Returns Fired() after at most |timeout|.
  bool WaitFor(Clock::duration timeout) const;

 private:
  std::shared_ptr<detail::WaitSync> sync_;
  std::atomic<bool> fired_{false};
};

using Signal = Event;

}  // namespace quarn::platform
