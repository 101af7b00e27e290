// The argument filling of inline prompt commands.

#include "agent/runtime/prompt_commands.h"

#include <gtest/gtest.h>

namespace quarn::runtime {
namespace {

using Strings = std::vector<std::string>;

TEST(PromptCommandArgumentsTest, Splitting) {
  // An unclosed quote, as in "it's here", keeps the rest of the text together. A quote that opens
  // inside a word stays in the result while its closing mark goes, a backslash does not escape a
  // blank, and empty words are dropped.
  struct Case {
    std::string text;
    Strings want;
  } cases[] = {
      {"  ", {}},
      {"\"a b\" c", {"a b", "c"}},
      {"it's here", {"it's here"}},
      {"x '' y", {"x", "y"}},
      {"a\\ b", {"a\\", "b"}},
      {"k=\"v w\" z", {"k=\"v w", "z"}},
      {"a\u00a0b", {"a\u00a0b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePromptCommandArguments(c.text), c.want) << c.text;
}

TEST(PromptCommandArgumentsTest, Substitution) {
  // Arguments that no placeholder took up are appended after "ARGUMENTS:", unless the body is
  // blank. With two arguments "$10" is read as "$1" and a 0. A blank name keeps its position, so
  // "second" stands for argument 1.
  struct Case {
    std::string body, args;
    Strings names;
    std::string want;
  } cases[] = {
      {" $0 and $1 ", "x y", {}, "x and y"},
      {"$0 and $1", "", {}, " and "},
      {"$0 and $2", "", {}, " and $2"},
      {"body", "add tests", {}, "body\n\nARGUMENTS: add tests"},
      {"  body  ", "", {}, "body"},
      {"$env $envs $env_x $env[0] $env.", "prod", {"env"}, "prod $envs $env_x $env[0] prod."},
      {"$ARGUMENTS", "\"a b\" c", {}, "\"a b\" c"},
      {"$10", "a b", {}, "b0"},
      {"$ARGUMENTS[1]|$second", "a b", {" ", "second"}, "b|b"},
      {"   ", "x", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitutePromptCommandArguments(c.body, c.args, c.names), c.want) << c.body << " / " << c.args;
  }
  EXPECT_EQ(replaceNamedArgumentPlaceholder("no placeholder", "x", "v"), "no placeholder");
  EXPECT_EQ(replaceIndexedArgumentPlaceholders("$ARGUMENTS[0] $0 $1", {"a"}), "a a $1");
}

}  // namespace
}  // namespace quarn::runtime
