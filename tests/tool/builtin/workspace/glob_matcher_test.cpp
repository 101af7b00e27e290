/*
 * Pins the glob dialect, the ignore-list rules and the exclusion patterns produced for ripgrep.
 * Single patterns go through CompileGlobMatcher, whose result is either a matcher or an error.
 * Ignore lists are compiled together and in order by CompileGlobIgnoreMatchers, and
 * GlobMatchIgnored then judges one file from several spellings of its path.
 */
#include "tool/builtin/workspace/glob_matcher.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarn::workspace {
namespace {

bool ignored(std::vector<std::string> patterns, std::string path) {
  // The absolute form is rooted at /w, so build/x is seen as /w/build/x by a rule anchored at the
  // filesystem root.
  return GlobMatchIgnored("/w/" + path, path, path, CompileGlobIgnoreMatchers(patterns));
}

TEST(GlobMatcherTest, Grammar) {
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"src/**/*.txt", "src/a.txt", true},  {"src/**/*.txt", "src/x/y/a.txt", true},
      {"*.txt", "src/a.txt", false},        {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},        {"a{b", "a{b", true},
      {"[!a]x", "bx", true},                {"[!a]x", "ax", false},
      {"file.txt", "fileXtxt", false},      {"café/*", "café/x", true},
      {"a?c", "abc", true},                 {"a?c", "a/c", false},
      {"a[b", "a[b", true},                 {"x\\y", "x\\y", true},
      {"(a|b)+", "(a|b)+", true},           {"**", "a/b/c", true},
  };
  for (const auto& c : cases) {
    auto m = CompileGlobMatcher(c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(m->Match(c.text), c.want) << c.pattern << " ~ " << c.text;
  }
  EXPECT_EQ(GlobPatternToRegex("**/a*"), "(?:.*/)?a[^/]*");
  auto empty = CompileGlobMatcher("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty pattern");
  EXPECT_FALSE(CompileGlobMatcher("[]"));
}

TEST(GlobMatcherTest, IgnoreRules) {
  // The last matching rule wins: "!keep.log" rescues the file only when it follows "*.log", and
  // swapping the two ignores it again.
  EXPECT_FALSE(ignored({"*.log", "!keep.log"}, "app/keep.log"));
  EXPECT_TRUE(ignored({"*.log", "!keep.log"}, "app/x.log"));
  EXPECT_TRUE(ignored({"!keep.log", "*.log"}, "app/keep.log"));
  EXPECT_TRUE(CompileGlobIgnoreMatchers({"# c", "!", "  ", "[]"}).empty());
  EXPECT_TRUE(ignored({"build/"}, "build/a/b.txt"));
  EXPECT_FALSE(ignored({"build/"}, "build"));
  EXPECT_FALSE(ignored({"/build/x"}, "build/x"));  // absolute: only the absolute path counts
  EXPECT_FALSE(ignored({}, "a"));

  auto abs = CompileGlobIgnoreMatchers({"//etc/hosts"});
  ASSERT_EQ(abs.size(), 1u);
  EXPECT_TRUE(abs[0].Absolute);
  // The absolute path is cleaned before matching, so /etc/../etc/hosts counts as /etc/hosts.
  EXPECT_TRUE(GlobMatchIgnored("/etc/../etc/hosts", "hosts", "hosts", abs));
  EXPECT_FALSE(GlobMatchIgnored("/x/etc/hosts", "etc/hosts", "etc/hosts", abs));

  testing::ScopedEnv home("HOME", "/home/u");
  auto tilde = CompileGlobIgnoreMatchers({"~/notes/**"});
  ASSERT_EQ(tilde.size(), 1u);
  EXPECT_TRUE(GlobMatchIgnored("/home/u/notes/a", "x", "x", tilde));
}

}  // namespace
}  // namespace quarn::workspace

namespace quarn::workspace {
namespace {

TEST(GlobMatcherTest, RipgrepExclusions) {
  EXPECT_EQ(RipgrepIgnorePatterns({"  secret/ ", "!/etc/passwd", "", "*.key", "!!x"}),
            (std::vector<std::string>{"!**/secret/", "!/etc/passwd", "!**/*.key", "!**/!x"}));
  EXPECT_TRUE(RipgrepIgnorePatterns({}).empty());
}

}  // namespace
}  // namespace quarn::workspace
