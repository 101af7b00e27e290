/*
 * Checks how a single JSON value of whatever kind is turned into text or into a flag. Text
 * conversion accepts each kind in its table and gives an empty string for an absent value, while
 * flag conversion is narrow and answers false for what it does not recognise. Two small record
 * types supply values whose text comes from a virtual method.
 */
#include "tool/input_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace quarn::tool {
namespace {

using JsonObject = jsonvalue::Object;
using jsonvalue::Record;
using jsonvalue::Value;

// Overrides only the underlying value, so its text has to come from the string found there.
class Mode : public Record {
 public:
  Value Underlying() const override { return Value("acceptEdits"); }
};
// Supplies its text directly and leaves the underlying value alone.
class Described : public Record {
 public:
  std::optional<std::string> TextForm() const override { return "described"; }
};

TEST(InputValues, StringValueRendersEveryPresentValue) {
  struct Case {
    const char* name;
    Value v;
    std::string text;
  };
  // Floats use the short form with an exponent where needed, and a float32 is printed at its own
  // precision: 0.1f gives 0.1, not the longer digits of the widened double.
  const Case cases[] = {
      {"string", Value(" x "), " x "},
      {"exact number", Value::Number("1.50"), "1.50"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"int", Value(-3), "-3"},
      {"uint8", Value::Uint8(200), "200"},
      {"float", Value(1e6), "1e+06"},
      {"float small", Value(0.00001), "1e-05"},
      {"float32", Value::Float32(0.1f), "0.1"},
      {"named string", Value::RecordOf(std::make_shared<Mode>()), "acceptEdits"},
      {"text form", Value::RecordOf(std::make_shared<Described>()), "described"},
      {"absent", Value(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tool::StringValue(c.v), c.text) << c.name;
  // Containers and byte strings render as some non-empty text.
  EXPECT_FALSE(tool::StringValue(Value(JsonObject{{"a", 1}})).empty());
  // Even an empty list renders as some text, so a non-empty result does not prove that there are
  // items.
  EXPECT_FALSE(tool::StringValue(Value::StringListOf({})).empty());
  EXPECT_NE(tool::StringValue(Value::Bytes("ab")), "ab");  // bytes are not read as text
  EXPECT_FALSE(tool::StringValue(Value::Bytes("ab")).empty());
}

TEST(InputValues, BoolValueTakesTrueAndNonZeroNatives) {
  struct Case {
    const char* name;
    Value v;
    bool value;
  };
  // Among native numbers only int64 and float64 count when non-zero; int32, uint64 and float32
  // give false even for 1 or 2. NaN is true because it does not equal zero. Of the strings, only
  // "true" counts, in any case and with blanks around it.
  const Case cases[] = {
      {"true", Value(true), true},
      {"false", Value(false), false},
      {"string true padded", Value("  TrUe \t"), true},
      {"string yes", Value("yes"), false},
      {"string 1", Value("1"), false},
      {"string on", Value("on"), false},
      {"int64 2", Value(2), true},
      {"int64 0", Value(0), false},
      {"int32 2", Value::Int32(2), false},
      {"uint64 2", Value::Uint64(2), false},
      {"float64 0.5", Value(0.5), true},
      {"float64 0", Value(0.0), false},
      {"float64 NaN", Value(std::nan("")), true},
      {"float32 1", Value::Float32(1.0f), false},
      {"exact 1", Value::Number("1"), false},
      {"absent", Value(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(tool::BoolValue(c.v), c.value) << c.name;
}

}  // namespace
}  // namespace quarn::tool
