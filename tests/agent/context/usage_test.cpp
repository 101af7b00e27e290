/*
 * Checks how token usage is added up, from single values through nested objects to the cloning of
 * values. The numeric kind of a sum matters as much as its amount, and a total must not disturb
 * copies handed out earlier.
 */
#include "agent/context/usage.h"

#include "fixture.h"

namespace quarn::context::testing {
namespace {

using jsonvalue::Value;

TEST(UsageArithmetic, CombinesNumbersByKind) {
  struct Case {
    Value existing, add;
    std::string want;
    jsonvalue::Kind kind;
  };
  // A whole sum is an int64 even if one side was 2.0, a fraction makes it float64, and Float32
  // keeps its kind. The largest int64 plus 1 moves to float64 instead of wrapping. An added value
  // that is no number replaces the old one, and an absent one leaves the result absent.
  const Case cases[] = {
      {Value::Number("3"), Value::Number("2"), "5", jsonvalue::Kind::kInt64},
      {Value(3), Value(0.5), "3.5", jsonvalue::Kind::kFloat64},
      {Value(3), Value(2.0), "5", jsonvalue::Kind::kInt64},
      {Value::Number("3"), Value::Number("2.0"), "5", jsonvalue::Kind::kInt64},
      {Value::Float32(1.5f), Value(1), "2.5", jsonvalue::Kind::kFloat32},
      {Value::Number("9223372036854775807"), Value::Number("1"), "9223372036854776000",
       jsonvalue::Kind::kFloat64},
      {Value::Number("3"), Value("2"), "\"2\"", jsonvalue::Kind::kString},
      {Value(), Value(4), "4", jsonvalue::Kind::kInt64},
      {Value(4), Value(), "null", jsonvalue::Kind::kAbsent},
  };
  for (const auto& c : cases) {
    Value got = accumulateUsageValue(c.existing, c.add);
    // The kind is compared separately because an integer 5 and a float 5 print the same.
    EXPECT_EQ(got.kind(), c.kind) << Json(c.existing) << " + " << Json(c.add);
    EXPECT_EQ(Json(got), c.want) << Json(c.existing) << " + " << Json(c.add);
  }
}

TEST(UsageArithmetic, NestedObjectsAreSummedOnNewObjects) {
  jsonvalue::Object total = Obj(R"({"input_tokens":1,"cache_creation":{"a":1,"b":2}})");
  // Both objects share the nested cache_creation here. Adding 10 to its a must therefore build a
  // new object; a sum in place would turn the earlier copy's 1 into 11.
  jsonvalue::Object earlier = total;  // a one-level copy handed out before
  accumulateUsage(total, Obj(R"({"input_tokens":2,"cache_creation":{"a":10,"c":5},"x":"t"})"));
  EXPECT_EQ(Json(total), R"({"cache_creation":{"a":11,"b":2,"c":5},"input_tokens":3,"x":"t"})");
  EXPECT_EQ(Json(earlier), R"({"cache_creation":{"a":1,"b":2},"input_tokens":1})");
}

TEST(UsageArithmetic, CloneEmptiesObjectsToNull) {
  // The empty object becomes null even inside a list, whereas an absent value stays absent.
  EXPECT_EQ(Json(deepCloneUsageValue(Value(jsonvalue::List{Value(jsonvalue::Object::New()), Value(1)}))),
            "[null,1]");
  EXPECT_TRUE(deepCloneUsageValue(Value()).IsAbsent());
}

}  // namespace
}  // namespace quarn::context::testing
