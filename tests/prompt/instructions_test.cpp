#include "prompt/instructions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarn::prompt {
namespace {

TEST(InstructionRuntimeTest, MarkLoadedOnce) {
  Runtime r;
  EXPECT_TRUE(r.MarkLoaded(" /w/AGENTS.md "));
  EXPECT_FALSE(r.MarkLoaded("/w/AGENTS.md"));
  EXPECT_TRUE(r.IsLoaded("/w/AGENTS.md"));
  EXPECT_FALSE(r.MarkLoaded("  "));
  EXPECT_FALSE(MarkLoaded(nullptr, "/w/x"));

  // Exactly one of several concurrent callers marks a path.
  std::atomic<int> winners{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += r.MarkLoaded("/w/rules.md"); });
  }
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace quarn::prompt
