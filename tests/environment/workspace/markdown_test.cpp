/*
 * Checks how a markdown document is split into front matter fields and a trimmed body, and how raw
 * field strings become typed values. The document parser leaves scalar values as text, quotes
 * included; the list, boolean, number and agent parsers are tested apart on strings of that kind.
 * Errors are compared by their full message, path included.
 */
#include "environment/workspace/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file/file.h"
#include "support/temp_dir.h"

namespace quarn::workspace {
namespace {

TEST(MarkdownDocument, FrontMatterAndBody) {
  struct Case {
    std::string text;
    FrontMatter fields;
    std::string body;
  };
  const Case cases[] = {
      // An opening CRLF means no front matter: everything is body.
      {"---\r\nname: x\r\n---\r\nbody\n", {}, "---\r\nname: x\r\n---\r\nbody"},
      {"  plain text \n", {}, "plain text"},
      {"---\nname: a\ndescription: \"Quoted: yes\"\n---\n\n  Body text\n\n",
       {{"name", "a"}, {"description", "\"Quoted: yes\""}},
       "Body text"},
      {"---\ntools: Read\n- Write\n  - Edit\n---\n", {{"tools", "Read,Write,Edit"}}, ""},
      {"---\ntools:\n - \"Write\"\n - 'Edit'\n -  \n---\nb", {{"tools", "Write,Edit"}}, "b"},
      {"---\nname: x\r\nmodel:  m  \r\n---\nb", {{"name", "x"}, {"model", "m"}}, "b"},
      // A continuation line is dropped and ends the list; so is a key-less colon.
      {"---\ntools: a\nmore text\n- b\n:x\n- c\n---\n", {{"tools", "a"}}, ""},
      {"---\nk: 1\nk: 2\nurl: http://h:1\n---\n", {{"k", "2"}, {"url", "http://h:1"}}, ""},
      {"---\n- item\nk:\n---\n", {{"k", ""}}, ""},
      {"---\n---\n---\nbody", {}, "body"},
  };
  for (const Case& c : cases) {
    auto doc = ParseMarkdownDocumentText("/p/a.md", c.text);
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().message();
    EXPECT_EQ(doc->Fields, c.fields) << c.text;
    EXPECT_EQ(doc->Body, c.body) << c.text;
  }
}

TEST(MarkdownDocument, MissingTerminator) {
  // A closing --- needs a newline after it, so text ending right at --- is refused. The second
  // text fails because its only other --- sits directly below the opening line.
  for (const char* text : {"---\nname: x\n---", "---\n---\nbody", "---\nname: x\n", "---\n"}) {
    auto doc = ParseMarkdownDocumentText("/p/a.md", text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_EQ(doc.error().message(), "project: markdown frontmatter missing terminator: /p/a.md");
  }
  testing::TempDir dir;
  auto missing = ReadMarkdownDocument(dir.str() + "/none.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "project: read markdown document failed: open " + dir.str() +
                                           "/none.md: no such file or directory");
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
}

TEST(MarkdownFields, ListParser) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  // Commas inside quotes, parentheses, brackets or braces do not split, so Bash(git diff, git log)
  // stays one item. Brackets around the whole text are taken off, and spaces alone do not separate
  // items.
  const Case cases[] = {
      {R"x([Read, "Bash(git diff, git log)", Grep])x", {"Read", "Bash(git diff, git log)", "Grep"}},
      {"Bash(git add, git commit), Read", {"Bash(git add, git commit)", "Read"}},
      {"Read, Write", {"Read", "Write"}},
      {"Read Write", {"Read Write"}},
      {"  [ ]  ", {}},
      {"", {}},
      {"a,,b, ,'' ", {"a", "b"}},
      {"'x, y', {a, b}, [c, d]", {"x, y", "{a, b}", "[c, d]"}},
      {"a), b", {"a)", "b"}},  // a stray closer does not go negative
      {"\"unterminated, still one", {"unterminated, still one"}},
      {"Read,Write,Edit", {"Read", "Write", "Edit"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAllowedTools(c.text), c.items) << c.text;
  // Names made of digits alone are dropped, 007 included, and so is a quoted blank.
  EXPECT_EQ(ParseArgumentNames("file, 2, mode, 007, ' '"), (std::vector<std::string>{"file", "mode"}));
}

TEST(MarkdownFields, ScalarParsers) {
  EXPECT_EQ(ParseOptionalFrontmatterBool(" TRUE "), true);
  EXPECT_EQ(ParseOptionalFrontmatterBool("False"), false);
  EXPECT_EQ(ParseOptionalFrontmatterBool("yes"), std::nullopt);
  EXPECT_EQ(ParseOptionalFrontmatterBool(""), std::nullopt);

  struct IntCase {
    std::string text;
    int64_t want;
  };
  // Twenty nines exceed the int64 maximum of about 9.2e18 and give 0, as do negative numbers and
  // text that is no whole number.
  for (const IntCase& c : {IntCase{"0", 0}, {"-3", 0}, {"ten", 0}, {" 12 ", 12}, {"+4", 4},
                           {"99999999999999999999", 0}, {"1.5", 0}}) {
    EXPECT_EQ(ParsePositiveInt(c.text), c.want) << c.text;
  }
  EXPECT_EQ(ParseAgentIsolation(" remote "), "remote");
  EXPECT_EQ(ParseAgentIsolation("worktree"), "");
  EXPECT_EQ(ParseAgentPermissionMode("plan"), "plan");
  EXPECT_EQ(ParseAgentPermissionMode("Plan"), "");
  EXPECT_EQ(ParseAgentPermissionMode(" bypassPermissions "), "bypassPermissions");

  // Whole numbers stay integers, negative ones too. Words are matched in their exact case, so
  // "high" is kept and "High" gives an absent value.
  EXPECT_EQ(ParseAgentEffort("0"), jsonvalue::Value::Int64(0));
  EXPECT_EQ(ParseAgentEffort("-2"), jsonvalue::Value::Int64(-2));
  EXPECT_EQ(ParseAgentEffort(" high "), jsonvalue::Value("high"));
  EXPECT_TRUE(ParseAgentEffort("High").IsAbsent());
  EXPECT_TRUE(ParseAgentEffort("").IsAbsent());

  jsonvalue::List servers = ParseAgentMCPServers("[github, \"local, db\"]");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1], jsonvalue::Value("local, db"));
  EXPECT_TRUE(ParseAgentMCPServers(" ").IsNull());
}

}  // namespace
}  // namespace quarn::workspace
