#pragma once

// Runs a callable when the scope that owns the guard ends, by any path
// (return, early return, exception). The guard cannot be copied or moved, so
// the callable runs exactly once, unless Release() was called first.

#include <type_traits>
#include <utility>

namespace quarn::platform {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }

  // The callable will not run.
  void Release() noexcept { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace quarn::platform
