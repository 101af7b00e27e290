// Filling a skill's placeholders from its argument text.

#include "skill/arguments.h"

#include <gtest/gtest.h>

namespace quarn::skill {
namespace {

using Strings = std::vector<std::string>;

// Checks three stages against fixed strings: splitting argument text into words, filling
// placeholders from those words, and reading a skill's list of argument names. Splitting follows
// shell-like quoting, except that an empty quoted word vanishes and an unclosed quote runs to the
// end. The last test applies the filling to a text held in pieces.
TEST(SkillArgumentsTest, Splitting) {
  struct Case {
    std::string text;
    Strings want;
  } cases[] = {
      {"", {}},
      {"  one two  ", {"one", "two"}},
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"a\"b c\"d", {"ab cd"}},
      {"a \"\" b", {"a", "b"}},
      {"a\\ b", {"a b"}},
      {"'it''s'", {"its"}},
      {"\"x y", {"x y"}},
      {"x\\", {"x"}},
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      {"'a \"b' c", {"a \"b", "c"}},
      {"x\xff", {"x\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseArguments(c.text), c.want) << c.text;
}

// Indexes count from zero, so with "a b" $1 gives "b" and $2, past the end, gives nothing. A
// placeholder running on into a word character, such as $1x, stays as written. The ARGUMENTS tail
// follows when filling changed nothing and the arguments aren't blank.
TEST(SkillArgumentsTest, Substitution) {
  struct Case {
    std::string content, args;
    Strings names;
    std::string want;
  } cases[] = {
      {"$a-$b", "one two", {"a", "b"}, "one-two"},
      {"$ab $a_x $a[0] $b", "one two", {"a", "b"}, "$ab $a_x $a[0] two"},
      {"$x,$y", "1", {"x", "y"}, "1,"},
      {"$ARGUMENTS[1]|$ARGUMENTS[5]|$ARGUMENTS[007]", "a \"b c\"", {}, "b c||"},
      {"$1 $2 $1x $1.", "a b", {}, "b  $1x b."},
      {"$99999999999999999999999", "a", {}, ""},
      {"[$ARGUMENTS]", " \"q\" ", {}, "[ \"q\" ]"},
      {"tidy", "tidy the code", {}, "tidy\n\nARGUMENTS: tidy the code"},
      {"tidy", "  ", {}, "tidy"},
      {"$ARGUMENTS", "$ARGUMENTS", {}, "$ARGUMENTS\n\nARGUMENTS: $ARGUMENTS"},
      // A named value that holds an index placeholder is filled by the later pass.
      {"$who", "$1 second", {"who"}, "second"},
      // The bracket protects an indexed placeholder from a name ARGUMENTS.
      {"$ARGUMENTS[0]", "x", {"ARGUMENTS"}, "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substituteArguments(c.content, c.args, c.names), c.want) << c.content << " / " << c.args;
  }
  // "2" is dropped from the names: $2 already means an index.
  EXPECT_EQ(parseArgumentNames({"from to", "2 depth", " ", "a\u2003b"}), (Strings{"from", "to", "depth", "a", "b"}));
}

TEST(SkillArgumentsTest, PiecesShareTheTailRule) {
  Strings pieces{"before ", " after"};
  substituteArgumentsInPieces(pieces, "x y", {});
  EXPECT_EQ(pieces, (Strings{"before ", " after\n\nARGUMENTS: x y"}));
  Strings filled{"none", "$0"};
  substituteArgumentsInPieces(filled, "x y", {});
  EXPECT_EQ(filled, (Strings{"none", "x"}));
}

}  // namespace
}  // namespace quarn::skill
