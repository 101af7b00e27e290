/*
 * Checks that a guard runs its callable exactly once when a scope ends by falling through, by an
 * early return or by an exception, and not at all once it has been released.
 */
#include "platform/scope/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace quarn::platform {
namespace {

TEST(ScopeExit, RunsOnceOnEveryWayOut) {
  std::vector<int> ran;
  auto leave = [&](int how) {
    ScopeExit guard([&] { ran.push_back(how); });
    if (how == 1) return;
    if (how == 2) throw std::runtime_error("out");
  };
  leave(0);
  leave(1);
  EXPECT_THROW(leave(2), std::runtime_error);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(ScopeExit, ReleasedGuardDoesNotRun) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
    guard.Release();
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace quarn::platform
