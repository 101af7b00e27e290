/*
 * Checks the summaries made of a request's messages, system blocks and tools, which keep types,
 * names, sizes and hashes but leave out the texts themselves. Each test decodes JSON, passes it to
 * a shape function and compares the stringified result, so key order and absent keys count as
 * well. The last test covers the joining of header values.
 */
#include "provider/diredizar/internal.h"
#include "provider/diredizar/request_shape.h"

#include <gtest/gtest.h>

#include "provider/diredizar/json_helpers.h"
#include "provider/diredizar/prompt_cache_diagnostics.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::Value;
using testing::DecodeValue;

// Elements of the wrong type keep their place with empty fields: the trailing 7 becomes a message
// with an empty role and "null" content. For a block in a message the cache_control key alone
// counts, even when its value is null. An id of one space is copied as it is, yet has_id is false.
TEST(RequestShapeTest, MessagesAndBlocks) {
  const Value messages = DecodeValue(
      R"([{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"u1","name":"Read","cache_control":null},{"type":"text"}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"u1","content":"x"},)"
      R"({"type":"tool_result","id":" ","content":[1]},{"type":"tool_result","content":{}},{"type":"tool_result","content":7},)"
      R"({"type":"tool_result","content":true},{"type":"tool_result"},"not an object"]},)"
      R"({"role":"user","content":{}},{"role":"user","content":3},7])");
  EXPECT_EQ(jsonvalue::Stringify(requestShape(messages)),
            R"([{"content":"string","role":"user"},)"
            R"({"content":[{"cache_control":true,"has_id":true,"id":"u1","name":"Read","type":"tool_use"},{"type":"text"}],"role":"assistant"},)"
            R"({"content":[{"content_type":"string","has_id":false,"has_tool_use_id":true,"id":"","type":"tool_result"},)"
            R"({"content_type":"array","has_id":false,"has_tool_use_id":false,"id":" ","type":"tool_result"},)"
            R"({"content_type":"object","has_id":false,"has_tool_use_id":false,"id":"","type":"tool_result"},)"
            R"({"content_type":"number","has_id":false,"has_tool_use_id":false,"id":"","type":"tool_result"},)"
            R"({"content_type":"boolean","has_id":false,"has_tool_use_id":false,"id":"","type":"tool_result"},)"
            R"({"content_type":"null","has_id":false,"has_tool_use_id":false,"id":"","type":"tool_result"},)"
            R"({"type":""}],"role":"user"},)"
            R"({"content":"object","role":"user"},{"content":"number","role":"user"},{"content":"null","role":""}])");
  EXPECT_TRUE(requestShape(DecodeValue(R"({"role":"user"})")).IsAbsent());
}

// text_len counts bytes, not characters: "héllo" gives 6 because é takes two bytes in UTF-8.
// Unlike in messages, a null or empty cache_control is not reported here. The ttl is trimmed, and
// a system prompt that is a plain string gives an empty list.
TEST(RequestShapeTest, SystemBlocks) {
  const Value system = DecodeValue(
      R"([{"type":"text","text":"héllo","cache_control":{"type":"ephemeral","ttl":" 1h ","scope":"global"}},)"
      R"({"type":"text","text":"x","cache_control":null},{"type":"text","cache_control":{}},5])");
  EXPECT_EQ(jsonvalue::Stringify(systemShape(system)),
            R"([{"cache_control":true,"cache_scope":"global","cache_ttl":"1h","text_len":6,"type":"text"},)"
            R"({"text_len":1,"type":"text"},{"text_len":0,"type":"text"},{"text_len":0,"type":""}])");
  EXPECT_EQ(jsonvalue::Stringify(systemShape(Value("s"))), "[]");
}

// The nameless tool is skipped, so count is 3. Names are trimmed for the keys, which makes "a" and
// " a " share one entry, and the later tool's size and hash win. schema_bytes still adds up all
// three: 30 + 33 + 12 = 75. Sizes and hashes leave out cache_control, as the value named second
// shows.
TEST(RequestShapeTest, ToolsOfOneNameShareAnEntry) {
  const Value tools = DecodeValue(R"([{"name":"a","description":"1"},{"name":" a ","description":"22","cache_control":{"type":"e"}},)"
                             R"({"description":"nameless"},{"name":"b"}])");
  const Value second = DecodeValue(R"({"name":" a ","description":"22"})");
  const std::string hashA = stablePromptCacheHash(second);
  const std::string hashB = stablePromptCacheHash(DecodeValue(R"({"name":"b"})"));
  EXPECT_EQ(jsonvalue::Stringify(toolsShape(tools)),
            R"({"count":3,"names":["a","a","b"],"schema_bytes":)" +
                std::to_string(std::string(R"({"description":"1","name":"a"})").size() +
                               std::string(R"({"description":"22","name":" a "})").size() +
                               std::string(R"({"name":"b"})").size()) +
                R"(,"tool_bytes":{"a":33,"b":12},"tool_hashes":{"a":")" + hashA + R"(","b":")" + hashB + R"("}})");
}

// Values are split at commas, trimmed, stripped of empty parts and joined in order of first
// appearance. Duplicates are found case-sensitively, so "A" and "a" both stay.
TEST(RequestShapeTest, JoinHeaderValues) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{{"a, b,", "b,c,,a"}, "a,b,c"},
                                         {{}, ""},
                                         {{" ", "", ",, ,"}, ""},
                                         {{"A", "a"}, "A,a"}}) {
    EXPECT_EQ(joinHeaderValues(c.in), c.want);
  }
}

}  // namespace
}  // namespace quarn::diredizar
