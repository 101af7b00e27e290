/*
 * Pins down how tool inputs are read from a JSON object under one or more candidate keys, and how
 * the neighbouring text, time and JSON helpers format values. The lenient readers pass over a null
 * and answer with nullopt, false or an empty list when nothing usable is left. The strict ones
 * return a result that may hold an error naming the key. The table tests send one value per row
 * through a reader and print the row's name on failure. No state is shared, since each test builds
 * its own objects.
 */
#include "tool/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/time.h"
#include "tool/values.h"

namespace quarn::tool {
namespace {

using jsonvalue::List;
using jsonvalue::Value;
using JsonObject = jsonvalue::Object;

// The key is present but holds a null, a case the strict string reader must tell apart from a key
// that is not there.
JsonObject withNull(std::string_view key) {
  JsonObject o = JsonObject::New();
  o.Set(key, Value());
  return o;
}

TEST(ToolInput, NullIsSkippedExceptByTheStrictReaders) {
  JsonObject in = withNull("k");
  in.Set("next", "v");
  // The null under "k" does not end the search, so the next key supplies the value.
  EXPECT_EQ(StringInput(in, "k", "next"), "v");
  EXPECT_EQ(StringInput(in, "k"), std::nullopt);
  EXPECT_EQ(IntInput(in, "k"), std::nullopt);
  EXPECT_FALSE(BoolInput(in, "k"));
  EXPECT_EQ(OptionalBoolInput(in, "k"), std::nullopt);
  EXPECT_TRUE(StringSliceInput(in, "k").empty());
  // A null takes the default here, although SemanticBoolInput refuses the same object further
  // down.
  auto dflt = SemanticBoolInputDefault(in, true, "k");
  ASSERT_TRUE(dflt.has_value());
  EXPECT_TRUE(*dflt);

  // For a strict reader the null is an error at once; the usable string under "next" is not
  // reached.
  auto req = RequiredStringInput(in, "k", "next");
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().message(), "k must be a string");
  auto sem = SemanticBoolInput(in, "k");
  ASSERT_FALSE(sem.has_value());
  EXPECT_EQ(sem.error().message(), "k must be a boolean");

  // Absence is no error: the outer result holds a value, and that value is an empty optional, so
  // callers have two layers to check.
  auto missing = RequiredStringInput(in, "absent");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
  auto number = OptionalStringInput(JsonObject{{"n", 3}}, "n");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message(), "n must be a string");
}

TEST(ToolInput, StringAndPathInputs) {
  const JsonObject in{{"s", " a "}, {"n", Value::Number("1.50")}, {"b", true}, {"blank", "  "}};
  EXPECT_EQ(StringInput(in, "s"), " a ");
  // An exact number keeps its own text, so the trailing zero of 1.50 survives.
  EXPECT_EQ(StringInput(in, "n"), "1.50");
  EXPECT_EQ(StringInput(in, "b"), "true");
  // PathInput trims where StringInput keeps the blanks, and a path of blanks alone counts as none.
  EXPECT_EQ(PathInput(in, "s"), "a");
  EXPECT_EQ(PathInput(in, "blank"), std::nullopt);
  EXPECT_EQ(PathInput(in, "blank", "s"), std::nullopt);  // the first present key wins
}

TEST(ToolInput, IntInputKinds) {
  struct Case {
    const char* name;
    Value v;
    std::optional<int64_t> want;
  };
  // A double is cut toward zero, but an exact number must already be integer text: 7.9 gives 7 as
  // a double and nothing as exact text.
  const Case cases[] = {
      {"plain integer", Value(7), 7},
      {"double truncates", Value(7.9), 7},
      {"negative double truncates toward zero", Value(-7.9), -7},
      {"exact integer text", Value::Number("12"), 12},
      {"exact fraction text is skipped", Value::Number("7.9"), std::nullopt},
      {"trimmed string", Value(" 42 "), 42},
      {"unparsable string is skipped", Value("abc"), std::nullopt},
      {"boolean is skipped", Value(true), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntInput(JsonObject{{"k", c.v}}, "k"), c.want) << c.name;
  }
  // Unparsable text is passed over like a null, so "b" is tried; PathInput, by contrast, stops at
  // a blank first key.
  EXPECT_EQ(IntInput(JsonObject{{"a", "abc"}, {"b", 7}}, "a", "b"), 7);
}

TEST(ToolInput, BoolReadersDifferOnExactNumbersAndStrings) {
  struct Case {
    const char* name;
    Value v;
    bool plain;
    std::optional<bool> optional;
  };
  // BoolInput folds what it cannot use into false, while OptionalBoolInput reports nullopt for it.
  // They also disagree on an exact 1, which is false to the first and true to the second. The
  // string "yes" is a plain false to both, not a skipped value.
  const Case cases[] = {
      {"exact 1", Value::Number("1"), false, true},
      {"exact 0", Value::Number("0"), false, false},
      {"exact fraction", Value::Number("1.5"), false, std::nullopt},
      {"plain integer 1", Value(1), true, true},
      {"double 0.5", Value(0.5), true, true},
      {"string yes", Value("yes"), false, false},
      {"string TRUE", Value(" TRUE "), true, true},
      {"flag", Value(true), true, true},
      {"uint8 is skipped", Value::Uint8(1), false, std::nullopt},
  };
  for (const auto& c : cases) {
    const JsonObject in{{"k", c.v}};
    EXPECT_EQ(BoolInput(in, "k"), c.plain) << c.name;
    EXPECT_EQ(OptionalBoolInput(in, "k"), c.optional) << c.name;
  }
}

TEST(ToolInput, SemanticReaders) {
  struct IntCase {
    const char* name;
    Value v;
    std::optional<int64_t> want;  // nullopt: the error
  };
  // A value must be whole and fit a signed 64-bit integer: 1e19 is above the maximum of about
  // 9.22e18. The unsigned 3 would fit and is refused for its kind.
  const IntCase ints[] = {
      {"whole double", Value(3.0), 3},
      {"spaced string", Value(" 3 "), 3},
      {"int8", Value::Int8(-4), -4},
      {"float32", Value::Float32(5.0f), 5},
      {"exact text", Value::Number("9"), 9},
      {"fraction", Value(3.5), std::nullopt},
      {"unsigned", Value::Uint64(3), std::nullopt},
      {"infinity", Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {"beyond 64 bits", Value(1e19), std::nullopt},
      {"flag", Value(true), std::nullopt},
  };
  for (const auto& c : ints) {
    auto r = SemanticIntInput(JsonObject{{"n", c.v}}, "n");
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), "n must be an integer") << c.name;
    }
  }
  // The integer reader treats a null as absent, unlike SemanticBoolInput, which reports an error
  // for it.
  auto absent = SemanticIntInput(withNull("n"), "n");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);

  auto b = SemanticBoolInput(JsonObject{{"f", " False "}}, "f");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, false);
  EXPECT_FALSE(SemanticBoolInput(JsonObject{{"f", "yes"}}, "f").has_value());
  // The default does not cover a value of the wrong kind: the number 1 is an error, not true.
  auto passed = SemanticBoolInputDefault(JsonObject{{"f", 1}}, true, "f");
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().message(), "f must be a boolean");
}

TEST(ToolInput, ListsAndMaps) {
  using V = std::vector<std::string>;
  // A single string is split at commas, each piece is trimmed and blank pieces are dropped.
  EXPECT_EQ(StringSliceInput(JsonObject{{"k", " a, ,b "}}, "k"), (V{"a", "b"}));
  EXPECT_EQ(StringSliceInput(JsonObject{{"k", List{" a", "", "b "}}}, "k"), (V{"a", "b"}));
  // A list already typed as strings comes back untouched, so the leading blank stays.
  EXPECT_EQ(StringSliceInput(JsonObject{{"k", Value::StringListOf({" a"})}}, "k"), (V{" a"}));
  // An empty plain list still ends the search.
  EXPECT_TRUE(StringSliceInput(JsonObject{{"k", List::New()}, {"m", "x"}}, "k", "m").empty());

  // A typed object list is readable as a general list, but a lone string is not wrapped into a
  // list of one.
  auto objects = SliceInput(JsonObject{{"k", Value::ObjectListOf({JsonObject{{"a", 1}}})}}, "k");
  ASSERT_TRUE(objects.has_value());
  EXPECT_EQ(objects->size(), 1u);
  EXPECT_TRUE(objects->At(0).IsObject());
  EXPECT_EQ(SliceInput(JsonObject{{"k", "x"}}, "k"), std::nullopt);

  auto m = MapInput(JsonObject{{"k", Value::StringMapOf({{"a", "b"}})}}, "k");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Get("a"), Value("b"));
}

TEST(ToolValues, TextHelpers) {
  using V = std::vector<std::string>;
  const V base{" a", "a"};
  // With nothing to append the base is returned as it is, near-duplicates included; trimming and
  // removal of repeats show only once there is something to add.
  EXPECT_EQ(AppendUniqueStrings(base), base);
  const V more{"b", " a "};
  EXPECT_EQ(AppendUniqueStrings(base, more), (V{"a", "b"}));

  // The limit counts the text kept before the dots: the first 6 characters are "hello ", trimmed
  // to "hello" and then extended by three dots.
  EXPECT_EQ(TruncateString("hello world", 6), "hello...");
  // A limit of 1 leaves no dots, and a limit of 0 leaves the text whole.
  EXPECT_EQ(TruncateString("ab", 1), "a");
  EXPECT_EQ(TruncateString("ab", 0), "ab");
  EXPECT_EQ(TruncateString("ab cd", 4), "ab...");  // the cut part is trimmed

  // A final line break yields an empty last line, yet empty text yields no lines at all.
  EXPECT_EQ(SplitLines("a\r\nb\n"), (V{"a", "b", ""}));
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_TRUE(SplitCSV("").empty());

  const V lines{"1", "2", "3", "4"};
  auto [window, more1] = SliceLines(lines, 0, 2);
  EXPECT_EQ(window, (V{"1", "2"}));
  EXPECT_TRUE(more1);
  auto [tail, more2] = SliceLines(lines, 3, 0);
  EXPECT_EQ(tail, (V{"3", "4"}));
  EXPECT_FALSE(more2);
  EXPECT_TRUE(SliceLines(lines, 5, 1).Lines.empty());

  EXPECT_EQ(tool::FirstNonEmptyString(Value("  "), Value(3), Value("x")), "3");
  const V texts{" ", " b "};
  EXPECT_EQ(FirstNonEmptyStringSlice(texts), "b");
}

TEST(ToolValues, TimeAndJSON) {
  // The one-hour offset does not shift the output, which is in UTC, and the nanoseconds are cut to
  // 999 milliseconds instead of being rounded up into the next second.
  EXPECT_EQ(FormatTSISOString(platform::FromUnix(1136214245, 999999999).WithOffset(3600)),
            "2006-01-02T15:04:05.999Z");
  EXPECT_EQ(FormatJSON(Value(JsonObject{{"a", "<&>"}})), "{\n  \"a\": \"\\u003c\\u0026\\u003e\"\n}");
  EXPECT_EQ(ReadOnlyAnnotation(), (JsonObject{{"readOnlyHint", true}}));
}

}  // namespace
}  // namespace quarn::tool
