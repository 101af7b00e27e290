/*
 * Covers the text form of permission rules, a tool name with optional content in parentheses, as
 * in Bash(git status). ParseToolSpec splits such a text, RuleValueToString writes it with escapes,
 * and NormalizeRuleString brings different spellings to one form. The matching functions build on
 * this to decide whether a rule or a list of rules concerns a given tool.
 */
#include "permission/internal.h"
#include "permission/rules.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace quarn::permission {
namespace {

// The split is made at the first unescaped "(" and needs an unescaped ")" as the very last
// character. If that fails, the whole text is taken as the tool name. The name is trimmed but the
// content is not, and "()" and "(*)" both mean no content.
TEST(RuleTextTest, ParseToolSpec) {
  struct Case {
    std::string text, tool, content;
  };
  // C++ doubles the backslashes. "Bash(ls\\)" has one before the parenthesis, which escapes it,
  // while the C:\\\\dir row has two, which are an escaped backslash and leave the parenthesis to
  // close the rule.
  const Case cases[] = {
      {"Bash", "Bash", ""},
      {"  Bash(git status)  ", "Bash", "git status"},
      {"Bash()", "Bash", ""},
      {"Bash(*)", "Bash", ""},
      {"Bash(**)", "Bash", "**"},
      {"Bash(   )", "Bash", "   "},
      {"Bash (ls)", "Bash", "ls"},
      {"   ", "", ""},
      {"", "", ""},
      {"(ls)", "(ls)", ""},
      {"Bash(ls) now", "Bash(ls) now", ""},
      {"Bash\\(ls)", "Bash\\(ls)", ""},
      {"Bash(ls\\)", "Bash(ls\\)", ""},
      {"Bash(ls", "Bash(ls", ""},
      {"Bash(echo \\(hi\\))", "Bash", "echo (hi)"},
      {"Bash(a(b)c)", "Bash", "a(b)c"},
      {"Bash(C:\\\\dir\\\\)", "Bash", "C:\\dir\\"},
      {"Read(/tmp/é(1)/**)", "Read", "/tmp/é(1)/**"},
      {"mcp__srv__tool", "mcp__srv__tool", ""},
  };
  for (const Case& c : cases) {
    auto [tool, content] = ParseToolSpec(c.text);
    EXPECT_EQ(tool, c.tool) << c.text;
    EXPECT_EQ(content, c.content) << c.text;
  }
}

TEST(RuleTextTest, NormalFormRoundTrips) {
  struct Case {
    std::string tool, content, text;
  };
  // Backslashes are doubled and parentheses get one of their own, so a backslash followed by "("
  // is written as three backslashes and "(". A missing tool name gives an empty text even if there
  // is content.
  const Case cases[] = {
      {"Bash", "", "Bash"},
      {"  Bash ", "", "Bash"},
      {"", "ls", ""},
      {"Bash", "echo (hi)", "Bash(echo \\(hi\\))"},
      {"Bash", "trailing\\", "Bash(trailing\\\\)"},
      {"Bash", "\\(", "Bash(\\\\\\()"},
      {"Bash", "  ", "Bash(  )"},
      {"Edit", "/a/**", "Edit(/a/**)"},
  };
  for (const Case& c : cases) {
    std::string text = RuleValueToString(c.tool, c.content);
    EXPECT_EQ(text, c.text) << c.content;
    // Nothing is left to parse, as the content was given up along with the name.
    if (text.empty()) continue;
    auto [tool, content] = ParseToolSpec(text);
    EXPECT_EQ(tool, platform::TrimSpace(c.tool)) << text;
    EXPECT_EQ(content, c.content) << text;
  }
  EXPECT_EQ(unescapeRuleContent(escapeRuleContent("a\\(b)\\\\c")), "a\\(b)\\\\c");
}

// Rules that mean the same get the same text, so they can be compared as strings. Text that
// doesn't parse as a rule with content, such as "Bash(x) y", is kept as a name.
TEST(RuleTextTest, NormalizeRuleString) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"Bash", "Bash"},
      {"Bash()", "Bash"},
      {"Bash(*)", "Bash"},
      {"  Bash  ", "Bash"},
      {" Bash ( * ) ", "Bash( * )"},  // content other than "*" is kept as it is
      {"   ", ""},
      {"Bash(a\\b)", "Bash(a\\\\b)"},  // a lone backslash is written doubled
      {"Bash(a\\\\b)", "Bash(a\\\\b)"},
      {"Bash(x) y", "Bash(x) y"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeRuleString(c.text), c.want) << c.text;
}

// Names are compared with their case, and a star works only in the tool part of an mcp name:
// "Bas*" and "mcp__s*" match nothing here. A bare server such as "mcp__s" covers its tools, and
// "mcp__s__*" also matches the server name alone. A partial star like "get*" needs a tool name to
// compare with.
TEST(RuleTextTest, ToolNameMatches) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  const Case cases[] = {
      {"Bash", "Bash", true},
      {" Bash ", "Bash", true},
      {"Bash", "bash", false},
      {"Bas*", "Bash", false},
      {"", "", false},
      {"Bash", "", false},
      {"mcp__s", "mcp__s__tool", true},
      {"mcp__s__*", "mcp__s", true},
      {"mcp__s__*", "mcp__s__tool", true},
      {"mcp__s__get*", "mcp__s__get_issue", true},
      {"mcp__s__get*", "mcp__s__put", false},
      {"mcp__s__get*", "mcp__s", false},
      {"mcp__s__tool", "mcp__s__tool", true},
      {"mcp__s__tool", "mcp__s__tool2", false},
      {"mcp__s__tool", "mcp__t__tool", false},
      {"mcp__s*", "mcp__srv__x", false},
      {"mcp__s__*", "Bash", false},
      // A server whose name holds "__" splits at its first one.
      {"mcp__a__b", "mcp__a__b__c", false},
      {"mcp__a", "mcp__a__b__c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToolNameMatches(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

// The exact form counts only specs without content. The wider one also accepts rules with content,
// and lets an Edit or Write path rule stand for the other tool and a Read path rule for Glob and
// Grep. That doesn't work backwards from Glob, nor for a bare "Edit" or one with blank content.
TEST(RuleTextTest, SpecListContainsName) {
  struct Case {
    std::vector<std::string> specs;
    std::string name;
    bool contains, exact;
  };
  const Case cases[] = {
      {{"Edit(/src/**)"}, "Write", true, false},
      {{"Write(/src/**)"}, "Edit", true, false},
      {{"Edit"}, "Write", false, false},
      {{"Edit(   )"}, "Write", false, false},
      {{"Read(/x)"}, "Glob", true, false},
      {{"Read(/x)"}, "Grep", true, false},
      {{"Glob(/x)"}, "Grep", false, false},
      {{"Read(/x)"}, "Write", false, false},
      {{"Read(/x)"}, "Read", true, false},
      {{"Bash", "Edit(x)"}, "Bash", true, true},
      {{"Bash()"}, "Bash", true, true},
      {{"Bash(*)"}, "Bash", true, true},
      {{"Bash(ls)"}, "Bash", true, false},
      {{"mcp__s__*"}, "mcp__s__t", true, true},
      {{}, "Bash", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpecListContainsName(c.specs, c.name), c.contains) << c.name << " in " << c.specs.size();
    EXPECT_EQ(SpecListContainsExactName(c.specs, c.name), c.exact) << c.name;
  }
}

// No names at all gives no set, while a list of blanks gives a present but empty one, so callers
// can tell "nothing listed" from "nothing usable listed".
TEST(RuleTextTest, ToSet) {
  EXPECT_FALSE(ToSet({}).has_value());
  std::vector<std::string> blanks{" ", ""};
  auto empty = ToSet(blanks);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  std::vector<std::string> names{" Bash ", "Read", "Bash"};
  // Trimming comes before the set removes duplicates, so " Bash " and "Bash" become one entry.
  EXPECT_EQ(*ToSet(names), (NameSet{"Bash", "Read"}));
}

}  // namespace
}  // namespace quarn::permission
