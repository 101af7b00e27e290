/*
 * Checks the translation of globs into regular expressions in two ways: first the exact text
 * produced under different options, then the behaviour of that text once Regex has compiled it.
 */
#include "platform/regex/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/regex/regex.h"

namespace quarn::platform {
namespace {

TEST(GlobToRegexTest, FormsAndOptions) {
  const GlobOptions plain;
  const GlobOptions braces{.Braces = true};
  const GlobOptions literalBang{.BangNegatesClass = false};
  struct Case {
    const char* glob;
    GlobOptions options;
    const char* regex;
  };
  const std::vector<Case> cases = {
      {"**/a", plain, "(?:.*/)?a"},
      {"a/**", plain, "a/.*"},
      {"*.t?", plain, "[^/]*\\.t[^/]"},
      {"[!x]y", plain, "[^x]y"},
      {"[!x]y", literalBang, "[!x]y"},
      {"[^x]", literalBang, "[^x]"},
      {"[ab", plain, "\\[ab"},
      {"a+(b)|c$", plain, "a\\+\\(b\\)\\|c\\$"},
      {"é.md", plain, "é\\.md"},
      {"{a,b*}", plain, "\\{a,b[^/]*\\}"},
      {"{a,b*}.c", braces, "(?:a|b[^/]*)\\.c"},
      {"{a,}", braces, "(?:a|)"},
      {"{a", braces, "\\{a"},
      {"", plain, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobToRegex(c.glob, c.options), c.regex) << c.glob;
}

TEST(GlobToRegexTest, MatchesAsWritten) {
  struct Case {
    const char* glob;
    const char* path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"**/x.txt", "x.txt", true},    {"**/x.txt", "a/b/x.txt", true}, {"*.txt", "a/b.txt", false},
      {"a/**", "a/b/c", true},        {"a?c", "a/c", false},           {"a?c", "aéc", true},
      {"[!b]c", "bc", false},         {"[!b]c", "xc", true},           {"a.c", "abc", false},
      {"{x,y}/z", "{x,y}/z", true},
  };
  for (const auto& c : cases) {
    // The translation adds no anchors and Match searches anywhere, so without `^` and `$` the glob
    // `*.txt` would accept `a/b.txt` through its tail `b.txt`.
    auto re = Regex::Compile("^" + GlobToRegex(c.glob) + "$");
    ASSERT_TRUE(re) << c.glob;
    EXPECT_EQ(re->Match(c.path), c.want) << c.glob << " ~ " << c.path;
  }
}

}  // namespace
}  // namespace quarn::platform
