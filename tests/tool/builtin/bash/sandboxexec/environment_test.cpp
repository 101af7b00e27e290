#include "tool/builtin/bash/sandboxexec/environment.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tool/builtin/bash/sandboxexec/execution.h"

namespace quarn::sandboxexec {
namespace {

TEST(SandboxEnvironmentTest, MapsWinOverTheProcessEvenWhenEmpty) {
  testing::ScopedEnv var("QUARN_SBX_TEST_VAR", "process");
  Options options;
  EXPECT_EQ(Env(options, "QUARN_SBX_TEST_VAR"), "process");
  // A map without the name, even an empty one, leaves it to the process.
  options.Environment = env::Map{};
  EXPECT_EQ(Env(options, "QUARN_SBX_TEST_VAR"), "process");
  options.Environment = env::Map{{"OTHER", "x"}};
  EXPECT_EQ(Env(options, "QUARN_SBX_TEST_VAR"), "process");
  options.Environment = env::Map{{"QUARN_SBX_TEST_VAR", ""}};
  EXPECT_EQ(Env(options, "QUARN_SBX_TEST_VAR"), "");
  EXPECT_FALSE(Truthy(options, "QUARN_SBX_TEST_VAR"));
  options.Environment = env::Map{{"QUARN_SBX_TEST_VAR", "yes"}};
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
