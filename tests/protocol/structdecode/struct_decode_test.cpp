/*
 * Checks a field-by-field decoder that fills a plain struct from a JSON value and reports type
 * mismatches as errors. The tests go through DecodeSample, which binds keys to members of each
 * supported kind and calls itself for child records. They cover key matching, null and missing
 * values, exact error texts, and values built in code instead of parsed. The last test covers
 * FloatNumbers, which converts the numbers in a value tree to doubles and fails when one does not
 * fit.
 */
#include "protocol/structdecode/struct_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "support/json.h"

namespace quarn::structdecode {
namespace {

using quarn::testing::Parse;

using jsonvalue::Object;
using jsonvalue::Value;

// The optional members can tell a missing or null key from false or an empty list; the plain ones
// keep their initial value in those cases.
struct Sample {
  std::string Name;
  bool Flag = false;
  std::optional<bool> Maybe;
  int64_t Count = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> Platforms;
  jsonvalue::StringMap Env;
  Object Extra;
  std::vector<Sample> Children;
};

// The calls on f return nothing that is checked here, so a mismatch surfaces only through Finish,
// which must run before s is returned. Passing DecodeSample to RecordList makes nesting work to
// whatever depth the input has.
platform::Result<Sample> DecodeSample(const Value& v) {
  Fields f(v, "Sample");
  Sample s;
  f.String("name", s.Name);
  f.Bool("flag", s.Flag);
  f.OptBool("maybe", s.Maybe);
  f.Int("count", s.Count);
  f.Float("ratio", s.Ratio);
  f.StringList("tags", s.Tags);
  f.OptStringList("platforms", s.Platforms);
  f.StringMap("env", s.Env);
  f.Object("extra", s.Extra);
  f.RecordList("children", s.Children, DecodeSample);
  if (auto done = f.Finish(); !done) return std::unexpected(done.error());
  return s;
}

TEST(StructDecodeTest, KeysMatchExactlyThenFoldedAndUnknownKeysAreIgnored) {
  // The exact key wins although the folded "NAME" comes first in the text. The lone long s folds
  // to "s", which is no field of Sample, so its number is ignored like any unknown key.
  auto s = DecodeSample(Parse(
      R"({"NAME":"folded","name":"exact","FLAG":true,"Count":7,"unknown":[1,2],"ſ":1,"tagſ":["x"]})"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Name, "exact");
  EXPECT_TRUE(s->Flag);
  EXPECT_EQ(s->Count, 7);
  // U+017F (long s) folds to "s", as Unicode simple folding says.
  EXPECT_EQ(s->Tags, std::vector<std::string>{"x"});

  // Keys fold alike exactly when EqualFold calls them equal: dotted and
  // dotless i have case mappings onto "i" but do not fold to it.
  struct Case {
    std::string json;
    double ratio;
  };
  // The last two rows guard against loose comparison: a key with a trailing NUL must not match as
  // if the text ended there, and a mere prefix such as "rati" is a different key.
  const Case cases[] = {
      {R"({"RATIO":1.5})", 1.5},
      {R"({"Ratio":1.5})", 1.5},
      {R"({"ratıo":1.5})", 0},  // U+0131
      {R"({"RATİO":1.5})", 0},  // U+0130
      {R"({"ratio\u0000":1.5})", 0},
      {R"({"rati":1.5})", 0},
  };
  for (const Case& c : cases) {
    auto r = DecodeSample(Parse(c.json));
    ASSERT_TRUE(r.has_value()) << c.json;
    EXPECT_EQ(r->Ratio, c.ratio) << c.json;
  }
}

TEST(StructDecodeTest, NullLeavesFieldsEmptyAndPresentEmptyListsStayPresent) {
  // A null list element is not skipped: it becomes a default Sample, so the list keeps its length
  // of 2 and the positions of its elements.
  auto s = DecodeSample(Parse(R"({"name":null,"maybe":null,"platforms":[],"children":[null,{"name":"c"}]})"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Name, "");
  EXPECT_FALSE(s->Maybe.has_value());
  ASSERT_TRUE(s->Platforms.has_value());
  EXPECT_TRUE(s->Platforms->empty());
  ASSERT_EQ(s->Children.size(), 2u);
  EXPECT_EQ(s->Children[0].Name, "");
  EXPECT_EQ(s->Children[1].Name, "c");

  auto missing = DecodeSample(Parse(R"({"maybe":false})"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->Platforms.has_value());
  EXPECT_EQ(missing->Maybe, std::optional<bool>(false));

  // A default-constructed Value decodes like an object without keys, without an error.
  auto absent = DecodeSample(Value());
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->Name, "");
}

TEST(StructDecodeTest, WrongJSONTypesFail) {
  struct Case {
    std::string json;
    std::string message;
  };
  // For int64 fields the message quotes the number as written, so 1e3 is refused in that form
  // although it equals 1000. 9223372036854775808 is one above the largest int64. An error inside a
  // list element names the element's type, string rather than []string, and one inside a child
  // names the child's field without the path to it.
  const Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into field Sample.name of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Sample.flag of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Sample.count of type int64"},
      {R"({"count":1e3})", "json: cannot unmarshal number 1e3 into field Sample.count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Sample.count of type int64"},
      {R"({"ratio":"0.5"})", "json: cannot unmarshal string into field Sample.ratio of type float64"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Sample.tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into field Sample.tags of type string"},
      {R"({"env":{"A":true}})", "json: cannot unmarshal bool into field Sample.env of type string"},
      {R"({"extra":[]})", "json: cannot unmarshal array into field Sample.extra of type map[string]any"},
      {R"({"children":{}})", "json: cannot unmarshal object into field Sample.children of type []object"},
      {R"({"children":[{"flag":1}]})", "json: cannot unmarshal number into field Sample.flag of type bool"},
      {R"({"children":["x"]})", "json: cannot unmarshal string into value of type Sample"},
      {R"([1])", "json: cannot unmarshal array into value of type Sample"},
      {R"("text")", "json: cannot unmarshal string into value of type Sample"},
  };
  for (const Case& c : cases) {
    auto s = DecodeSample(Parse(c.json));
    ASSERT_FALSE(s.has_value()) << c.json;
    EXPECT_EQ(s.error().message(), c.message) << c.json;
    // Callers can find the failure by its type, not only by its text.
    EXPECT_NE(s.error().As<TypeError>(), nullptr) << c.json;
  }
}

TEST(StructDecodeTest, ValuesPlacedByCodeReadAsTheirJSONForm) {
  struct Named final : jsonvalue::Record {
    platform::Result<Value> ToJSON() const override { return Value("named"); }
  };
  // Values need not have the field's own C++ type, only a JSON form that suits it: the double 3.0
  // fits an integer field, an Int32 fits a double, and a Record is read through what its ToJSON
  // returns. The empty tag is kept.
  Object m{{"name", Value::RecordOf(std::make_shared<Named>())},
           {"count", Value::Float64(3.0)},
           {"ratio", Value::Int32(2)},
           {"tags", Value::StringListOf({"a", ""})},
           {"env", Value::StringMapOf({{"K", "V"}})},
           {"children", Value::ObjectListOf({Object{{"name", Value("kid")}}})}};
  auto s = DecodeSample(Value(m));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Name, "named");
  EXPECT_EQ(s->Count, 3);
  EXPECT_EQ(s->Ratio, 2.0);
  EXPECT_EQ(s->Tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(s->Env.at("K"), "V");
  ASSERT_EQ(s->Children.size(), 1u);
  EXPECT_EQ(s->Children[0].Name, "kid");

  // None of these is an int64: 3.5 has a fraction, UINT64_MAX is above the range, and NaN is no
  // number at all.
  for (const Value& bad : {Value::Float64(3.5), Value::Uint64(UINT64_MAX), Value::Float64(NAN)}) {
    auto r = DecodeSample(Value(Object{{"count", bad}}));
    EXPECT_FALSE(r.has_value()) << jsonvalue::DefaultText(bad);
  }
}

TEST(StructDecodeTest, FloatNumbersTurnsExactNumbersIntoDoubles) {
  // 12345678901234567890 is too large for int64, and a double holds it only rounded, hence the
  // comparison with EXPECT_DOUBLE_EQ. The nested 2.5 checks that conversion reaches objects inside
  // lists.
  auto v = FloatNumbers(Parse(R"({"big":12345678901234567890,"list":[1,{"x":2.5}]})"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Get("big").kind(), jsonvalue::Kind::kFloat64);
  EXPECT_DOUBLE_EQ(v->Get("big").AsDouble(), 12345678901234567890.0);
  EXPECT_EQ(v->Get("list").At(1).Get("x").kind(), jsonvalue::Kind::kFloat64);
  // 1e400 exceeds the largest double, about 1.8e308, and must fail instead of turning into
  // infinity.
  EXPECT_FALSE(FloatNumbers(Parse("1e400")).has_value());
  EXPECT_FALSE(FloatNumbers(Value(NAN)).has_value());
}

}  // namespace
}  // namespace quarn::structdecode
