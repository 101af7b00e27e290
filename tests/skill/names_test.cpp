/*
 * These table tests pin down how lists of skill names are cleaned and how a rule is matched
 * against an invoked name. Names are compared trimmed and without regard to case, and the first
 * spelling and the order of the input are kept.
 */
#include "skill/names.h"

#include <gtest/gtest.h>

namespace quarn::skill {
namespace {

TEST(NormalizeNamesTest, TrimsDropsBlanksAndCaseDuplicates) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{" ", "\t\u00a0"}, {}},
      {{" review ", "Review", "deploy", "REVIEW"}, {"review", "deploy"}},
      {{"Ünit", "ünit", "plan"}, {"Ünit", "plan"}},  // Unicode lower case, first spelling kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeNames(c.in), c.want);
  }
}

TEST(RemoveDisabledNamesTest, DropsDisabledTrimmedAnyCase) {
  struct Case {
    std::vector<std::string> names, disabled, want;
  } cases[] = {
      {{"Foo", "bar"}, {}, {"Foo", "bar"}},
      {{}, {"foo"}, {}},
      {{"Foo", " bar ", "Baz"}, {" FOO", "BAR"}, {"Baz"}},
      {{"Foo"}, {"fo"}, {"Foo"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveDisabledNames(c.names, c.disabled), c.want);
  }
}

}  // namespace
}  // namespace quarn::skill

namespace quarn::skill {
namespace {

TEST(SkillRuleTest, InvocationNamesAndRules) {
  EXPECT_EQ(NormalizeInvocationName("  /deploy "), "deploy");
  // One leading slash is removed, not a run of them.
  EXPECT_EQ(NormalizeInvocationName("//x"), "/x");
  EXPECT_TRUE(SkillRuleMatches("/deploy", "deploy"));
  EXPECT_TRUE(SkillRuleMatches("deploy:prod", "deploy:*"));
  // The ":*" ending is a plain prefix test on "deploy"; no colon has to follow in the name, so
  // "deployment" matches as well.
  EXPECT_TRUE(SkillRuleMatches("deployment", "deploy:*"));
  EXPECT_FALSE(SkillRuleMatches("dep", "deploy:*"));
  // A blank rule matches nothing rather than everything.
  EXPECT_FALSE(SkillRuleMatches("deploy", " "));
}

}  // namespace
}  // namespace quarn::skill
