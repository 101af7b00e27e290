#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace quarn::platform {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Sentinel errors; test with err.Is(Canceled()).
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// A typed key for values attached to a context. Identity is the key object's address.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

namespace detail {
struct ContextState;
}

// A handle to a cancellation context: cheap to copy, safe to share between
// threads. Cancellation flows from parent to children, never back.
class Context {
 public:
  // The root: never cancelled, no deadline, no values. Also the default.
  Context();
  static Context Background();

  bool Done() const;
  // False when the context can never be done (Background, WithoutCancel and
  // contexts derived only from those); callers may skip registering waits.
  bool Cancelable() const;
  // nullopt while not done; Canceled() or DeadlineExceeded() afterwards.
  std::optional<Error> Err() const;
  // The cause given to the cancel function ("interrupt", "user-cancel"...);
  // equals Err() when none was given; nullopt while not done.
  std::optional<Error> Cause() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until done or until |timeout| passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Runs |fn| once when the context is done (at once, on this thread, if it
  // already is). The returned handle unregisters on destruction or Stop(), so
  // waits on other events can include cancellation without polling.
  // |fn| runs on the cancelling thread (the timer thread for deadlines),
  // outside any context lock, so it may create or cancel contexts; keep it
  // short and non-throwing. Stop() only unregisters: it does not wait for a
  // callback that is already running on another thread, so whatever |fn|
  // touches must outlive that run (capture shared ownership).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // Returns true when it unregistered before |fn| ran; false when |fn| has
    // run or is running, or the context is gone (so |fn| never will run).
    bool Stop();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(findValue(&key));
  }

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> state);
  const void* findValue(const void* key) const;
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context (and all children) once; later calls do nothing.
// Copies cancel the same context. Destroying it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend struct ContextFactory;
  std::weak_ptr<detail::ContextState> state_;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

WithCancelResult WithCancel(const Context& parent);
WithCancelResult WithDeadline(const Context& parent, TimePoint deadline);
WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);
// As above, but when the deadline passes Cause() reports |cause| (Err() stays
// DeadlineExceeded()).
WithCancelResult WithDeadlineCause(const Context& parent, TimePoint deadline, Error cause);
WithCancelResult WithTimeoutCause(const Context& parent, Clock::duration timeout, Error cause);
// Keeps the values of |parent| but is never cancelled by it and has no deadline.
Context WithoutCancel(const Context& parent);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

namespace detail {
// Test hooks: live children registered with the nearest cancelable context of
// |ctx|, and deadlines waiting in the shared timer.
std::size_t ChildCountForTesting(const Context& ctx);
std::size_t PendingTimersForTesting();
}  // namespace detail

}  // namespace quarn::platform
