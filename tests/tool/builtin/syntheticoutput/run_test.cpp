/*
 * Checks that a structured answer is accepted or refused according to a JSON schema, and that each
 * refusal names the exact spot at fault. Most cases start as JSON text, are parsed, and go through
 * Run, which examines the schema before the answer and puts its verdict in the first content
 * block. The two kinds of refusal carry different prefixes, so a test can tell a broken schema
 * from a bad answer. Other cases call the number, keyword and value helpers directly. The last
 * tests build a SessionSchema, whose definition fault can be read before any call, and hand it to
 * RunWithSchema.
 */
#include "tool/builtin/syntheticoutput/run.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json.h"
#include "tool/builtin/syntheticoutput/internal.h"

namespace quarn::syntheticoutput {
namespace {

using testing::Json;
using testing::Obj;

// The result text of the answer |input| against |schema|.
std::string answer(std::string_view schema, std::string_view input, std::string name = "StructuredOutput") {
  tool::Request r;
  r.Name = std::move(name);
  r.Input = Obj(input);
  // An empty schema string stands for an empty object, which sets no constraints.
  auto result = Run(platform::Context::Background(), schema.empty() ? jsonvalue::Object() : Obj(schema), r);
  EXPECT_TRUE(result.has_value());
  // EXPECT_TRUE does not stop the function, so this guard is what keeps a failed or empty result
  // from being dereferenced.
  if (!result || result->Content.empty()) return "";
  return result->Content[0].Text;
}

constexpr const char* kOK = "Structured output provided successfully";

TEST(StructuredOutputTest, ABrokenSchemaIsReportedAsTheSchemasFault) {
  // Each message starts with a path from "root" that grows by a keyword, a property name or an
  // index in brackets, as in root.anyOf[1]. A fault under properties.a.items is found although the
  // answer has no member "a", so the whole definition is walked, not only the parts the answer
  // touches.
  struct Case {
    const char* schema;
    const char* message;
  } cases[] = {
      {R"({"type":""})", "root.type: expected string or array of strings"},
      {R"({"type":[]})", "root.type: expected string or array of strings"},
      {R"({"type":"float"})", R"(root.type: unsupported type "float")"},
      {R"({"items":[{}]})", "root.items: expected schema object"},
      {R"({"anyOf":[{},3]})", "root.anyOf[1]: expected schema object"},
      {R"({"oneOf":{}})", "root.oneOf: expected array of schemas"},
      {R"({"exclusiveMinimum":true})", "root.exclusiveMinimum: expected number"},
      {R"({"minLength":1.5})", "root.minLength: expected non-negative integer"},
      {R"({"minItems":-1})", "root.minItems: expected non-negative integer"},
      {R"({"multipleOf":0})", "root.multipleOf: expected number greater than zero"},
      {R"({"required":["a",1]})", "root.required[1]: expected string"},
      {R"({"required":"a"})", "root.required: expected array of strings"},
      {R"({"pattern":"("})", R"(root.pattern: invalid pattern "(")"},
      {R"({"patternProperties":{"(":{}}})", R"(root.patternProperties.(: invalid pattern "(")"},
      {R"({"additionalProperties":null})", "root.additionalProperties: expected boolean or schema object"},
      {R"({"properties":{"a":{"items":{"minimum":"1"}}}})", "root.properties.a.items.minimum: expected number"},
      {R"({"properties":{"name":{"type":"text"}}})", R"(root.properties.name.type: unsupported type "text")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(c.schema, R"({"x":1})"), std::string("Invalid structured output schema: ") + c.message)
        << c.schema;
  }
  // Accepted shapes.
  for (const char* schema : {R"({"type":["object",5]})", R"({"minLength":2.0,"maxItems":0})",
                             R"({"anyOf":[{}],"items":{}})", R"({"format":7,"$ref":"#/x"})"}) {
    // These pass for different reasons: one string in a type list is enough and the 5 is passed
    // over, 2.0 counts as a whole number, and the values of "format" and "$ref" are not checked.
    EXPECT_EQ(answer(schema, "{}"), kOK) << schema;
  }
}

TEST(StructuredOutputTest, TheAnswerMustFitTheSchema) {
  // Keywords tied to a kind of value work only when the schema declares that type. "required"
  // without "type":"object" lets {} through, and maxLength under propertyNames does nothing until
  // "type":"string" is added. A matching anyOf settles the verdict before the sibling "type" is
  // read, so 7 fits there despite "string". An empty enum rejects every value, and a const of null
  // is still compared, so 0 fails it.
  struct Case {
    const char* schema;
    const char* input;
    const char* message;  // empty: the answer fits
  } cases[] = {
      {R"({"type":"object","required":["name"]})", "{}", R"(root: missing required property "name")"},
      {R"({"required":["name"]})", "{}", ""},
      {R"({"type":"object","properties":{"age":{"type":"integer","minimum":0}}})", R"({"age":-1})",
       "root.age: expected >= 0"},
      {R"({"type":"object","properties":{"age":{"type":"integer","minimum":0}}})", R"({"age":2.5})",
       "root.age: expected integer"},
      {R"({"type":"object","properties":{"age":{"type":"integer","minimum":0}}})", R"({"age":2.0})", ""},
      {R"({"type":"object","properties":{"note":{"type":["string","null"]}}})", R"({"note":5})",
       "root.note: expected string or null"},
      {R"({"type":"object","properties":{"note":{"type":["string","null"]}}})", R"({"note":null})", ""},
      {R"({"type":"object","properties":{"n":{"anyOf":[{"type":"number"}],"type":"string"}}})", R"({"n":7})", ""},
      {R"({"oneOf":[{},{}]})", "{}", "root: matches 2 schemas, expected exactly one"},
      {R"({"oneOf":[{"type":"string"}]})", "{}", "root: matches 0 schemas, expected exactly one"},
      {R"({"type":"object","properties":{"n":{"type":"number","multipleOf":0.1}}})", R"({"n":0.3})", ""},
      {R"({"type":"object","properties":{"n":{"type":"number","multipleOf":3}}})", R"({"n":10})",
       "root.n: expected multiple of 3"},
      {R"({"type":"object","properties":{"s":{"type":"string","maxLength":3}}})", R"({"s":"日本語"})", ""},
      {R"({"type":"object","properties":{"s":{"type":"string","pattern":"^a"}}})", R"({"s":"ba"})",
       R"(root.s: string does not match pattern "^a")"},
      {R"({"type":"object","properties":{"s":{"type":"string","pattern":"a"}}})", R"({"s":"ba"})", ""},
      {R"({"type":"object","properties":{"n":{"type":"number","exclusiveMaximum":10}}})", R"({"n":10})",
       "root.n: expected < 10"},
      {R"({"type":"object","properties":{"n":{"type":"number","minimum":0.5}}})", R"({"n":0.25})",
       "root.n: expected >= 0.5"},
      {R"({"type":"object","properties":{"list":{"type":"array","minItems":2}}})", R"({"list":[1]})",
       "root.list: expected at least 2 items"},
      {R"({"type":"object","properties":{},"patternProperties":{"^x-":{}},"additionalProperties":false})",
       R"({"x-a":1})", ""},
      {R"({"type":"object","patternProperties":{"^x-":{}},"additionalProperties":false})", R"({"x-a":1,"id":2})",
       R"(root: additional property "id" is not allowed)"},
      {R"({"type":"object","properties":{"tags":{"type":"array","items":{"type":"string"}}}})",
       R"({"tags":["a","b",3]})", "root.tags[2]: expected string"},
      {R"({"type":"object","properties":{"l":{"type":"array","uniqueItems":true}}})",
       R"({"l":[{"a":1,"b":2},{"b":2,"a":1}]})", "root.l: items must be unique"},
      {R"({"type":"object","propertyNames":{"type":"string","maxLength":3}})", R"({"abcd":1})",
       "root.propertyNames: expected string length at most 3"},
      {R"({"type":"object","propertyNames":{"maxLength":3}})", R"({"abcd":1})", ""},
      {R"({"enum":[]})", "{}", "root: value is not one of the allowed enum values"},
      {R"({"type":"object","properties":{"k":{"const":null}}})", R"({"k":0})", "root.k: value does not match const"},
      {R"({"not":{"type":"object"}})", "{}", "root: matches disallowed schema"},
  };
  // Other rows rest on finer rules. 0.3 counts as a multiple of 0.1, which a plain binary
  // remainder would deny. "日本語" is nine bytes but three characters, so maxLength 3 admits it.
  // Patterns search anywhere unless anchored: "a" is found in "ba", "^a" is not. Objects with the
  // same members in another order are duplicates for uniqueItems. A name matched by
  // patternProperties is not an additional property.
  for (const Case& c : cases) {
    const std::string want =
        *c.message ? std::string("Output does not match required schema: ") + c.message : std::string(kOK);
    EXPECT_EQ(answer(c.schema, c.input), want) << c.schema << " " << c.input;
  }
}

TEST(StructuredOutputTest, SuccessCarriesACopyOfTheAnswerAndTheCalledName) {
  tool::Request r;
  r.Name = "SyntheticOutput";
  r.Input = Obj(R"({"answer":42})");
  auto result = syntheticoutput::Run(platform::Context::Background(), jsonvalue::Object(), r);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->IsError);
  // The metadata repeats the name the tool was called by, here different from the default in the
  // answer helper.
  EXPECT_EQ(Json(result->Metadata), R"({"toolName":"SyntheticOutput"})");
  // Changing the request afterwards must not show in the result, which would happen if the two
  // shared storage.
  r.Input.Set("answer", 1);
  EXPECT_EQ(Json(result->StructuredOutput), R"({"answer":42})");
}

}  // namespace
}  // namespace quarn::syntheticoutput

namespace quarn::syntheticoutput {
namespace {

TEST(StructuredOutputSchemaTest, NumbersAreWrittenPlainAndComparedExactly) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {{5, "5"}, {-3, "-3"}, {0.5, "0.5"}, {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
               {0.1 + 0.2, "0.30000000000000004"}};
  for (const Case& c : cases) EXPECT_EQ(formatNumber(c.x), c.text) << c.text;
  EXPECT_TRUE(numberIsMultipleOf(0.3, 0.1));
  EXPECT_FALSE(numberIsMultipleOf(10, 3));
  // A zero divisor answers false instead of dividing.
  EXPECT_FALSE(numberIsMultipleOf(1, 0));

  // Numbers are equal by value and not by spelling: 1.0 equals 1, and 10e-1 equals 1. The two
  // twenty-digit integers differ by one but round to the same double, so comparing them as doubles
  // would wrongly accept the answer. The string "1" does not equal the number 1. In the last row
  // the two bytes c3 a9 form one character, giving length 3 from four bytes.
  struct ValueCase {
    const char* schema;
    const char* input;
    const char* message;  // empty: the answer fits
  } values[] = {
      {R"({"type":"object","properties":{"n":{"enum":[1]}}})", R"({"n":1.0})", ""},
      {R"({"type":"object","properties":{"n":{"const":10e-1}}})", R"({"n":1})", ""},
      {R"({"type":"object","properties":{"n":{"const":12345678901234567890}}})", R"({"n":12345678901234567891})",
       "root.n: value does not match const"},
      {R"({"type":"object","properties":{"n":{"enum":["1"]}}})", R"({"n":1})",
       "root.n: value is not one of the allowed enum values"},
      {R"({"type":"object","properties":{"n":{"type":"number","maximum":0.0000001}}})", R"({"n":1})",
       "root.n: expected <= 0.0000001"},
      // A member whose value is null is present.
      {R"({"type":"object","required":["a"]})", R"({"a":null})", ""},
      // Lengths count code points, an invalid byte as one.
      {R"({"type":"object","properties":{"s":{"type":"string","minLength":4}}})", "{\"s\":\"ab\xc3\xa9\"}",
       "root.s: expected string length at least 4"},
  };
  for (const ValueCase& c : values) {
    tool::Request r;
    r.Input = testing::Obj(c.input);
    auto result = syntheticoutput::Run(platform::Context::Background(), testing::Obj(c.schema), r);
    // ASSERT is needed here because the next lines index into the result.
    ASSERT_TRUE(result);
    const std::string want = *c.message ? std::string("Output does not match required schema: ") + c.message
                                        : std::string("Structured output provided successfully");
    EXPECT_EQ(result->Content[0].Text, want) << c.schema << " " << c.input;
  }
  // The value is built directly, not parsed, so that the stray byte reaches the length check. It
  // counts as one character: "ab" plus ff makes 3, above the limit of 2.
  EXPECT_EQ(validateJSONSchemaValue(jsonvalue::Value(std::string("ab\xff")),
                                    testing::Obj(R"({"type":"string","maxLength":2})"), "root"),
            "root: expected string length at most 2");
}

// Calls the keyword checks on their own. They return nullopt when the keyword is well formed,
// otherwise the message with the given path in front.
TEST(StructuredOutputSchemaTest, TheKeywordReadersOfTheDefinitionCheck) {
  EXPECT_EQ(validateSchemaTypeKeyword(testing::Parse(R"(["string",5])"), "p.type"), std::nullopt);
  EXPECT_EQ(validateSchemaTypeKeyword(testing::Parse(R"([5])"), "p.type"),
            "p.type: expected string or array of strings");
  // An empty name inside a list is an unsupported type, not a malformed list, so the message
  // differs from the one for [5].
  EXPECT_EQ(validateSchemaTypeKeyword(jsonvalue::Value::StringListOf({"string", ""}), "p.type"),
            R"(p.type: unsupported type "")");
  EXPECT_EQ(validateStringArrayKeyword(jsonvalue::Value::StringListOf({}), "p.required"), std::nullopt);
  // An empty list still has a kind: one made for strings passes, one made for objects is refused
  // although it holds no element of the wrong type.
  EXPECT_EQ(validateStringArrayKeyword(jsonvalue::Value::ObjectListOf({}), "p.required"),
            "p.required: expected array of strings");
  EXPECT_EQ(nonNegativeIntegerValue(testing::Parse("2.0")), 2);
  EXPECT_EQ(nonNegativeIntegerValue(testing::Parse("0")), 0);
  EXPECT_EQ(nonNegativeIntegerValue(testing::Parse("-1")), std::nullopt);
  EXPECT_EQ(nonNegativeIntegerValue(testing::Parse("1.5")), std::nullopt);
  // Text that looks like a number is not converted.
  EXPECT_EQ(nonNegativeIntegerValue(testing::Parse(R"("3")")), std::nullopt);
  // A string-valued object counts as a schema object.
  jsonvalue::Object stringForm{{"items", jsonvalue::Value::StringMapOf({{"type", "float"}})}};
  EXPECT_EQ(validateJSONSchemaDefinition(stringForm, "root"), R"(root.items.type: unsupported type "float")");
  // The map of strings is a valid object in itself, but under "properties" each member has to be a
  // schema, and "b" is not one. The fault is placed on the keyword, not on "a".
  EXPECT_EQ(validateJSONSchemaDefinition(
                jsonvalue::Object{{"properties", jsonvalue::Value::StringMapOf({{"a", "b"}})}}, "root"),
            "root.properties: expected object");
}

TEST(StructuredOutputSchemaTest, AHostSchemaCannotExhaustTheRuntime) {
  // A pattern whose program would be large is refused as the schema's own
  // fault, before any answer is read.
  tool::Request r;
  r.Input = testing::Obj(R"({"s":"a"})");
  // JSON decoding turns the doubled backslash into a single one, so the pattern is \pL{100}. The
  // message quotes it with the backslash escaped again, which is why the expected text shows two.
  auto result = syntheticoutput::Run(platform::Context::Background(),
                    testing::Obj(R"({"type":"object","properties":{"s":{"type":"string","pattern":"\\pL{100}"}}})"), r);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->IsError);
  EXPECT_EQ(result->Content[0].Text,
            R"(Invalid structured output schema: root.properties.s.pattern: invalid pattern "\\pL{100}")");

  // A schema nested deeper than the walk goes is refused, not recursed into.
  jsonvalue::Object deep = jsonvalue::Object::New();
  // Builds the schema from the inside out, each turn wrapping the previous one in another "not".
  // The 5000 levels are far beyond the limit of 256.
  for (int i = 0; i < 5000; ++i) deep = jsonvalue::Object{{"not", deep}};
  SessionSchema schema(deep);
  // The fault is already there after construction, before any answer has been offered.
  ASSERT_TRUE(schema.DefinitionFault());
  // The path repeats ".not" for every level walked, so only the end of the message is compared
  // here and only its start below.
  EXPECT_TRUE(schema.DefinitionFault()->ends_with(": schema nests deeper than 256 levels")) << *schema.DefinitionFault();
  result = RunWithSchema(platform::Context::Background(), schema, r);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Content[0].Text.starts_with("Invalid structured output schema: root.not.not.not"));
}

// One SessionSchema serves six calls in two rounds of the same three inputs. The second round must
// give the same texts, which shows that neither a success nor a refusal leaves anything in the
// schema that sways a later call.
TEST(StructuredOutputSchemaTest, ASessionSchemaIsCheckedOnceAndServesEveryCall) {
  // The two patterns do different jobs: "^x-" selects members by name and "^v[0-9]+$" tests their
  // values. So "x-a" with "12" fails on its value, while "y" fails on its name because additional
  // properties are forbidden.
  SessionSchema schema(testing::Obj(
      R"({"type":"object","patternProperties":{"^x-":{"type":"string","pattern":"^v[0-9]+$"}},"additionalProperties":false})"));
  EXPECT_FALSE(schema.DefinitionFault());
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {R"({"x-a":"v12"})", "Structured output provided successfully"},
      {R"({"x-a":"12"})", R"(Output does not match required schema: root.x-a: string does not match pattern "^v[0-9]+$")"},
      {R"({"y":"v1"})", R"(Output does not match required schema: root: additional property "y" is not allowed)"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      tool::Request r;
      r.Input = testing::Obj(c.input);
      auto result = RunWithSchema(platform::Context::Background(), schema, r);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->Content[0].Text, c.text) << c.input;
    }
  }
  // An empty session schema admits anything.
  SessionSchema none{jsonvalue::Object()};
  tool::Request r;
  r.Input = testing::Obj(R"({"any":1})");
  EXPECT_EQ(RunWithSchema(platform::Context::Background(), none, r)->Content[0].Text,
            "Structured output provided successfully");
}

}  // namespace
}  // namespace quarn::syntheticoutput
