/*
 * Each test feeds literal command lines or rules to a string helper and compares the answer with a
 * literal, covering the steps that peel a command down to the part a permission rule is matched
 * on.
 */
#include "tool/builtin/bash/safety/rule_helpers.h"

#include <gtest/gtest.h>

#include "tool/builtin/bash/safety/permissions_internal.h"

namespace quarn::bash {
namespace {

TEST(RuleHelpersTest, WrappersAndAssignments) {
  EXPECT_EQ(stripSafeWrappers("timeout -k 5 30s nice -n 10 stdbuf -oL nohup make"), "make");
  EXPECT_EQ(stripSafeWrappers("timeout 5"), "timeout 5");
  EXPECT_EQ(stripSafeWrappers("stdbuf ls"), "stdbuf ls");
  // The name decides whether an assignment is dropped here: LANG and NODE_ENV go, FOO on the next
  // line stays and blocks the stripping.
  EXPECT_EQ(stripSafeWrappers("# note\nLANG=C NODE_ENV=test npm test"), "npm test");
  EXPECT_EQ(stripSafeWrappers("FOO=1 npm test"), "FOO=1 npm test");
  // The wanted number is the length of the assignments plus the blanks after them: "FOO=1 ls"
  // gives 5 + 1 = 6, and 0 means no prefix was recognised.
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"FOO=1 ls", 6},       {"A[1]+=x\t\tls", 9}, {"X=\"a b\" ls", 8}, {"X='a' ls", 6},
      {"X=$(id) ls", 0},     {"X=a", 0},           {"X=\"a$b\" ls", 0}, {"X=a\\ b ls", 7},
      {"1X=a ls", 0},        {"X[1 ls", 0},        {"X=a;b ls", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(leadingEnvAssignmentPrefixLength(c.text), c.want) << c.text;
  EXPECT_EQ(stripLeadingEnvVars("A=1 B=\"x y\" cmd", true), "cmd");
}

TEST(RuleHelpersTest, RulesAndGit) {
  EXPECT_EQ(permissionRuleExtractPrefix(" git status:* "), "git status");
  EXPECT_EQ(permissionRuleExtractPrefix(":*"), "");
  EXPECT_EQ(permissionRuleExtractPrefix("git"), "");
  // A single trailing " *" also matches the bare command, but a pattern with two wildcards needs
  // real text after "git log".
  EXPECT_TRUE(wildcardMatch("git log *", "git log"));
  EXPECT_TRUE(wildcardMatch("git log *", "git log --oneline\n-3"));
  EXPECT_FALSE(wildcardMatch("git * *", "git log"));
  EXPECT_TRUE(wildcardMatch("echo \\*", "echo *"));
  EXPECT_FALSE(wildcardMatch("echo \\*", "echo x"));
  EXPECT_TRUE(wildcardMatch("a.b(c)", "a.b(c)"));
  EXPECT_FALSE(wildcardMatch("Make", "make"));
  for (std::string cmd : {"git status", "ls && git push", "FOO=1 timeout 5 git log", "env -u HOME git x",
                          "find . | xargs git add", "nice -n 5 git gc", "git \"unbalanced"}) {
    EXPECT_TRUE(commandHasNormalizedGit(cmd)) << cmd;
  }
  for (std::string cmd : {"ls", "echo git", "gitk", "cat .git/config"}) {
    EXPECT_FALSE(commandHasNormalizedGit(cmd)) << cmd;
  }
}

}  // namespace
}  // namespace quarn::bash
