#pragma once

// A piece of the executor's state with the one mutex over it. The state is
// reached only through a guard that holds the lock, so a step cannot forget
// the lock or take another piece's; a guard is held for a copy or a change,
// never while a callback, hook or handler runs.

#include <mutex>
#include <utility>

namespace quarn::executor {

template <class State>
class Guarded {
 public:
  // The state with the lock held for the guard's life.
  template <class Value>
  class Guard {
   public:
    Value* operator->() const { return value_; }
    Value& operator*() const { return *value_; }
    // Releases the lock early; the guard is not used after.
    void unlock() { lock_.unlock(); }

   private:
    friend class Guarded;
    Guard(std::mutex& mu, Value& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    Value* value_;
  };

  Guarded() = default;
  explicit Guarded(State state) : state_(std::move(state)) {}

  Guard<State> lock() { return Guard<State>(mu_, state_); }
  Guard<const State> lock() const { return Guard<const State>(mu_, state_); }

 private:
  mutable std::mutex mu_;
  State state_;  // under mu_
};

}  // namespace quarn::executor
