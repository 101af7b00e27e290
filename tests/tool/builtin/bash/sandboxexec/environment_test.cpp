#include "tool/builtin/bash/sandboxexec/environment.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tool/builtin/bash/sandboxexec/execution.h"

namespace quarn::sandboxexec {
namespace {

TEST(SandboxEnvironmentTest, MapsWinOverTheProcessEvenWhenEmpty) {
  testing::ScopedEnv var("QUARN_SBX_TEST_VAR", "process");
  std::vector<Options> options(2);
  EXPECT_EQ(Env(options, "QUARN_SBX_TEST_VAR"), "process");
  options[0].Environment = env::Map{{"QUARN_SBX_TEST_VAR", "first"}};
  options[1].Environment = env::Map{{"QUARN_SBX_TEST_VAR", ""}};
  EXPECT_EQ(Env(options, "QUARN_SBX_TEST_VAR"), "");
  options[1].Environment = env::Map{{"QUARN_SBX_TEST_VAR", "yes"}};
  EXPECT_TRUE(Truthy(options, "QUARN_SBX_TEST_VAR"));
}

TEST(SandboxEnvironmentTest, ListMapConversions) {
  const std::vector<std::string> list{"A=1", "=x", "B", "A=2"};
  const auto map = EnvironmentMapFromList(list);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (env::Map{{"A", "2"}}));
  EXPECT_EQ(SandboxEnvironmentListFromMap(map), (std::vector<std::string>{"A=2"}));
  EXPECT_FALSE(EnvironmentMapFromList(std::vector<std::string>{}));
}

TEST(ShellExecutionTest, CloseRunsCleanupOnEveryCopy) {
  int runs = 0;
  ShellExecution plan;
  plan.Close();
  plan.Cleanup = [&] { ++runs; };
  const ShellExecution copy = plan;
  plan.Close();
  copy.Close();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quarn::sandboxexec
