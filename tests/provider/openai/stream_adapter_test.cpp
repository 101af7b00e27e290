// The stream adapter over recorded chunk lists: the events the query loop
// reads, as goldens (generated ids masked), and the usage figures.

#include "provider/openai/internal.h"
#include "provider/openai/stream_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/regex/regex.h"
#include "support/json.h"

namespace quarn::openai {
namespace {

using jsonvalue::Object;
using quarn::testing::Json;
using quarn::testing::Obj;

// One line per event; "msg_" and "toolu_" ids of 24 hex digits read "<id>".
std::vector<std::string> adapt(const std::vector<std::string>& chunks, std::string model = "m") {
  // Declared before the adapter because the callback appends to it by reference for as long as the
  // adapter lives.
  std::vector<std::string> lines;
  StreamAdapter adapter(
      [&](const provider::StreamEvent& e) -> platform::Result<void> {
        // The typed field and the raw JSON carry the type separately, so every event is checked
        // for the two agreeing.
        EXPECT_EQ(jsonvalue::StringValue(e.Raw.Get("type")), e.Type);
        lines.push_back(Json(e.Raw));
        return {};
      },
      std::move(model));
  for (const std::string& c : chunks) {
    auto r = adapter.Handle(Obj(c));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a vector cannot do.
    EXPECT_TRUE(r.has_value());
  }
  // The quotes are part of the pattern, so only a whole string value is masked. An id that came in
  // with the chunk, such as "call_a", stays readable in the goldens.
  static const platform::Regex ids = platform::Regex::MustCompile(R"(\"(msg|toolu)_[0-9a-f]{24}\")");
  for (std::string& line : lines) line = ids.ReplaceAllLiteral(line, "\"<id>\"");
  return lines;
}

// Goldens are compared as exact text, so object keys must stand in alphabetical order, as they do
// here. This is the opening event of a stream that has reported no usage yet; a usage chunk that
// comes first changes the figures inside it.
const std::string kStart =
    R"({"message":{"content":[],"id":"<id>","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,)"
    R"("type":"message","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,)"
    R"("output_tokens":0,"reasoning_tokens":0,"total_tokens":0}},"type":"message_start"})";

std::string stop(int i) { return R"({"index":)" + std::to_string(i) + R"(,"type":"content_block_stop"})"; }
// The closing delta of a stream without usage figures. It spells out four zero counts and, unlike
// kStart, has no reasoning or total count. The usage test writes out its own closing line because
// its counts are not zero.
std::string finalDelta(std::string_view reason) {
  return R"({"delta":{"stop_reason":")" + std::string(reason) +
         R"(","stop_sequence":null},"type":"message_delta","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0}})";
}
const std::string kStop = R"({"type":"message_stop"})";

// A block opens on the first piece of its kind and closes when the other kind arrives, so thinking
// takes index 0 and text index 1. The last chunk carries both "!" and a finish reason: its text
// must come out before the block stop, the closing delta and message_stop. The role field adds no
// event of its own.
TEST(StreamAdapterTest, ThinkingThenText) {
  EXPECT_EQ(adapt({R"({"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"Let me"}}]})",
                   R"({"choices":[{"delta":{"reasoning_content":" think"}}]})",
                   R"({"choices":[{"delta":{"content":"Hi"}}]})",
                   R"({"choices":[{"delta":{"content":"!"},"finish_reason":"stop"}]})"}),
            (std::vector<std::string>{
                kStart,
                R"({"content_block":{"signature":"","thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})",
                R"({"delta":{"thinking":"Let me","type":"thinking_delta"},"index":0,"type":"content_block_delta"})",
                R"({"delta":{"thinking":" think","type":"thinking_delta"},"index":0,"type":"content_block_delta"})",
                stop(0),
                R"({"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})",
                R"({"delta":{"text":"Hi","type":"text_delta"},"index":1,"type":"content_block_delta"})",
                R"({"delta":{"text":"!","type":"text_delta"},"index":1,"type":"content_block_delta"})",
                stop(1),
                finalDelta("end_turn"),
                kStop,
            }));
}

// The same switch in the other direction, which shows that indexes follow arrival and not kind.
// The finishing chunk has an empty delta, so it only closes what is open, and "content_filter"
// ends as "end_turn" just as "stop" does.
TEST(StreamAdapterTest, TextThenThinkingClosesTheText) {
  EXPECT_EQ(adapt({R"({"choices":[{"delta":{"content":"a"}}]})",
                   R"({"choices":[{"delta":{"reasoning_content":"b"}}]})",
                   R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})"}),
            (std::vector<std::string>{
                kStart,
                R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})",
                R"({"delta":{"text":"a","type":"text_delta"},"index":0,"type":"content_block_delta"})",
                stop(0),
                R"({"content_block":{"signature":"","thinking":"","type":"thinking"},"index":1,"type":"content_block_start"})",
                R"({"delta":{"thinking":"b","type":"thinking_delta"},"index":1,"type":"content_block_delta"})",
                stop(1),
                finalDelta("end_turn"),
                kStop,
            }));
}

// Text has taken block 0, so call 0 becomes block 1 and call 1 block 2. Both stay open while their
// argument pieces alternate, and close in index order at the finish. The empty first arguments
// give no delta, the later name "Renamed" is ignored because block 1 is already announced, and
// call 1 has no id, so one is generated. The fifth chunk lists call 1 before call 0, and the
// deltas keep that order.
TEST(StreamAdapterTest, InterleavedToolCalls) {
  EXPECT_EQ(adapt({R"({"choices":[{"delta":{"content":"Two calls."}}]})",
                   R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"Read","arguments":""}}]}}]})",
                   R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"Glob","arguments":"{\"pat"}}]}}]})",
                   R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"Renamed","arguments":"{\"path\":"}}]}}]})",
                   R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"tern\":\"*\"}"}},{"index":0,"function":{"arguments":"\"a\"}"}}]}}]})",
                   R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}),
            (std::vector<std::string>{
                kStart,
                R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})",
                R"({"delta":{"text":"Two calls.","type":"text_delta"},"index":0,"type":"content_block_delta"})",
                stop(0),
                R"({"content_block":{"id":"call_a","input":{},"name":"Read","type":"tool_use"},"index":1,"type":"content_block_start"})",
                R"({"content_block":{"id":"<id>","input":{},"name":"Glob","type":"tool_use"},"index":2,"type":"content_block_start"})",
                R"({"delta":{"partial_json":"{\"pat","type":"input_json_delta"},"index":2,"type":"content_block_delta"})",
                R"({"delta":{"partial_json":"{\"path\":","type":"input_json_delta"},"index":1,"type":"content_block_delta"})",
                R"({"delta":{"partial_json":"tern\":\"*\"}","type":"input_json_delta"},"index":2,"type":"content_block_delta"})",
                R"({"delta":{"partial_json":"\"a\"}","type":"input_json_delta"},"index":1,"type":"content_block_delta"})",
                stop(1),
                stop(2),
                finalDelta("tool_use"),
                kStop,
            }));
}

// Usage ahead of any content starts the message, with 1000 prompt tokens less 800 cached giving
// 200 input. Output stays 0 in message_start, and the 50 follows in a delta with no stop reason.
// The closing delta repeats the figures known so far. The last usage chunk comes after
// message_stop and is still passed on; it names no cached part, so its input reads 1000, taken
// from that chunk alone.
TEST(StreamAdapterTest, UsageOnlyChunksAndLength) {
  EXPECT_EQ(adapt({R"({"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":50,"prompt_tokens_details":{"cached_tokens":800}}})",
                   R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})",
                   R"({"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":60,"total_tokens":1060}})"}),
            (std::vector<std::string>{
                R"({"message":{"content":[],"id":"<id>","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,)"
                R"("type":"message","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":800,"input_tokens":200,)"
                R"("output_tokens":0,"reasoning_tokens":0,"total_tokens":0}},"type":"message_start"})",
                R"({"delta":{},"type":"message_delta","usage":{"cache_read_input_tokens":800,"input_tokens":200,"output_tokens":50}})",
                R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})",
                R"({"delta":{"text":"x","type":"text_delta"},"index":0,"type":"content_block_delta"})",
                stop(0),
                R"({"delta":{"stop_reason":"max_tokens","stop_sequence":null},"type":"message_delta","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":800,"input_tokens":200,"output_tokens":50}})",
                kStop,
                R"({"delta":{},"type":"message_delta","usage":{"input_tokens":1000,"output_tokens":60,"total_tokens":1060}})",
            }));
}

// A repeated finish reason must not close the message again, as a reader takes message_stop for
// the end.
TEST(StreamAdapterTest, OnlyTheFirstFinishEndsTheMessage) {
  const std::vector<std::string> got = adapt({R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})",
                                              R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"});
  // On failure the number of events is printed, which hints at how much was sent twice.
  EXPECT_EQ(std::count(got.begin(), got.end(), kStop), 1) << got.size();
}

TEST(StreamAdapterTest, GeneratedIdsAndEmptyArguments) {
  std::vector<provider::StreamEvent> events;
  StreamAdapter adapter(
      [&](const provider::StreamEvent& e) -> platform::Result<void> {
        events.push_back(e);
        return {};
      },
      "m");
  // The call has neither an index nor an id, and its arguments are empty: a block must still open,
  // with a generated id and no input_json_delta.
  ASSERT_TRUE(adapter.Handle(Obj(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"T","arguments":""}}]}}]})")));
  // Fatal on purpose, since the next lines index into the list.
  ASSERT_EQ(events.size(), 2u);  // message_start and the block start only
  const std::string msgID = jsonvalue::StringValue(events[0].Raw.Get("message").AsObject().Get("id"));
  const std::string toolID = jsonvalue::StringValue(events[1].Raw.Get("content_block").AsObject().Get("id"));
  // The goldens hide generated ids behind a mask, so their exact form, prefix plus 24 lower-case
  // hex digits, is checked here with anchored patterns.
  EXPECT_TRUE(platform::Regex::MustCompile("^msg_[0-9a-f]{24}$").Match(msgID)) << msgID;
  EXPECT_TRUE(platform::Regex::MustCompile("^toolu_[0-9a-f]{24}$").Match(toolID)) << toolID;
  // No finish reason has arrived, so the adapter still counts the message as open.
  EXPECT_FALSE(adapter.finished());
}

// This one chunk would otherwise give six events: message start, block start, text delta, block
// stop, closing delta and message stop. The callback refuses the second.
TEST(StreamAdapterTest, HandlerErrorStopsTheChunk) {
  int seen = 0;
  StreamAdapter adapter([&](const provider::StreamEvent&) -> platform::Result<void> {
    if (++seen == 2) return platform::Fail("stop here");
    return {};
  }, "m");
  auto r = adapter.Handle(Obj(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"));
  ASSERT_FALSE(r.has_value());
  // The callback's own error comes back from Handle with its message unchanged.
  EXPECT_EQ(r.error().message(), "stop here");
  // Two calls mean that nothing was sent after the refusal, not even the closing events.
  EXPECT_EQ(seen, 2);
}

TEST(UsageTest, NormalisedOnce) {
  // Each row is one usage object as received and its normalised text. Cached and cache-creation
  // tokens are taken out of the input: 1000 - 800 = 200, and 70 - 20 = 50. Without a prompt count,
  // input is total less output, 300 - 100 = 200. A numeric string is read as a number, 3.9 is cut
  // to 3, and 5 - 9 stops at 0. Counts that were not reported are left out, and an object with no
  // readable count gives null.
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {R"({"prompt_tokens":1000,"completion_tokens":50,"prompt_tokens_details":{"cached_tokens":800}})",
       R"({"cache_read_input_tokens":800,"input_tokens":200,"output_tokens":50})"},
      {R"({"total_tokens":300,"completion_tokens":100})", R"({"input_tokens":200,"output_tokens":100,"total_tokens":300})"},
      {R"({"input_tokens":"70","output_tokens":3.9,"input_tokens_details":{"cache_creation_tokens":20},"output_tokens_details":{"reasoning_tokens":2}})",
       R"({"cache_creation_input_tokens":20,"input_tokens":50,"output_tokens":3,"reasoning_tokens":2})"},
      {R"({"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":9}})", R"({"cache_read_input_tokens":9,"input_tokens":0})"},
      {R"({"input_tokens":"many","completion_tokens":[1]})", "null"},
      {"{}", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json(jsonvalue::Value(normalizedOpenAIUsage(Obj(c.raw)))), c.want) << c.raw;
  }
  // The input here is already normalised, so the cached part is added back: 200 + 800 = 1000 in
  // total, and 800 / 1000 gives the ratio 0.8. Output tokens take no part in the ratios.
  EXPECT_EQ(Json(jsonvalue::Value(openAIPromptCacheObservation(
                Obj(R"({"input_tokens":200,"cache_read_input_tokens":800,"output_tokens":50})")))),
            R"({"cache_accounted_input_tokens":800,"cache_accounted_ratio":0.8,"cache_creation_input_tokens":0,)"
            R"("cache_creation_ratio":0,"cache_deleted_input_tokens":0,"cache_read_input_tokens":800,)"
            R"("cache_read_ratio":0.8,"input_tokens":200,"output_tokens":50,"total_input_tokens":1000})");
  // Unlike "tool_calls", which the interleaved test sees end as "tool_use", this reason maps to
  // the plain end of a turn.
  EXPECT_EQ(stopReasonForFinish("function_call"), "end_turn");
}

}  // namespace
}  // namespace quarn::openai
