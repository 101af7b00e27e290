/*
 * Pins the exact JSON text that tool input schemas serialize to, including key order, and the
 * parsed view that Map gives of the same schema. Schemas are built either from typed Prop values
 * through ObjectSchema or from free-form key lists through NewJSONSchema. Comparing whole strings
 * means that a reordered key fails a test even where the JSON would mean the same.
 */
#include "tool/schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarn::tool {
namespace {

using jsonvalue::Value;

// The fallback is not valid JSON, so a failed serialization shows up as a mismatch rather than an
// exception.
std::string raw(const JSONSchema& s) { return s.RawJSON().value_or("<failed>"); }

TEST(ToolSchema, EmptyObjectSchema) {
  EXPECT_EQ(raw(ObjectSchema({})),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
            R"("properties":{},"additionalProperties":false})");
  // A default SchemaValue omits additionalProperties altogether, while an empty Object below
  // writes it as {}. ObjectSchema writes false.
  EXPECT_EQ(raw(ObjectSchemaWith({}, {}, SchemaValue())),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
            R"("properties":{}})");
  EXPECT_EQ(raw(ObjectSchemaWith({}, {}, Object({}))),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
            R"("properties":{},"additionalProperties":{}})");
}

TEST(ToolSchema, PropertyKeysInFixedOrder) {
  Prop mode;
  mode.Enum = Enum({"a", "b"});
  mode.Type = "string";
  mode.Description = "Pick <one> & go";
  // A minimum of 0 must still be written; only the unset one in the next Prop is left out.
  Prop count{.Type = "integer", .Minimum = 0};
  Prop unsetMin{.Type = "integer"};
  Prop nested{.Type = "object",
              .Properties = {{"x", Prop{.Type = "string"}}},
              .Required = {"x"},
              .AdditionalProperties = Ref(Prop{.Type = "string"})};
  Prop list{.Type = "array", .MinItems = 1, .Items = Ref(Prop{.Type = "number"})};
  // Properties keep the order given here, so mode precedes count. Keys inside a property follow a
  // fixed order instead: mode sets Enum first, yet description and type come out before it.
  const JSONSchema s = ObjectSchema({{"mode", mode},
                                     {"count", count},
                                     {"plain", unsetMin},
                                     {"nested", nested},
                                     {"list", list}},
                                    {"mode", "count"});
  EXPECT_EQ(raw(s),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
            R"("properties":{"mode":{"description":"Pick <one> & go","type":"string",)"
            R"("enum":["a","b"]},"count":{"type":"integer","minimum":0},)"
            R"("plain":{"type":"integer"},"nested":{"type":"object","properties":{"x":)"
            R"({"type":"string"}},"required":["x"],"additionalProperties":{"type":"string"}},)"
            R"("list":{"type":"array","minItems":1,"items":{"type":"number"}}},)"
            R"("required":["mode","count"],"additionalProperties":false})");
  // Same bytes every time.
  EXPECT_EQ(raw(s), raw(s));

  const auto m = s.Map();
  EXPECT_EQ(m.Get("properties").Get("mode").Get("description"), Value("Pick <one> & go"));
  EXPECT_EQ(m.Get("properties").Get("count").Get("minimum"), Value(0.0));
}

TEST(ToolSchema, GenericValuesAndFailures) {
  // Top-level keys keep their given order, but the object held in a Value comes out sorted: z then
  // a becomes a then z. The angle bracket stays unescaped.
  const JSONSchema s = NewJSONSchema(
      {{"anyOf", Array({Object({{"type", "string"}}), Object({{"type", "boolean"}})})},
       {"meta", Value(jsonvalue::Object{{"z", 1}, {"a", "<"}})},
       {"default", Value::StringListOf({"x", "y"})}});
  EXPECT_EQ(raw(s),
            R"({"anyOf":[{"type":"string"},{"type":"boolean"}],"meta":{"a":"<","z":1},)"
            R"("default":["x","y"]})");

  // JSON has no form for NaN, so RawJSON gives nullopt. Map still returns a present but empty
  // object, so RawJSON is the call that reveals the failure.
  const JSONSchema bad = NewJSONSchema({{"n", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(bad.RawJSON(), std::nullopt);
  EXPECT_TRUE(bad.Map().IsPresent());
  EXPECT_TRUE(bad.Map().empty());
}

}  // namespace
}  // namespace quarn::tool
