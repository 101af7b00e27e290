/*
 * Checks how a bash command string is taken apart before safety rules look at it. One group of
 * tests cuts text into operator tokens and segments, unquotes it into fields, and tracks quote
 * state from line to line; a last group resolves path words and flags those whose target depends
 * on the shell. Most inputs sit in tables whose failures print the command, so a new case is a new
 * row.
 */
#include "tool/builtin/bash/safety/command_parse.h"

#include <gtest/gtest.h>

#include "tool/builtin/bash/safety/command_parse_internal.h"

namespace quarn::bash {
namespace {

using Strings = std::vector<std::string>;

TEST(CommandLexerTest, TokensAndSegments) {
  struct Case {
    std::string command;
    // Segments are the commands alone, while tokens also keep operators and redirect targets. For
    // "cat f 2>/dev/null | wc -l" the tokens include ">" and "/dev/null", but the segments are
    // just "cat f" and "wc -l". An input redirect stays inside its command's text, and an unclosed
    // quote keeps the rest as one token.
    Strings tokens, segments;
  } cases[] = {
      {"", {}, {}},
      {"a && b || c; d | e & f",
       {"a", "&&", "b", "||", "c", ";", "d", "|", "e", "&", "f"},
       {"a", "b", "c", "d", "e", "f"}},
      {"echo 'a;b' 'c|d'; ls", {"echo 'a;b' 'c|d'", ";", "ls"}, {"echo 'a;b' 'c|d'", "ls"}},
      {"echo \"a;b\" x", {"echo \"a;b\" x"}, {"echo \"a;b\" x"}},
      {"echo a\\;b", {"echo a\\;b"}, {"echo a\\;b"}},
      {"ls # list\npwd", {"ls", ";", "pwd"}, {"ls", "pwd"}},
      {"ls # only a comment", {"ls"}, {"ls"}},
      {"echo a#b", {"echo a#b"}, {"echo a#b"}},
      {"cat f 2>/dev/null | wc -l", {"cat f", ">", "/dev/null", "|", "wc -l"}, {"cat f", "wc -l"}},
      {"cmd 2>&1", {"cmd", ">&", "1"}, {"cmd"}},
      {"a\nb", {"a", ";", "b"}, {"a", "b"}},
      {"echo 'open ; x", {"echo 'open ; x"}, {"echo 'open ; x"}},
      {"sort < in.txt > out.txt", {"sort < in.txt", ">", "out.txt"}, {"sort < in.txt"}},
      {"a&>f", {"a", "&>", "f"}, {"a"}},
      {"a |& b", {"a", "|", "&", "b"}, {"a", "b"}},
      {"a;;b", {"a", ";", ";", "b"}, {"a", "b"}},
      {"echo hi > out.txt extra", {"echo hi", ">", "out.txt extra"}, {"echo hi"}},
      {"a \\\nb", {"a \\\nb"}, {"a \\\nb"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitCommandWithOperators(c.command), c.tokens) << c.command;
    EXPECT_EQ(splitCommandSegments(c.command), c.segments) << c.command;
    // The split a call makes once holds the same tokens and segments.
    const ParsedCommand parsed(c.command);
    EXPECT_EQ(parsed.Text(), c.command);
    EXPECT_EQ(parsed.Tokens(), c.tokens) << c.command;
    EXPECT_EQ(parsed.Segments(), c.segments) << c.command;
  }
}

TEST(CommandLexerTest, OperatorAt) {
  // The length covers the descriptor digits, though the returned operator leaves them out: "2>&1"
  // gives ">&" with length 3.
  EXPECT_EQ(commandOperatorAt("2>&1", 0), (std::pair<std::string_view, size_t>{">&", 3}));
  EXPECT_EQ(commandOperatorAt("a 12>>f", 2), (std::pair<std::string_view, size_t>{">>", 4}));
  // The 2 here ends the word "a2", so it is no descriptor and nothing matches at that position.
  EXPECT_EQ(commandOperatorAt("a2>f", 1), (std::pair<std::string_view, size_t>{"", 0}));
  EXPECT_EQ(commandOperatorAt("<<EOF", 0), (std::pair<std::string_view, size_t>{"", 0}));
  EXPECT_EQ(commandOperatorAt("\n", 0), (std::pair<std::string_view, size_t>{";", 1}));
}

TEST(CommandLexerTest, ShellFields) {
  struct Case {
    std::string text;
    Strings fields;
    // False means no field list at all, as for an unclosed quote or a trailing backslash; empty
    // text is valid and gives an empty list.
    bool ok;
  } cases[] = {
      {"", {}, true},
      {"echo 'a b' e\\ f", {"echo", "a b", "e f"}, true},
      {"say \"x\\\"y\"", {"say", "x\"y"}, true},
      {"echo \"a\\nb\"", {"echo", "anb"}, true},
      {"echo ''", {"echo", ""}, true},
      {"a\\", {}, false},
      {"x\\\ny", {"xy"}, true},
      {"x\\\r\ny", {"xy"}, true},
      {"echo 'open", {}, false},
      {"a b # c d\ne", {"a", "b", "e"}, true},
      {"a;b|c", {"a;b|c"}, true},
  };
  for (const auto& c : cases) {
    const auto fields = shellFields(c.text);
    EXPECT_EQ(fields.has_value(), c.ok) << c.text;
    EXPECT_EQ(fields.value_or(std::vector<std::string>{}), c.fields) << c.text;
  }
  EXPECT_EQ(firstShellWord("  'git' status"), "git");
  EXPECT_EQ(firstShellWord("\"unterminated"), "");
}

TEST(CommandLexerTest, StateAfterLine) {
  EXPECT_EQ(shellStateAfterLine("echo \"abc", {}), (QuoteState{.InDouble = true}));
  // The apostrophe sits in a comment, so it must not leave a quote open for the next line.
  EXPECT_EQ(shellStateAfterLine("echo 'x' # it's", {}), QuoteState{});
  EXPECT_EQ(shellStateAfterLine("# it's", {}), QuoteState{});
  EXPECT_EQ(shellStateAfterLine("rest' # x", {.InSingle = true}), QuoteState{});
  EXPECT_EQ(shellStateAfterLine("a \\", {}), (QuoteState{.Escaped = true}));
}

}  // namespace
}  // namespace quarn::bash

#include "tool/builtin/bash/safety/path_words.h"

namespace quarn::bash {
namespace {

TEST(ShellPathWordsTest, Cases) {
  EXPECT_EQ(resolveShellPath("'src/a.txt'", "/w"), "/w/src/a.txt");
  EXPECT_EQ(resolveShellPath("/tmp//x/", "/w"), "/tmp/x");
  // An empty word stays empty instead of turning into the working directory.
  EXPECT_EQ(resolveShellPath("", "/w"), "");
  EXPECT_FALSE(hasDynamicShellPath("~/x"));
  EXPECT_FALSE(hasDynamicShellPath("~"));
  // A plain "~" or "~/x" is not dynamic, but "~user" is.
  for (const char* dynamic : {"~user/x", "$HOME/x", "a`b`", "%TEMP%", "=ls"}) {
    EXPECT_TRUE(hasDynamicShellPath(dynamic)) << dynamic;
  }
  EXPECT_TRUE(hasParentTraversal("a/../b"));
  EXPECT_TRUE(hasParentTraversal(".."));
  // Only a whole ".." component counts, not dots within a name.
  EXPECT_FALSE(hasParentTraversal("a..b"));
  EXPECT_FALSE(hasParentTraversal("..."));
}

}  // namespace
}  // namespace quarn::bash
