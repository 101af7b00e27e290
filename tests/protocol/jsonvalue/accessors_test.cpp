/*
 * Pins what each reader returns for each kind of value, mostly through tables in which one input
 * runs through several readers side by side. The readers differ in how much they convert: plain
 * ones take values of a fitting kind, lenient ones also parse or format others, and strict ones
 * refuse what would lose information or is not of the expected kind. They also differ in how they
 * report failure, by a zero value, an empty container, a null container or no value at all. Many
 * expectations exist to keep those outcomes apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"

namespace quarn::jsonvalue {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Makes a number that keeps its text as given. The text is not checked here, so the tables can
// also hold malformed numbers such as " 12" and "abc".
Value N(std::string_view text) { return Value::Number(text); }

// A record with a text form, which both the plain and the lenient string reader return.
class TextRecord : public Record {
 public:
  std::optional<std::string> TextForm() const override { return "as text"; }
};
// A record that stands for a string. Only the lenient string reader looks through to the
// underlying value, and it does not count as an object.
class NamedString : public Record {
 public:
  Value Underlying() const override { return Value("acceptEdits"); }
};
// A record over an integer. The lenient string reader gives "7", but the integer readers do not
// look through it and give zero or no value.
class NamedInt : public Record {
 public:
  Value Underlying() const override { return Value::Int32(7); }
};
// A record that is readable as an object through its JSON form. It holds a 20-digit number and a
// typed string list to show what that conversion does to the kinds.
class ObjectForm : public Record {
 public:
  platform::Result<Value> ToJSON() const override {
    return Value(Object{{"n", N("12345678901234567890")}, {"list", Value::StringListOf({"a"})}});
  }
};

TEST(Accessors, IntegerReaders) {
  struct Case {
    const char* name;
    Value v;
    // Zero stands for every failure, so it cannot be told from a real zero.
    int64_t intValue;
    int64_t lenient;
    // No value where the input is not a whole number that fits, with strings allowed.
    std::optional<int64_t> strict;
    // No value where the input is not numeric. Fractions are cut off and strings are refused.
    std::optional<int64_t> int64;
  };
  // Exact numbers must be written as plain integers within range, so 12.0, 1e3 and 2^63, one above
  // the maximum, all fail. Strings are trimmed and parsed by the lenient and strict readers only;
  // twenty nines clamp to the maximum in the first and fail in the second. Floats are cut toward
  // zero, -1.7 to -1, and clamp at the limits, but NaN gives 0. Strict wants a whole float and
  // refuses unsigned kinds. The largest uint64 wraps to -1 in the others.
  const Case cases[] = {
      {"exact 12", N("12"), 12, 12, 12, 12},
      {"exact -42", N("-42"), -42, -42, -42, -42},
      {"exact +7", N("+7"), 7, 7, 7, 7},
      {"exact 12.0", N("12.0"), 0, 0, std::nullopt, std::nullopt},
      {"exact 1.5", N("1.5"), 0, 0, std::nullopt, std::nullopt},
      {"exact 1e3", N("1e3"), 0, 0, std::nullopt, std::nullopt},
      {"exact 2^63", N("9223372036854775808"), 0, 0, std::nullopt, std::nullopt},
      {"exact spaced", N(" 12"), 0, 0, std::nullopt, std::nullopt},
      {"string 12", Value("12"), 0, 12, 12, std::nullopt},
      {"string padded", Value(" 12 "), 0, 12, 12, std::nullopt},
      {"string nines", Value("99999999999999999999"), 0, kMax, std::nullopt, std::nullopt},
      {"string -nines", Value("-99999999999999999999"), 0, kMin, std::nullopt, std::nullopt},
      {"string junk", Value("12abc"), 0, 0, std::nullopt, std::nullopt},
      {"string blank", Value("   "), 0, 0, std::nullopt, std::nullopt},
      {"float -1.7", Value(-1.7), -1, -1, std::nullopt, -1},
      {"float 3.0", Value(3.0), 3, 3, 3, 3},
      {"float 3.5", Value(3.5), 3, 3, std::nullopt, 3},
      {"float32 2", Value::Float32(2.0f), 2, 2, 2, 2},
      {"float NaN", Value(kNaN), 0, 0, std::nullopt, 0},
      {"float +Inf", Value(kInf), kMax, kMax, kMax, kMax},
      {"float -Inf", Value(-kInf), kMin, kMin, kMin, kMin},
      {"float 1e300", Value(1e300), kMax, kMax, kMax, kMax},
      {"int8", Value::Int8(-5), -5, -5, -5, -5},
      {"int64", Value(kMin), kMin, kMin, kMin, kMin},
      {"uint8", Value::Uint8(3), 3, 3, std::nullopt, 3},
      {"uint64 big", Value::Uint64(std::numeric_limits<uint64_t>::max()), -1, -1, std::nullopt, -1},
      {"bool", Value(true), 0, 0, std::nullopt, std::nullopt},
      {"absent", Value(), 0, 0, std::nullopt, std::nullopt},
      {"named int", Value::RecordOf(std::make_shared<NamedInt>()), 0, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntValue(c.v), c.intValue) << c.name;
    EXPECT_EQ(IntValueLenient(c.v), c.lenient) << c.name;
    EXPECT_EQ(IntValueStrict(c.v), c.strict) << c.name;
    EXPECT_EQ(Int64Value(c.v), c.int64) << c.name;
    // Derived instead of listed: strings follow the lenient column, and other kinds give the
    // Int64Value result or 0. For the string "12" that is 12, although Int64Value has no value
    // there.
    EXPECT_EQ(Int64ValueLenient(c.v), c.v.IsString() ? c.lenient : c.int64.value_or(0)) << c.name;
  }
  // A result is missing only for an absent value. The string "7" is present but unreadable for
  // IntValue, so the pointer holds 0.
  EXPECT_EQ(IntPointer(Value("7")), std::optional<int64_t>(0));
  EXPECT_EQ(IntPointer(Value()), std::nullopt);
  // The first present value wins even when it cannot be read, so "7" gives 0 and the 3 after it is
  // not reached.
  EXPECT_EQ(FirstNonNilIntPointer(Value(), Value("7"), Value(3)), std::optional<int64_t>(0));
  EXPECT_EQ(FirstNonNilIntPointer(Value(), N("9")), std::optional<int64_t>(9));
  EXPECT_EQ(FirstNonNilIntPointer(Value(), Value()), std::nullopt);
}

TEST(Accessors, FloatReaders) {
  struct Case {
    const char* name;
    Value v;
    double value;
    double lenient;
    // No value for infinities, NaN and anything that FloatValue cannot read.
    std::optional<double> finite;
  };
  // Overflow depends on the kind: the exact number 1e400 fails and gives 0, while the string
  // "1e400" gives infinity in the lenient reader. Strings may also be hexadecimal, and 0x1p-2 is 1
  // times 2 to the power -2, or 0.25. Signed integers are read, but uint64 is not.
  const Case cases[] = {
      {"exact 1.5", N("1.5"), 1.5, 1.5, 1.5},
      {"exact 1e400", N("1e400"), 0, 0, std::nullopt},
      {"exact junk", N("abc"), 0, 0, std::nullopt},
      {"string 1e400", Value("1e400"), 0, kInf, std::nullopt},
      {"string -1e400", Value("-1e400"), 0, -kInf, std::nullopt},
      {"string padded", Value(" 2.5 "), 0, 2.5, std::nullopt},
      {"string hex", Value("0x1p-2"), 0, 0.25, std::nullopt},
      {"string Infinity", Value("Infinity"), 0, kInf, std::nullopt},
      {"string junk", Value("1.5x"), 0, 0, std::nullopt},
      {"int32", Value::Int32(-3), -3, -3, -3},
      {"int64", Value(9), 9, 9, 9},
      {"uint64", Value::Uint64(3), 0, 0, std::nullopt},
      {"float32", Value::Float32(0.5f), 0.5, 0.5, 0.5},
      {"float64 inf", Value(kInf), kInf, kInf, std::nullopt},
      {"bool", Value(true), 0, 0, std::nullopt},
      {"absent", Value(), 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatValue(c.v), c.value) << c.name;
    EXPECT_EQ(FloatValueLenient(c.v), c.lenient) << c.name;
    EXPECT_EQ(FiniteFloatValue(c.v), c.finite) << c.name;
  }
  // NaN is not equal to itself, so it cannot stand in the table, where EXPECT_EQ would fail.
  EXPECT_TRUE(std::isnan(FloatValue(Value(kNaN))));
  EXPECT_FALSE(FiniteFloatValue(Value(kNaN)).has_value());
  EXPECT_TRUE(std::isnan(FloatValueLenient(Value("nan"))));
}

TEST(Accessors, BooleanReaders) {
  struct Case {
    const char* name;
    Value v;
    // True for a boolean or for one of the accepted words, trimmed and in any case.
    bool value;
    // True for a real boolean only, so no string counts.
    bool strict;
  };
  // The accepted words shown are yes, on, 1 and true. The whole word has to match, so y and truely
  // are false, and the number 1 is false although the string "1" is true.
  const Case cases[] = {
      {"true", Value(true), true, true},
      {"false", Value(false), false, false},
      {"YES padded", Value("  YES \n"), true, false},
      {"On", Value("On"), true, false},
      {"1", Value("1"), true, false},
      {"TRUE", Value("TRUE"), true, false},
      {"y", Value("y"), false, false},
      {"0", Value("0"), false, false},
      {"truely", Value("truely"), false, false},
      {"exact 1", N("1"), false, false},
      {"int 1", Value(1), false, false},
      {"absent", Value(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoolValue(c.v), c.value) << c.name;
    EXPECT_EQ(BoolValueStrict(c.v), c.strict) << c.name;
  }
  EXPECT_EQ(BoolPointer(Value()), std::nullopt);
  EXPECT_EQ(BoolPointer(Value("yes")), std::optional<bool>(true));
  // A present value of the wrong kind gives false, and only an absent one gives no value.
  EXPECT_EQ(BoolPointer(Value(5)), std::optional<bool>(false));
}

TEST(Accessors, StringReaders) {
  struct Case {
    const char* name;
    Value v;
    // Covers strings, exact numbers, bytes and records with a text form. Other kinds give an empty
    // string.
    std::string value;
    // Also formats booleans, integers, floats and underlying values.
    std::string lenient;
  };
  // Exact numbers keep their text, so 1.50 does not lose its zero. Floats are written with few
  // digits and switch to an exponent of at least two digits for 1e6 and 1e-5, while 123456 and
  // 0.0001 stay plain. A float32 is formatted at its own precision: 0.1 stays 0.1 and does not
  // show the extra digits it would have as a double.
  const Case cases[] = {
      {"string", Value(" x "), " x ", " x "},
      {"exact 1.50", N("1.50"), "1.50", "1.50"},
      {"bytes", Value::Bytes("ab"), "ab", "ab"},
      {"text record", Value::RecordOf(std::make_shared<TextRecord>()), "as text", "as text"},
      {"named string", Value::RecordOf(std::make_shared<NamedString>()), "", "acceptEdits"},
      {"named int", Value::RecordOf(std::make_shared<NamedInt>()), "", "7"},
      {"bool", Value(true), "", "true"},
      {"int8", Value::Int8(-3), "", "-3"},
      {"uint64", Value::Uint64(18446744073709551615ULL), "", "18446744073709551615"},
      {"float 1e6", Value(1e6), "", "1e+06"},
      {"float 1e-5", Value(0.00001), "", "1e-05"},
      {"float 1e-4", Value(0.0001), "", "0.0001"},
      {"float 123456", Value(123456.0), "", "123456"},
      {"float32 0.1", Value::Float32(0.1f), "", "0.1"},
      {"absent", Value(), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringValue(c.v), c.value) << c.name;
    EXPECT_EQ(StringValueLenient(c.v), c.lenient) << c.name;
  }
  // The lenient reader gives some text for each container, even an empty one. The list with NaN is
  // included because JSON has no number for it, and the result must still not be empty.
  for (const Value& container : {Value(List{1}), Value(Object{{"a", 1}}), Value::StringListOf({}),
                                 Value::StringMapOf({}), Value(List{Value(kNaN)})}) {
    EXPECT_EQ(StringValue(container), "");
    EXPECT_FALSE(StringValueLenient(container).empty());
  }

  EXPECT_EQ(TrimmedStringValue(Value("\xC2\xA0 x \n")), "x");  // Unicode white space
  EXPECT_EQ(TrimmedStringValue(N(" 1 ")), "1");
  // The blank test ignores white space, but the chosen string comes back untrimmed. The non-empty
  // test below accepts a single space and passes over true, which StringValue reads as empty.
  EXPECT_EQ(FirstNonBlankString(Value("  "), Value(" x "), Value("y")), " x ");
  EXPECT_EQ(FirstNonEmptyString(Value(""), Value(true), Value(" ")), " ");
  EXPECT_EQ(FirstNonEmptyTrimmedString(Value(" "), Value(" x ")), "x");
  EXPECT_EQ(FirstNonEmptyTrimmedString(Value(" "), Value()), "");
  // Zero is a present value and is chosen, since only absence is skipped.
  EXPECT_EQ(FirstNonNil(Value(), Value(0), Value(1)), Value(0));
  EXPECT_TRUE(FirstNonNil(Value(), Value()).IsAbsent());
  // An empty string counts as no value here, while a single space is kept.
  EXPECT_EQ(StringPointer(Value("")), std::nullopt);
  EXPECT_EQ(StringPointer(Value(" ")), std::optional<std::string>(" "));
  EXPECT_EQ(StringPointer(Value(true)), std::nullopt);
}

TEST(Accessors, ObjectReaders) {
  const Value obj = DecodeStrict(R"({"k":1})").value();
  const Value empty = Value(Object::New());

  // An absent value succeeds with a null object, which differs from the missing result that a
  // value of the wrong kind gives below.
  auto absent = AnyMap(Value());
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->IsNull());
  for (const Value& bad : {Value(List::New()), Value("x"), Value(true), N("1"), Value(1.5), Value::StringListOf({}),
                           Value::ObjectListOf({}), Value::RecordOf(std::make_shared<NamedString>())}) {
    EXPECT_FALSE(AnyMap(bad).has_value()) << Stringify(bad);
  }
  auto same = AnyMap(obj);
  ASSERT_TRUE(same.has_value());
  // A plain object is handed back with its storage shared, so no copy is made.
  EXPECT_TRUE(same->SharesWith(obj.AsObject()));
  auto fromMap = AnyMap(Value::StringMapOf({{"a", "b"}}));
  ASSERT_TRUE(fromMap.has_value());
  EXPECT_EQ(fromMap->Get("a"), Value("b"));
  auto fromRecord = AnyMap(Value::RecordOf(std::make_shared<ObjectForm>()));
  ASSERT_TRUE(fromRecord.has_value());
  EXPECT_EQ(fromRecord->Get("n").kind(), Kind::kFloat64);  // numbers come back as floats
  // The typed string list went through the record's JSON form and returns as an ordinary list.
  EXPECT_EQ(fromRecord->Get("list").kind(), Kind::kList);

  // Absence gives a null object and a wrong kind gives a present, empty one, so callers can tell
  // the two apart.
  EXPECT_TRUE(MapValue(Value()).IsNull());
  EXPECT_TRUE(MapValue(Value("s")).IsPresent());
  EXPECT_TRUE(MapValue(Value("s")).empty());
  EXPECT_TRUE(MapValue(obj).SharesWith(obj.AsObject()));

  // Absent and non-object values are skipped and the first object wins, even an empty one, as the
  // next check shows.
  EXPECT_TRUE(FirstMapValue(Value(), Value("x"), obj, empty).SharesWith(obj.AsObject()));
  EXPECT_TRUE(FirstMapValue(Value(), empty, obj).empty());
  EXPECT_TRUE(FirstMapValue(Value(), Value("x")).IsNull());

  // An empty object is cloned to a null one, unlike MapValue, which keeps present and empty apart
  // from null.
  EXPECT_TRUE(CloneMapValue(empty).IsNull());
  EXPECT_TRUE(CloneMapValue(Value("s")).IsNull());
  EXPECT_EQ(CloneMapValue(obj), obj.AsObject());
  EXPECT_FALSE(CloneAnyMap(Value(List::New())).has_value());
  ASSERT_TRUE(CloneAnyMap(Value()).has_value());
  const Value typed(Object{{"o", Value::ObjectListOf({Object{{"a", 1}}})}});
  EXPECT_EQ(CloneAnyMap(typed)->Get("o").kind(), Kind::kObjectList);  // typed lists kept
}

TEST(Accessors, ListReaders) {
  const Object a{{"a", 1}};
  const Object b{{"b", 2}};
  const Value list = DecodeStrict(R"([1,"x"])").value();

  EXPECT_TRUE(SliceValue(list).SharesWith(list.AsList()));
  EXPECT_EQ(SliceValue(Value::ObjectListOf({a, b})).At(1), Value(b));
  EXPECT_EQ(SliceValue(Value::StringListOf({"s"})).At(0), Value("s"));
  // SliceValue turns a wrong kind into a present, empty list, and SliceValueOrNil turns it into a
  // null one.
  EXPECT_TRUE(SliceValue(Value("x")).IsPresent());
  EXPECT_TRUE(SliceValue(Value("x")).empty());
  EXPECT_TRUE(SliceValueOrNil(Value("x")).IsNull());
  EXPECT_TRUE(SliceValueOrNil(list).IsPresent());
  EXPECT_FALSE(AnySlice(Value()).has_value());
  EXPECT_FALSE(AnySlice(Value::Bytes("ab")).has_value());

  // Five elements: a filled object, an empty one, a string, an absent value and a string map.
  // MapSliceValue keeps the first and the last, turning the string map into an object.
  const Value mixed(List{Value(a), Value(Object::New()), Value("x"), Value(), Value::StringMapOf({{"m", "1"}})});
  const auto maps = MapSliceValue(mixed);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_TRUE(maps[0].SharesWith(a));
  EXPECT_EQ(maps[1].Get("m"), Value("1"));
  EXPECT_EQ(MapSliceValue(Value::ObjectListOf({a, Object::New(), Object()})).size(), 1u);
  EXPECT_TRUE(MapSliceValue(Value("x")).empty());

  const auto cloned = CloneMapSliceValueOrEmpty(mixed);
  EXPECT_EQ(cloned.size(), 3u);  // empty objects kept; strings and absent dropped
  // In a typed object list a null object keeps its place, so positions still line up, while the
  // absent element of the mixed list above is dropped.
  const auto fromTyped = CloneMapSliceValueOrEmpty(Value::ObjectListOf({a, Object()}));
  ASSERT_EQ(fromTyped.size(), 2u);
  EXPECT_TRUE(fromTyped[1].IsNull());
  EXPECT_TRUE(CloneMapSliceValueOrEmpty(Value::StringListOf({"s"})).empty());

  using Strings = std::vector<std::string>;
  // Elements are read by the StringValue rules and empty results are dropped. The integer 1 and
  // true therefore go, the exact number 2 stays, and " a" is not trimmed.
  const Value strs(List{Value(" a"), Value(""), Value(1), N("2"), Value(true)});
  EXPECT_EQ(StringSliceValue(strs), (Strings{" a", "2"}));
  EXPECT_EQ(StringSliceValue(Value::StringListOf({"a", ""})), (Strings{"a"}));
  EXPECT_TRUE(StringSliceValue(Value("a")).empty());

  // A typed string list passes through unfiltered, with its empty string, unless it has no
  // elements, which gives no value. A general list is filtered and may end up present but empty.
  EXPECT_EQ(StringSliceValueOrNil(Value::StringListOf({"a", ""})), (Strings{"a", ""}));
  EXPECT_EQ(StringSliceValueOrNil(Value::StringListOf({})), std::nullopt);
  EXPECT_EQ(StringSliceValueOrNil(Value(List{Value("")})), Strings{});
  EXPECT_EQ(StringSliceValueOrNil(Value::ObjectListOf({a})), std::nullopt);
  EXPECT_EQ(StringSliceValueOrNil(Value("a")), std::nullopt);

  // A single string becomes a list of one, and its comma does not split it. Elements are trimmed,
  // and blank ones are dropped.
  EXPECT_EQ(TrimmedStringListValue(Value(" a, b ")), (Strings{"a, b"}));
  EXPECT_EQ(TrimmedStringListValue(Value(List{Value(" x "), Value(""), Value(5)})), (Strings{"x"}));
  EXPECT_EQ(TrimmedStringListValue(Value::StringListOf({" y", "  "})), (Strings{"y"}));
  EXPECT_EQ(TrimmedStringListValue(Value("  ")), std::nullopt);
  EXPECT_EQ(TrimmedStringListValue(N("3")), (Strings{"3"}));

  const Strings none;
  const Strings one{"a"};
  // Empty slices are skipped, and if all are empty the result has no value instead of an empty
  // list.
  EXPECT_EQ(FirstNonEmptyStringSlice(none, one, Strings{"b"}), one);
  EXPECT_EQ(FirstNonEmptyStringSlice(none, none), std::nullopt);
}

}  // namespace
}  // namespace quarn::jsonvalue
