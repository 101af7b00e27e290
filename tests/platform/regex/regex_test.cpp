/*
 * Pins down the behaviour of Regex and RegexSet: compile errors, matching, searching, replacing,
 * splitting, group names and quoting. Most tests are tables of pattern, input and expected result,
 * run through a small helper that compiles the pattern and reports a failure if that goes wrong.
 * Offsets count bytes, while matching steps over whole UTF-8 characters, and several rows exist to
 * keep those two apart.
 */
#include "platform/regex/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::platform {
namespace {

using Strings = std::vector<std::string>;
using Spans = std::vector<Regex::Span>;

// Compiles a pattern the test expects to be valid. ASSERT macros need a function returning void,
// so a bad pattern is recorded with EXPECT and replaced by the empty one to let the test continue.
// The streamed message is evaluated only on failure, so error() is not read for a good pattern.
Regex re(std::string_view pattern) {
  auto compiled = Regex::Compile(pattern);
  EXPECT_TRUE(compiled.has_value()) << pattern << ": " << compiled.error().message();
  return compiled ? *compiled : Regex::MustCompile("");
}

TEST(RegexCompileTest, ErrorsNameTheProblemAndTheFragment) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  // The quoted fragment varies with the error: a missing parenthesis quotes the pattern from the
  // open group on, `a**` only the two operators, and a trailing backslash nothing at all.
  const std::vector<Case> cases = {
      {"(abc", "regexp: error parsing regexp: missing closing ): `(abc`"},
      {"abc)", "regexp: error parsing regexp: unexpected ): `abc)`"},
      {"a**", "regexp: error parsing regexp: invalid nested repetition operator: `**`"},
      {"*a", "regexp: error parsing regexp: missing argument to repetition operator: `*`"},
      {"[z-a]", "regexp: error parsing regexp: invalid character class range: `z-a`"},
      {"[abc", "regexp: error parsing regexp: missing closing ]: `[abc`"},
      {"a\\q", "regexp: error parsing regexp: invalid escape sequence: `\\q`"},
      {"a\\", "regexp: error parsing regexp: trailing backslash at end of expression: ``"},
      {"x{1001}", "regexp: error parsing regexp: invalid repeat count: `{1001}`"},
      {"(?<=a)b", "regexp: error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"(?P<a-b>x)", "regexp: error parsing regexp: invalid named capture: `(?P<a-b>`"},
  };
  for (const Case& c : cases) {
    auto got = Regex::Compile(c.pattern);
    ASSERT_FALSE(got.has_value()) << c.pattern;
    EXPECT_EQ(got.error().message(), c.message) << c.pattern;
  }
}

TEST(RegexCompileTest, MustCompileAbortsOnABadLiteral) {
  // EXPECT_DEATH runs the call in a child process and matches its error output against a regular
  // expression, which is why the parentheses and the backslash of the expected text are escaped.
  EXPECT_DEATH(Regex::MustCompile("(x"), "regexp: Compile\\(`\\(x`\\): .*missing closing \\)");
}

TEST(RegexMatchTest, FollowsTheReferenceSemantics) {
  struct Case {
    const char* pattern;
    std::string text;
    bool match;
  };
  // Neighbouring rows often differ in one flag: `a.c` does not cross a newline until `(?s)` is
  // set, and `^` and `$` hold at inner lines only under `(?m)`.
  const std::vector<Case> cases = {
      {"b", "abc", true},  // unanchored search
      {"^abc$", "abc", true},
      {"^abc$", "abc\n", false},  // "$" is the very end, not before a final newline
      {"^b", "a\nb", false},
      {"(?m)^b$", "a\nb\nc", true},
      {"a.c", "a\nc", false},
      {"(?s)a.c", "a\nc", true},
      {"(?i)HELLO", "say Hello", true},
      {"(?is)<b>.*</b>", "<B>x\ny</B>", true},
      {"\\bfoo\\b", "a foo b", true},
      {"\\bfoo\\b", "afoo", false},
      {"\\bx", "\xc3\xa9x", true},  // \b is ASCII: "é" is not a word character
      {"\\s", "\xc2\xa0", false},   // \s is ASCII: no-break space is not
      {"\\s", "\v", false},
      {"\\s", "\f", true},
      {"\\d", "\xd9\xa3", false},  // Arabic-Indic digit
      {"\\pL", "\xc3\xa9", true},
      {"^.$", "\xc3\xa9", true},  // "." is one character, not one byte
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(re(c.pattern).Match(c.text), c.match) << c.pattern << " on " << c.text;
  }
}

TEST(RegexFindTest, LeftmostFirstLazyAndGroups) {
  EXPECT_EQ(re("a|ab").FindString("xab"), "a");  // first alternative, not the longest
  EXPECT_EQ(re("a.*?b").FindString("aXbYb"), "aXb");
  EXPECT_EQ(re("a.*b").FindString("aXbYb"), "aXbYb");
  // `(?U)` swaps greedy and lazy, so a plain `.*` stops at the first b here.
  EXPECT_EQ(re("(?U)a.*b").FindString("aXbYb"), "aXb");
  // An empty string can mean no match or an empty match. Callers who must tell them apart need the
  // index form, as the next two checks show.
  EXPECT_EQ(re("x").FindString("abc"), "");
  EXPECT_EQ(re("x*").FindStringIndex("abc"), Regex::Span(0, 0));  // empty match, not none
  EXPECT_EQ(re("x").FindStringIndex("abc"), std::nullopt);
  EXPECT_EQ(re("c").FindStringIndex("abc"), Regex::Span(2, 3));

  Regex alt = re("(a)|(b)");
  EXPECT_EQ(alt.FindStringSubmatch("xb"), (Strings{"b", "", "b"}));
  // Offsets come in pairs: the whole match, then each group. Group 1 took no part and yields -1,
  // -1, whereas the string form above can only show it as empty.
  EXPECT_EQ(alt.FindStringSubmatchIndex("xb"), (std::vector<ptrdiff_t>{1, 2, -1, -1, 1, 2}));
  EXPECT_TRUE(alt.FindStringSubmatch("xyz").empty());
  EXPECT_TRUE(alt.FindStringSubmatchIndex("xyz").empty());

  // The raw string needs its own delimiter because the pattern itself contains `)"`. Groups 1 and
  // 2 hold the double-quoted or single-quoted target and group 3 the link text, whose lazy `.*?`
  // stops at the first closing tag.
  Regex link = re(R"re((?is)<a\b[^>]*\bhref\s*=\s*(?:"([^"]*)"|'([^']*)')[^>]*>(.*?)</a>)re");
  EXPECT_EQ(link.FindStringSubmatch("x <A class=k HREF='/p'>Back\nhome</a> <a href=\"/q\">q</a>"),
            (Strings{"<A class=k HREF='/p'>Back\nhome</a>", "", "/p", "Back\nhome"}));
}

TEST(RegexFindTest, FindAllSkipsEmptyMatchesAfterAMatch) {
  struct Case {
    const char* pattern;
    std::string text;
    // Limits the number of matches: -1 means no limit and 0 gives none.
    int n;
    Spans want;
  };
  // In the first row the run of a's ends at offset 4. The empty match right there touches the
  // previous match and is dropped, while the one at 5, after the last b, is kept.
  const std::vector<Case> cases = {
      {"a*", "baaab", -1, {{0, 0}, {1, 4}, {5, 5}}},
      {"a", "aaaa", 2, {{0, 1}, {1, 2}}},
      {"a", "aaaa", 0, {}},
      {"", "h\xc3\xa9!", -1, {{0, 0}, {1, 1}, {3, 3}, {4, 4}}},  // steps over whole characters
      {"", "\xff", -1, {{0, 0}, {1, 1}}},                        // a bad byte is one step
      {"^x", "xxx", -1, {{0, 1}}},  // earlier text is context: "^" only at 0
      {"\\bw", "w w", -1, {{0, 1}, {2, 3}}},
      {"x", "", -1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(re(c.pattern).FindAllStringIndex(c.text, c.n), c.want)
        << c.pattern << " on " << c.text;
  }
  EXPECT_EQ(re("a+").FindAllString("aa b aaa", -1), (Strings{"aa", "aaa"}));
  EXPECT_EQ(re("(\\w)(\\d)?").FindAllStringSubmatch("a1 b", -1),
            (std::vector<Strings>{{"a1", "a", "1"}, {"b", "b", ""}}));
  // With a limit of 1 only `a1` is reported: the whole match at 0 to 2, then the letter at 0 to 1
  // and the digit at 1 to 2.
  EXPECT_EQ(re("(\\w)(\\d)?").FindAllStringSubmatchIndex("a1 b", 1),
            (std::vector<std::vector<ptrdiff_t>>{{0, 2, 0, 1, 1, 2}}));
}

TEST(RegexReplaceTest, ExpandsGroupReferences) {
  struct Case {
    const char* pattern;
    std::string text;
    std::string repl;
    std::string want;
  };
  // A reference without braces takes the longest run of letters, digits and underscores as its
  // name, so `$1W` asks for a group called 1W; braces end the name early. An unknown group expands
  // to nothing. With `$1`, the second row drops `ab` entirely and shortens `axxb` to `xx`.
  const std::vector<Case> cases = {
      {"a(x*)b", "-ab-axxb-", "T", "-T-T-"},
      {"a(x*)b", "-ab-axxb-", "$1", "--xx-"},
      {"a(x*)b", "-ab-axxb-", "$1W", "---"},  // the group "1W" does not exist
      {"a(x*)b", "-ab-axxb-", "${1}W", "-W-xxW-"},
      {"(?P<first>\\w+)\\s(?P<last>\\w+)", "Alan Turing", "${last} ${first}", "Turing Alan"},
      {"(?<first>\\w+)\\s(?<last>\\w+)", "Alan Turing", "$last,$first", "Turing,Alan"},
      {"a", "a", "$$1", "$1"},
      {"a", "a", "$", "$"},
      {"a", "a", "${1", "${1"},  // malformed references stay as text
      {"a", "a", "$-x", "$-x"},
      {"(a)", "a", "$01", ""},             // leading zero: a name, and no such group
      {"(a)", "a", "$9", ""},              // beyond the groups
      {"(a)", "a", "[$1\xc3\xa9]", "[]"},  // "é" is a letter, so the name is "1é"
      {"(a)", "a", "[$1-]", "[a-]"},
      {"a*", "baaab", "X", "XbXbX"},  // no second replacement for the empty match after "aaa"
      {"", "abc", "-", "-a-b-c-"},
      {"x", "abc", "$0", "abc"},  // no match: the text unchanged
      {"(?i)[aeiou]", "hEllo", "<$0>", "h<E>ll<o>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(re(c.pattern).ReplaceAll(c.text, c.repl), c.want)
        << c.pattern << " / " << c.repl << " on " << c.text;
  }

  Regex group = re("a(x*)b");
  // The literal form copies the replacement as it stands, so `$1` is not expanded.
  EXPECT_EQ(group.ReplaceAllLiteral("-ab-axxb-", "$1"), "-$1-$1-");
  EXPECT_EQ(group.ReplaceAllFunc("-ab-axxb-",
                                 [](std::string_view m) { return "[" + std::string(m) + "]"; }),
            "-[ab]-[axxb]-");
  // A replacement is never searched again.
  EXPECT_EQ(re("a").ReplaceAll("aa", "aa"), "aaaa");
  // Four newlines shrink to two, while the later pair is below the minimum of three and stays.
  EXPECT_EQ(re("\\n{3,}").ReplaceAll("a\n\n\n\nb\n\nc", "\n\n"), "a\n\nb\n\nc");
}

TEST(RegexSplitTest, MatchesReferenceResults) {
  struct Case {
    const char* pattern;
    std::string text;
    int n;
    Strings want;
  };
  // The limit counts pieces, and the last piece holds the unsplit rest. In the first row the
  // fourth cut is the empty match between the two c's, which leaves `cadaaae` as the fifth piece.
  // A separator at the very end of the text adds an empty final piece.
  const std::vector<Case> cases = {
      {"a*", "abaabaccadaaae", 5, {"", "b", "b", "c", "cadaaae"}},
      {"a", "banana", -1, {"b", "n", "n", ""}},
      {"a", "banana", 0, {}},
      {"a", "banana", 1, {"banana"}},
      {"a", "banana", 2, {"b", "nana"}},
      {"z+", "pizza", -1, {"pi", "a"}},
      {",", "", -1, {""}},
      {"", "abc", -1, {"a", "b", "c"}},
      {"\\s*,\\s*", "a , b,c", -1, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(re(c.pattern).Split(c.text, c.n), c.want) << c.pattern << " on " << c.text;
  }
}

TEST(RegexGroupsTest, NamesAndBothNamedGroupForms) {
  Regex date = re("(?<year>\\d{4})-(?P<month>\\d\\d)(-(\\d\\d))?");
  // Groups are numbered by their opening parenthesis, so the optional part counts as 3 and the
  // digits inside it as 4. The name list is one longer, because entry 0 stands for the whole
  // match.
  EXPECT_EQ(date.NumSubexp(), 4);
  EXPECT_EQ(date.SubexpNames(), (Strings{"", "year", "month", "", ""}));
  EXPECT_EQ(date.SubexpIndex("month"), 2);
  EXPECT_EQ(date.SubexpIndex("day"), -1);
  // Unnamed groups are listed with an empty name, yet looking up the empty name must not find
  // them.
  EXPECT_EQ(date.SubexpIndex(""), -1);
  EXPECT_EQ(date.FindStringSubmatch("on 2024-05"), (Strings{"2024-05", "2024", "05", "", ""}));
  // The source text comes back exactly as written, including the `(?<year>` spelling.
  EXPECT_EQ(date.String(), "(?<year>\\d{4})-(?P<month>\\d\\d)(-(\\d\\d))?");

  // "(?<" only means a group outside classes, escapes and quoted text.
  struct Case {
    const char* pattern;
    std::string text;
    bool match;
  };
  // A `]` placed first in a class is a literal, and the one closing `[:alpha:]` does not end the
  // class around it. Zero groups in each row confirms that no `(?<` was taken for a group.
  for (const Case& c : std::vector<Case>{{"[(?<]x", "<x", true},
                                         {"[]?<]x", "<x", true},
                                         {"\\(?<a", "<a", true},
                                         {"\\Q(?<a\\E", "(?<a", true},
                                         {"[[:alpha:](?<]b", "<b", true}}) {
    Regex r = re(c.pattern);
    EXPECT_EQ(r.Match(c.text), c.match) << c.pattern;
    EXPECT_EQ(r.NumSubexp(), 0) << c.pattern;
  }

  Regex copy = date;  // copies share the program
  EXPECT_TRUE(copy.Match("1999-12"));
}

TEST(RegexQuoteMetaTest, EscapesExactlyTheMetacharacters) {
  EXPECT_EQ(Regex::QuoteMeta("Escaping symbols like: .+*?()|[]{}^$"),
            "Escaping symbols like: \\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$");
  // The backslash itself is escaped, while the hyphen and non-ASCII bytes pass through unchanged.
  EXPECT_EQ(Regex::QuoteMeta("a\\b-c\xc3\xa9"), "a\\\\b-c\xc3\xa9");
  // Round trip: each quoted literal, once anchored, must match itself and reject itself with one
  // more character.
  for (std::string literal : {"1.5+x", "a\\b", "(?i)X", "[a-z]*", "$1^"}) {
    Regex r = re("^" + Regex::QuoteMeta(literal) + "$");
    EXPECT_TRUE(r.Match(literal)) << literal;
    EXPECT_FALSE(r.Match(literal + "x")) << literal;
  }
}

TEST(RegexSetTest, TheLowestMatchingRowDecides) {
  RegexSet set = RegexSet::MustCompile({R"((?i)\bdel\b)", R"(\$\()", R"((?:^|\s)-e\b)", "zz"});
  EXPECT_EQ(set.size(), 4u);
  // Rows 0, 1 and 2 all match this text. The row number decides and not the position, so row 0
  // wins although `$(` comes before `DEL`.
  EXPECT_EQ(set.FirstMatch("echo $(DEL x) -e"), 0u);
  EXPECT_EQ(set.FirstMatch("-e $(y)"), 1u);
  EXPECT_EQ(set.FirstMatch("a -e"), 2u);
  // Both near misses fail on a word boundary: `del` runs on into `delete`, and `-e` into `-ex`.
  EXPECT_EQ(set.FirstMatch("delete -ex"), std::nullopt);
  EXPECT_EQ(set.FirstMatch(""), std::nullopt);
  // One bad row fails the whole set, and the error is the same as for compiling that pattern
  // alone.
  auto bad = RegexSet::Compile({"a", "(b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "regexp: error parsing regexp: missing closing ): `(b`");
}

}  // namespace
}  // namespace quarn::platform
