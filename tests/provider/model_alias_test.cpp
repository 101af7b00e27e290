/*
 * Checks how short model aliases become full model names. A per-call environment map is asked
 * first, then the process environment, then the built-in names. Each test first unsets the four
 * process variables, so settings on the host can't change the results.
 */
#include "provider/model_alias.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarn::provider {
namespace {

using testing::ScopedEnv;

// Must be a named local: a temporary would be destroyed before the calls under test run.
struct CleanAliasEnv {
  ScopedEnv small{"QUARN_DEFAULT_SMALL_MODEL", std::nullopt};
  ScopedEnv medium{"QUARN_DEFAULT_MEDIUM_MODEL", std::nullopt};
  ScopedEnv model{"QUARN_DEFAULT_MODEL", std::nullopt};
  ScopedEnv large{"QUARN_DEFAULT_LARGE_MODEL", std::nullopt};
};

TEST(ModelAliasTest, ResolvesWithBuiltinDefaults) {
  CleanAliasEnv clean;
  struct Case {
    std::string input, want;
  };
  const std::vector<Case> cases = {
      {" Large[1m] ", "zadivo-grando-4-6[1m]"},
      {"large", "zadivo-grando-4-6"},
      {"SMALL", "zadivo-brevo-4-5-20251001"},
      {"\tmedium\n", "zadivo-mezzo-4-6"},
      {"medium [1m]", "zadivo-mezzo-4-6[1m]"},
      {"grando", "grando"},
      {" mezzo[1m] ", "mezzo[1m]"},
      {" Zadivo-Custom ", "Zadivo-Custom"},
      {"large[1M]", "large[1M]"},  // the suffix is exact
      {"   ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveModelAlias(c.input, {}), c.want) << c.input;
  }
}

TEST(ModelAliasTest, EnvironmentOverridesMapFirst) {
  CleanAliasEnv clean;
  EXPECT_EQ(ResolveModelAlias("large", {{"QUARN_DEFAULT_LARGE_MODEL", " custom-large[1m] "}}),
            "custom-large[1m]");
  // The alias asks for [1m] and the override already ends in it, so the suffix appears once, not
  // twice.
  EXPECT_EQ(ResolveModelAlias("large[1m]", {{"QUARN_DEFAULT_LARGE_MODEL", "custom-large[1m]"}}),
            "custom-large[1m]");
  // QUARN_DEFAULT_MODEL serves medium only while the medium variable is unset; the next check has
  // both set.
  EXPECT_EQ(ResolveModelAlias("Medium", {{"QUARN_DEFAULT_MODEL", "plain-default"}}), "plain-default");
  EXPECT_EQ(DefaultMediumModel({{"QUARN_DEFAULT_MEDIUM_MODEL", "m"}, {"QUARN_DEFAULT_MODEL", "d"}}), "m");

  ScopedEnv processSmall("QUARN_DEFAULT_SMALL_MODEL", "from-process");
  EXPECT_EQ(DefaultSmallModel({}), "from-process");
  // A blank map entry counts as unset and falls through to the process value.
  EXPECT_EQ(DefaultSmallModel({{"QUARN_DEFAULT_SMALL_MODEL", "  "}}), "from-process");
  EXPECT_EQ(DefaultSmallModel({{"QUARN_DEFAULT_SMALL_MODEL", "from-map"}}), "from-map");
  EXPECT_EQ(DefaultLargeModel({}), "zadivo-grando-4-6");
}

}  // namespace
}  // namespace quarn::provider
