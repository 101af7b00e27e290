/*
 * Pins down how two lists merge into one ordered union. Numbers, whether decimal text or doubles,
 * are reduced to an exact fraction in lowest terms; a primitive's key puts its kind before that
 * text, and MergeSlices drops an item whose key has already been seen in either list. Items
 * without a key, such as objects and lists, stay even when repeated. The tests follow that path
 * from number to key to merged list, then cover typed lists, records that act as lists, and inputs
 * that are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/merge_internal.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::jsonvalue {
namespace {

// Numbers parsed here keep their spelling, so a merged 2.50 is written back as 2.50 although its
// key is 5/2.
Value ParseMerge(std::string_view text) { return DecodeStrict(text).value(); }

TEST(Merge, CanonicalNumbers) {
  struct Case {
    std::string text;
    std::string key;
  };
  // The exponent is folded into the fraction before reducing: -12.5e-3 is -125/10000, which gives
  // -1/80, and 0.125e-17 is 125 over 10^20, which gives 1 over 8 times 10^17. A denominator of 1
  // is left out, and zero loses its sign.
  const Case cases[] = {
      {"1", "1"},
      {"1.0", "1"},
      {"10e-1", "1"},
      {"1e0", "1"},
      {"2.50", "5/2"},
      {"5e-1", "1/2"},
      {"-0", "0"},
      {"-0.000e5", "0"},
      {"0.1", "1/10"},
      {"-12.5e-3", "-1/80"},
      {"1e3", "1000"},
      {"1.5E+2", "150"},
      {" 7 ", "7"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"1e25", "10000000000000000000000000"},
      {"3.14159265358979323846", "157079632679489661923/50000000000000000000"},
      {"1e-20", "1/100000000000000000000"},
      {"0.125e-17", "1/800000000000000000"},
      {"abc", "abc"},
      {" 1.", " 1."},        // unreadable: the text as it is, untrimmed
      {"+1", "+1"},
      {"01", "01"},
      {"1e999999999", "1e999999999"},  // too large to build: the text as it is
      {"-1e-999999999", "-1e-999999999"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalJSONNumber(c.text), c.key) << c.text;
  // An exponent of ten thousand is still written out in full, unlike the 1e999999999 above, which
  // stays as text.
  EXPECT_EQ(CanonicalJSONNumber("1e10000"), "1" + std::string(10000, '0'));
}

TEST(Merge, CanonicalFloats) {
  struct Case {
    double d;
    std::string key;
  };
  // The key is the exact binary value, not the shortest decimal: 0.1 is a fraction over 2^55, and
  // 0.1f, widened, one over 2^27. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the
  // literal itself already rounds to ...992.
  const Case cases[] = {
      {0.5, "1/2"},
      {-0.0, "0"},
      {3.0, "3"},
      {-2.75, "-11/4"},
      {0.1, "3602879701896397/36028797018963968"},
      {1e22, "10000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {static_cast<double>(0.1f), "13421773/134217728"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalFloat(c.d), c.key) << c.d;
  const std::string tiny = CanonicalFloat(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 2), "1/");
  EXPECT_EQ(tiny.size(), 2u + 324u);  // 2^1074 has 324 digits
  // The largest double is a whole number near 1.8e308, so its key is 309 digits with no slash.
  EXPECT_EQ(CanonicalFloat(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(Merge, PrimitiveKeys) {
  struct Case {
    const char* name;
    Value v;
    // nullopt means the value has no primitive key, so a merge never treats it as a repeat.
    std::optional<std::string> key;
  };
  class NamedInt : public Record {
   public:
    Value Underlying() const override { return Value::Uint16(9); }
  };
  // Unlike NamedInt, whose underlying number gives it a key, a record over a string gets none,
  // though a plain string does.
  class NamedString : public Record {
   public:
    Value Underlying() const override { return Value("plan"); }
  };
  // The prefix keeps the string "1" apart from the number 1. The largest uint64 must keep every
  // digit; going through a double would round it up to 2^64.
  const Case cases[] = {
      {"absent", Value(), "null"},
      {"true", Value(true), "bool:true"},
      {"string", Value(" A "), "string: A "},
      {"exact", Value::Number("2.50"), "number:5/2"},
      {"int8", Value::Int8(-4), "number:-4"},
      {"uint64", Value::Uint64(18446744073709551615ULL), "number:18446744073709551615"},
      {"nan", Value(std::nan("")), "number:NaN"},
      {"inf", Value(HUGE_VAL), "number:+Inf"},
      {"-inf32", Value::Float32(-HUGE_VALF), "number:-Inf"},
      {"float", Value(0.5), "number:1/2"},
      {"named int", Value::RecordOf(std::make_shared<NamedInt>()), "number:9"},
      {"named string", Value::RecordOf(std::make_shared<NamedString>()), std::nullopt},
      {"object", Value(Object::New()), std::nullopt},
      {"list", Value(List::New()), std::nullopt},
      {"string list", Value::StringListOf({"a"}), std::nullopt},
      {"bytes", Value::Bytes("a"), std::nullopt},
      {"string map", Value::StringMapOf({}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MergeSlicePrimitiveKey(c.v), c.key) << c.name;
}

TEST(Merge, OrderedUnion) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    std::string out;
  };
  // In the first case "a" and 1.0 repeat earlier keys and are dropped, the first spelling 1 stays,
  // and both equal objects remain. Parsed 0.1 is keyed 1/10 but the double 0.1 by its binary
  // fraction, so both stay and print alike; 0.5 and 2.5 are exact in binary, so they do match.
  const Case cases[] = {
      {"example", ParseMerge(R"(["a",1,{"k":1}])"), ParseMerge(R"(["a",1.0,{"k":1},true])"), R"(["a",1,{"k":1},{"k":1},true])"},
      {"dups within a", ParseMerge(R"([1,"x",1,"x",null,null])"), ParseMerge("[]"), R"([1,"x",null])"},
      {"numbers as fractions", ParseMerge(R"([0.5,2.50])"), Value(List{Value(0.5), Value(2.5), Value(0.1)}),
       R"([0.5,2.50,0.1])"},
      {"exact 0.1 vs float 0.1", ParseMerge("[0.1]"), Value(List{Value(0.1)}), "[0.1,0.1]"},
      {"native widths", Value(List{Value::Int8(5), Value::Uint64(5)}), ParseMerge("[5.0,5e0]"), "[5]"},
      {"nan once", Value(List{Value(std::nan("")), Value(std::nan(""))}), Value(List::New()), "[NaN]"},
      {"typed lists", Value::StringListOf({"a", "b"}), Value::ObjectListOf({Object{{"o", 1}}}),
       R"(["a","b",{"o":1}])"},
      {"strings keep case and space", ParseMerge(R"(["a","A"," a"])"), ParseMerge(R"(["a"])"), R"(["a","A"," a"])"},
  };
  for (const Case& c : cases) {
    auto merged = MergeSlices(c.a, c.b);
    ASSERT_TRUE(merged.has_value()) << c.name;
    std::string text = Stringify(Value(*merged));
    // NaN has no JSON form, so when Stringify gives an empty text the lenient writer supplies the
    // one to compare, such as [NaN].
    if (text.empty()) text = StringValueLenient(Value(*merged));
    EXPECT_EQ(text, c.out) << c.name;
  }
  EXPECT_FALSE(MergeSlices(ParseMerge("[1]"), Value("x")).has_value());
  // An absent side is refused, not taken as an empty list.
  EXPECT_FALSE(MergeSlices(Value(), ParseMerge("[1]")).has_value());
  EXPECT_FALSE(MergeSlices(ParseMerge("{}"), ParseMerge("[1]")).has_value());
}

TEST(Merge, CopiesElementsKeepingTypedLists) {
  const Object inner{{"k", 1}};
  const Value a(List{Value::ObjectListOf({inner}), Value::StringListOf({})});
  auto merged = MergeSlices(a, Value(List::New()));
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ(merged->At(0).kind(), Kind::kObjectList);
  // The empty string list still takes up a place in the result, but its copy reads as absent.
  EXPECT_TRUE(merged->At(1).IsAbsent());
}

// A record that is a typed list of records, such as a decision's permission
// updates.
class PairRecord final : public Record {
 public:
  platform::Result<Value> ToJSON() const override { return Value(List{Object{{"p", 1}}, Object{{"p", 2}}}); }
  // Gives the same two objects as ToJSON, in the same order, as separate values.
  std::optional<std::vector<Value>> Elements() const override {
    return std::vector<Value>{Object{{"p", 1}}, Object{{"p", 2}}};
  }
};

TEST(Merge, TypedListsOfRecordsCountAsLists) {
  const Value records = Value::RecordOf(std::make_shared<const PairRecord>());
  auto merged = MergeSlices(records, ParseMerge(R"([{"p":1},"x"])"));
  ASSERT_TRUE(merged.has_value());
  // The parsed {"p":1} equals the record's first element, yet it stays because objects have no
  // key.
  EXPECT_EQ(Stringify(Value(*merged)), R"([{"p":1},{"p":2},{"p":1},"x"])");
  ASSERT_TRUE(MergeSlices(ParseMerge("[]"), records).has_value());
  // A record that is not a list is still refused.
  class Scalar final : public Record {
   public:
    Value Underlying() const override { return Value("plan"); }
  };
  EXPECT_FALSE(MergeSlices(Value::RecordOf(std::make_shared<const Scalar>()), ParseMerge("[]")).has_value());
}

TEST(Merge, HugeExponentsAreKeyedByText) {
  auto merged = MergeSlices(ParseMerge("[1e999999999,1e999999999,1e-999999999]"), ParseMerge("[1E999999999]"));
  ASSERT_TRUE(merged.has_value());
  // Only the exact repeat goes: 1E999999999 is the same number as 1e999999999, but as a text key
  // it differs by the case of its E.
  EXPECT_EQ(Stringify(Value(*merged)), "[1e999999999,1e-999999999,1E999999999]");
}

}  // namespace
}  // namespace quarn::jsonvalue
