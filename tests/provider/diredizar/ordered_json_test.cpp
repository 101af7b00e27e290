/*
 * Tests the writer that gives request bodies a fixed key order. Text is decoded into objects,
 * marshalPayload walks them while tracking a path such as payload.tools[], and the output is
 * compared byte for byte. Keys known for a path come first in a set order and the others follow by
 * byte order. Further tests cover scalars, raw JSON that is copied as it stands, very deep trees
 * and the helpers that work out path and order.
 */
#include "provider/diredizar/internal.h"
#include "provider/diredizar/ordered_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "provider/diredizar/json_helpers.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using testing::DecodeObject;
using testing::Marshal;

TEST(OrderedJSONTest, FixedOrdersByExactPathThenBytes) {
  struct Case {
    std::string name;
    std::string input;  // decoded, so its keys start in byte order
    std::string want;
  };
  // Names under "properties" are data, not known keys, so they are sorted by bytes: path, content,
  // mode come out as content, mode, path. Within one property the schema order applies, which puts
  // "type" ahead of "items". In the input schema "$defs" comes last although "$" sorts before
  // letters. The list "required" keeps its order, since only object keys are moved.
  const std::vector<Case> cases = {
      {"payload", R"({"stream":true,"zeta":1,"messages":[],"model":"m"})",
       R"({"model":"m","messages":[],"stream":true,"zeta":1})"},
      {"message block",
       R"({"messages":[{"content":[{"citations":null,"cache_control":{"scope":"global","type":"ephemeral","ttl":"1h"},"text":"t","type":"text"}],"role":"user"}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"t","cache_control":{"type":"ephemeral","ttl":"1h","scope":"global"},"citations":null}]}]})"},
      {"input schema",
       R"({"tools":[{"input_schema":{"properties":{},"$defs":{},"type":"object","required":["a"]},"name":"n"}]})",
       R"({"tools":[{"name":"n","input_schema":{"type":"object","properties":{},"required":["a"],"$defs":{}}}]})"},
      {"property schema and nested items",
       R"({"tools":[{"input_schema":{"properties":{"path":{"type":"string","description":"d"},"content":{"items":{"type":"string","description":"x"},"type":"array"},"mode":{"enum":["b","a"],"default":"a"}},"required":["path","content"]}}]})",
       R"({"tools":[{"input_schema":{"properties":{"content":{"type":"array","items":{"description":"x","type":"string"}},"mode":{"default":"a","enum":["b","a"]},"path":{"description":"d","type":"string"}},"required":["path","content"]}}]})"},
      {"properties anywhere are property schemas",
       R"({"extra":{"properties":{"p":{"type":"t","description":"d"}}}})",
       R"({"extra":{"properties":{"p":{"description":"d","type":"t"}}}})"},
      {"nested properties inside a property",
       R"({"tools":[{"input_schema":{"properties":{"o":{"type":"object","properties":{"q":{"type":"s","default":1}}}}}}]})",
       R"({"tools":[{"input_schema":{"properties":{"o":{"type":"object","properties":{"q":{"default":1,"type":"s"}}}}}}]})"},
      {"tool, system, metadata, thinking, output config",
       R"({"tools":[{"cache_control":{"type":"ephemeral"},"defer_loading":true,"strict":true,"eager_input_streaming":true,"description":"","name":"n"}],"system":[{"text":"s","type":"text"}],"metadata":{"client":"c","user_id":"u"},"thinking":{"budget_tokens":5,"type":"enabled"},"output_config":{"format":{"schema":{},"type":"json_schema"},"task_budget":{"remaining":0,"total":9,"type":"tokens"},"effort":"max"}})",
       R"({"system":[{"type":"text","text":"s"}],"tools":[{"name":"n","description":"","strict":true,"eager_input_streaming":true,"defer_loading":true,"cache_control":{"type":"ephemeral"}}],"metadata":{"user_id":"u","client":"c"},"thinking":{"type":"enabled","budget_tokens":5},"output_config":{"effort":"max","task_budget":{"type":"tokens","total":9,"remaining":0},"format":{"type":"json_schema","schema":{}}}})"},
      {"null keeps its place", R"({"zeta":null,"model":null,"messages":null})",
       R"({"model":null,"messages":null,"zeta":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Marshal(DecodeObject(c.input)), c.want) << c.name;
}

TEST(OrderedJSONTest, ScalarsWithoutHTMLEscaping) {
  Object body;
  // The characters <, > and & stay as they are, while U+2028, U+2029 and control characters are
  // written as escapes.
  body.Set("a", "<a&b> \u2028\u2029 \"q\" \\ \n\t\x01");
  body.Set("b", std::string("bad\xff", 4));
  // The numbers c to f sit around the points where the notation changes: 0.000001 is still written
  // in decimals, 1e-7 and 1e21 with an exponent, as JavaScript does.
  body.Set("c", 0.000001);
  body.Set("d", 1e-7);
  body.Set("e", 1e21);
  body.Set("f", 123456789.5);
  body.Set("g", Value::Int64(-42));
  body.Set("h", Value::StringListOf({"<x>"}));
  body.Set("i", Value::StringMapOf({{"k", "&"}}));
  EXPECT_EQ(Marshal(body),
            "{\"a\":\"<a&b> \\u2028\\u2029 \\\"q\\\" \\\\ \\n\\t\\u0001\",\"b\":\"bad\\ufffd\","
            "\"c\":0.000001,\"d\":1e-7,\"e\":1e+21,\"f\":123456789.5,\"g\":-42,\"h\":[\"<x>\"],"
            "\"i\":{\"k\":\"&\"}}");

  Object bad;
  // JSON has no form for infinity, so the whole call fails.
  bad.Set("x", std::numeric_limits<double>::infinity());
  EXPECT_FALSE(marshalPayload(bad).has_value());
}

TEST(OrderedJSONTest, RawValuesAreCheckedAndCopiedByteForByte) {
  // The odd spacing, the line break and "b" before "a" would be lost if the text were decoded and
  // written again.
  const std::string schema = "{ \"type\" : \"object\",\n  \"properties\": {\"b\":{}, \"a\":{}} }";
  Object tool;
  tool.Set("name", "n");
  tool.Set("input_schema", RawJSONValue(schema));
  Object body;
  body.Set("tools", List{Value(tool)});
  EXPECT_EQ(Marshal(body), "{\"tools\":[{\"name\":\"n\",\"input_schema\":" + schema + "}]}");

  // An empty text, a cut-off object, two values in a row and a misspelled literal. Each is found
  // only while writing, and the error names the path with [] in place of the index.
  for (std::string bad : {"", "{\"type\":", "{} {}", "nul"}) {
    tool.Set("input_schema", RawJSONValue(bad));
    body.Set("tools", List{Value(tool)});
    auto out = marshalPayload(body);
    ASSERT_FALSE(out.has_value()) << bad;
    EXPECT_EQ(out.error().message(), "provider: invalid raw JSON at payload.tools[].input_schema");
  }

  // Other writers see the raw value's decoded form.
  EXPECT_EQ(jsonvalue::Stringify(RawJSONValue(schema)),
            R"({"properties":{"a":{},"b":{}},"type":"object"})");
}

TEST(OrderedJSONTest, TypedListsAndDeepTrees) {
  Object body;
  // A default-made Object() is null and is written as null; the empty object made by Object::New()
  // below is written as {}.
  body.Set("messages", Value::ObjectListOf({Object{{"content", "x"}, {"role", "user"}}, Object()}));
  EXPECT_EQ(Marshal(body), R"({"messages":[{"role":"user","content":"x"},null]})");

  // Depth beyond any thread stack's recursion budget.
  Value deep = Object::New();
  // Each turn wraps the tree in an object and a list, so 20000 turns nest 40000 containers.
  // Marshalling must not use one stack frame per level.
  for (int i = 0; i < 20000; ++i) deep = Object{{"content", List{deep}}};
  Object wide;
  wide.Set("deep", deep);
  auto out = marshalPayload(wide);
  ASSERT_TRUE(out.has_value());
  std::string want = "{\"deep\":";
  for (int i = 0; i < 20000; ++i) want += "{\"content\":[";
  want += "{}";
  for (int i = 0; i < 20000; ++i) want += "]}";
  want += "}";
  EXPECT_EQ(*out, want);
}

TEST(OrderedJSONTest, KeyOrderHelpers) {
  // The child of a "properties" path drops its own name and becomes "property", so one key order
  // serves properties of any name. Other children append their key, as in payload.tools.
  EXPECT_EQ(childJSONContext("payload.tools[].input_schema.properties", "x"),
            "payload.tools[].input_schema.property");
  EXPECT_EQ(childJSONContext("payload", "tools"), "payload.tools");
  // The list itself has no key order; the path of its elements ends in [].
  EXPECT_TRUE(jsonKeyOrder("payload.tools").empty());
  const Object o = DecodeObject(R"({"text":1,"b":2,"type":3,"a":4})");
  // "type" and "text" are known for system blocks and lead in that order; "a" and "b" follow by
  // bytes.
  EXPECT_EQ(orderedJSONKeys(o, "payload.system[]"), (std::vector<std::string>{"type", "text", "a", "b"}));
}

}  // namespace
}  // namespace quarn::diredizar
