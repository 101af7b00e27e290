// The Responses stream adapter over recorded event lists: the Diredizar-style
// events the query loop reads, as goldens, the signatures later requests
// replay, stop reasons and the terminal failures.

#include "provider/openai/responses_stream.h"

#include <gtest/gtest.h>

#include "platform/regex/regex.h"
#include "provider/errors.h"
#include "provider/openai/responses_transport.h"
#include "support/json.h"

namespace quarn::openai {
namespace {

using quarn::testing::Json;
using quarn::testing::Obj;

// What one run leaves behind. Events emitted before a failure stay in the list, so a test can
// check both how far the output got and which error ended it.
struct Adapted {
  std::vector<std::string> lines;
  std::optional<platform::Error> error;  // of the first event that failed
};

// One line per event; random "msg_" and "toolu_" ids read "<id>".
Adapted adaptResponses(const std::vector<std::string>& events) {
  Adapted out;
  // Output events leave through this callback. The model name "m" shows up in message_start when
  // the start is sent before an event has named a model, as in ArgumentsOnlyAtItemDoneGoOutOnce.
  StreamAdapter chat(
      [&](const provider::StreamEvent& e) -> platform::Result<void> {
        // The typed field and the "type" inside the raw JSON have to agree, and this checks it for
        // each event of each test here that goes through this helper.
        EXPECT_EQ(jsonvalue::StringValue(e.Raw.Get("type")), e.Type);
        out.lines.push_back(Json(e.Raw));
        return {};
      },
      "m");
  // Recorded events go into this adapter and the translated ones come out of the callback above,
  // because it writes through the chat adapter it is given.
  ResponsesStreamAdapter adapter(chat);
  for (const std::string& event : events) {
    // The run stops at the first failure, so events after it in the list are not fed in. A test
    // that wants a later event handled must keep the earlier ones valid.
    if (auto r = adapter.Handle(Obj(event)); !r) {
      out.error = r.error();
      break;
    }
  }
  // Compiled once and shared by all runs. The pattern wants the surrounding quotes and exactly 24
  // hex digits, so short ids written in the event lists, such as "msg_1", pass through unchanged
  // and the goldens can still check them.
  static const platform::Regex ids = platform::Regex::MustCompile(R"(\"(msg|toolu)_[0-9a-f]{24}\")");
  for (std::string& line : out.lines) line = ids.ReplaceAllLiteral(line, "\"<id>\"");
  return out;
}

// Builds the expected message_start. The goldens are compared as text, so the keys must stay in
// the sorted order in which the events are written out. The defaults match the id and model in
// kCreated, and the usage is all zero because the real numbers arrive only with the terminal
// event.
std::string responsesStart(std::string_view id = "resp_1", std::string_view model = "gpt-x") {
  return R"({"message":{"content":[],"id":")" + std::string(id) + R"(","model":")" + std::string(model) +
         R"(","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{)"
         R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0,)"
         R"("reasoning_tokens":0,"total_tokens":0}},"type":"message_start"})";
}
// The block is pasted in as raw JSON, so the caller passes a complete object with its keys already
// sorted.
std::string blockStart(int i, std::string_view block) {
  return R"({"content_block":)" + std::string(block) + R"(,"index":)" + std::to_string(i) +
         R"(,"type":"content_block_start"})";
}
std::string blockDelta(int i, std::string_view delta) {
  return R"({"delta":)" + std::string(delta) + R"(,"index":)" + std::to_string(i) + R"(,"type":"content_block_delta"})";
}
// The text goes between quotes without escaping. Text that holds a quote, a backslash or a newline
// must be escaped by the caller.
std::string textDelta(int i, std::string_view text) {
  return blockDelta(i, R"({"text":")" + std::string(text) + R"(","type":"text_delta"})");
}
std::string thinkingDelta(int i, std::string_view text) {
  return blockDelta(i, R"({"thinking":")" + std::string(text) + R"(","type":"thinking_delta"})");
}
std::string blockStop(int i) { return R"({"index":)" + std::to_string(i) + R"(,"type":"content_block_stop"})"; }
// The default usage fits runs whose terminal event reports none. Unlike message_start, it has no
// reasoning_tokens or total_tokens; those keys appear only when the provider sent the figures, so
// a test with usage passes its own object.
std::string endDelta(std::string_view reason, std::string_view usage =
                                                  R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
                                                  R"("input_tokens":0,"output_tokens":0})") {
  return R"({"delta":{"stop_reason":")" + std::string(reason) + R"(","stop_sequence":null},"type":"message_delta","usage":)" +
         std::string(usage) + "}";
}
const std::string kMessageStop = R"({"type":"message_stop"})";
const std::string kTextBlock = R"({"text":"","type":"text"})";
// The signature is empty when the block opens. Its value comes later in a signature_delta, just
// before the block stops.
const std::string kThinkingBlock = R"({"signature":"","thinking":"","type":"thinking"})";
// Supplies the id and model for message_start. Tests that leave this event out get them from
// elsewhere.
const std::string kCreated = R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-x","status":"in_progress"}})";

// Deltas carry the text, and the finished item adds only what a later request needs to replay it.
// The item's own "Hello" must not go out again after "Hel" and "lo".
TEST(ResponsesStreamTest, AMessageEndsWithItsReplaySignature) {
  Adapted got = adaptResponses({
      kCreated,
      R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1","type":"message","content":[]}})",
      R"({"type":"response.output_text.delta","output_index":0,"delta":"Hel"})",
      R"({"type":"response.output_text.delta","output_index":0,"delta":"lo"})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"id":"msg_1","type":"message","status":"completed","phase":"final_answer","content":[{"type":"output_text","text":"Hello"}]}})",
      R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":3,"total_tokens":13}}})",
  });
  ASSERT_FALSE(got.error) << got.error->message();
  // The block opens with an empty text delta before the first real one. The signature is itself a
  // JSON object inside a string, hence the double escaping, and holds the item's id, status and
  // phase. Cached tokens are taken out of the input count: 10 input tokens with 4 cached give
  // input_tokens 6 and cache_read_input_tokens 4, while total_tokens stays 13.
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{
                responsesStart(), blockStart(0, kTextBlock), textDelta(0, ""), textDelta(0, "Hel"), textDelta(0, "lo"),
                blockDelta(0, R"({"signature":"{\"v\":1,\"type\":\"message\",\"id\":\"msg_1\",\"status\":\"completed\",)"
                              R"(\"phase\":\"final_answer\"}","type":"signature_delta"})"),
                blockStop(0),
                endDelta("end_turn", R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":4,"input_tokens":6,)"
                                     R"("output_tokens":3,"total_tokens":13})"),
                kMessageStop}));
}

TEST(ResponsesStreamTest, ReasoningCarriesTheEncryptedItem) {
  // Used both as the incoming item and as the expected signature. Its keys are written in sorted
  // order because the adapter puts them out that way; any other order here would break the
  // comparison.
  const std::string done =
      R"({"encrypted_content":"gAAA","id":"rs_1","summary":[{"text":"Plan it","type":"summary_text"}],"type":"reasoning"})";
  Adapted got = adaptResponses({
      kCreated,
      R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})",
      R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"Plan"})",
      R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":" it"})",
      R"({"type":"response.output_item.done","output_index":0,"item":)" + done + "}",
      R"({"type":"response.output_text.delta","output_index":1,"delta":"Done."})",
      R"({"type":"response.completed","response":{"id":"resp_1","status":"completed"}})",
  });
  ASSERT_FALSE(got.error) << got.error->message();
  // For reasoning the whole item, encrypted content included, becomes the signature; Json does the
  // escaping. The text at output index 1 had no output_item.added, yet its first delta opens a
  // block. That block is closed by the terminal event and gets no signature, since no
  // output_item.done arrived for it.
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{responsesStart(), blockStart(0, kThinkingBlock), thinkingDelta(0, ""),
                                      thinkingDelta(0, "Plan"), thinkingDelta(0, " it"),
                                      blockDelta(0, Json(jsonvalue::Object{{"signature", done}, {"type", "signature_delta"}})),
                                      blockStop(0), blockStart(1, kTextBlock), textDelta(1, ""), textDelta(1, "Done."),
                                      blockStop(1), endDelta("end_turn"), kMessageStop}));
}

// With no summary deltas, the finished item alone has to open, sign and close the thinking block,
// or the encrypted content would be lost. The completed event lists the same item again, and that
// copy must not open a second block.
TEST(ResponsesStreamTest, EncryptedReasoningWithoutDeltasOpensItsOwnBlock) {
  Adapted got = adaptResponses({
      kCreated,
      R"({"type":"response.output_item.done","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[],"encrypted_content":"gAAA"}})",
      R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[{"id":"rs_1","type":"reasoning","summary":[],"encrypted_content":"gAAA"}]}})",
  });
  ASSERT_FALSE(got.error) << got.error->message();
  // The incoming item starts with "id", but the signature comes out with sorted keys, so
  // "encrypted_content" is first.
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{
                responsesStart(), blockStart(0, kThinkingBlock), thinkingDelta(0, ""),
                blockDelta(0, R"({"signature":"{\"encrypted_content\":\"gAAA\",\"id\":\"rs_1\",\"summary\":[],\"type\":\"reasoning\"}","type":"signature_delta"})"),
                blockStop(0), endDelta("end_turn"), kMessageStop}));
}

// The arguments arrive three times: as deltas, in arguments.done and in the finished item. Only
// the deltas may go out, because a consumer joins the pieces and a repeat would spoil the JSON.
TEST(ResponsesStreamTest, AFunctionCallOpensAtOnceWithBothIDs) {
  Adapted got = adaptResponses({
      kCreated,
      R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"call_1","name":"Read","arguments":""}})",
      R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"a\":"})",
      R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"1}"})",
      R"({"type":"response.function_call_arguments.done","output_index":0,"arguments":"{\"a\":1}"})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"call_1","name":"Read","arguments":"{\"a\":1}"}})",
      R"({"type":"response.completed","response":{"id":"resp_1","status":"completed"}})",
  });
  ASSERT_FALSE(got.error) << got.error->message();
  // The tool_use id joins the call id and the item id as "call_1|fc_1", so both are at hand later.
  // The two pieces join to {"a":1}. Unlike a text block, this one starts with no empty delta. The
  // response status is "completed", but the function call makes the stop reason tool_use.
  EXPECT_EQ(got.lines,
            (std::vector<std::string>{
                responsesStart(),
                blockStart(0, R"({"id":"call_1|fc_1","input":{},"name":"Read","type":"tool_use"})"),
                blockDelta(0, R"({"partial_json":"{\"a\":","type":"input_json_delta"})"),
                blockDelta(0, R"({"partial_json":"1}","type":"input_json_delta"})"), blockStop(0),
                endDelta("tool_use"), kMessageStop}));
}

// Here no delta carries the arguments. They first appear in the finished item and again in the
// completed output, and must be sent exactly once.
TEST(ResponsesStreamTest, ArgumentsOnlyAtItemDoneGoOutOnce) {
  Adapted got = adaptResponses({
      R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"call_1","name":"Bash"}})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"call_1","name":"Bash","arguments":"{\"command\":\"ls\"}"}})",
      R"({"type":"response.completed","response":{"id":"resp_9","status":"completed","output":[{"id":"fc_1","type":"function_call","call_id":"call_1","name":"Bash","arguments":"{\"command\":\"ls\"}"}]}})",
  });
  ASSERT_FALSE(got.error) << got.error->message();
  // No response.created came, so message_start had to go out when the call opened, with a
  // generated id and the adapter's model "m". The id "resp_9" in the terminal event arrives too
  // late to be used.
  EXPECT_EQ(got.lines, (std::vector<std::string>{
                           R"({"message":{"content":[],"id":"<id>","model":"m","role":"assistant","stop_reason":null,)"
                           R"("stop_sequence":null,"type":"message","usage":{"cache_creation_input_tokens":0,)"
                           R"("cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0,"reasoning_tokens":0,)"
                           R"("total_tokens":0}},"type":"message_start"})",
                           blockStart(0, R"({"id":"call_1|fc_1","input":{},"name":"Bash","type":"tool_use"})"),
                           blockDelta(0, R"({"partial_json":"{\"command\":\"ls\"}","type":"input_json_delta"})"),
                           blockStop(0), endDelta("tool_use"), kMessageStop}));
}

TEST(ResponsesStreamTest, StopReasons) {
  // Each terminal event is fed in alone and must give the stated stop reason. Output that holds a
  // function call wins over max_output_tokens, content_filter maps to end_turn, and response.done
  // is judged by its status, whose letter case does not matter.
  struct Case {
    std::string terminal;
    std::string reason;
  } cases[] = {
      {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})",
       "max_tokens"},
      {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"content_filter"}}})",
       "end_turn"},
      {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
       R"("output":[{"type":"function_call","id":"fc_1","call_id":"c1","name":"Read","arguments":"{}"}]}})",
       "tool_use"},
      {R"({"type":"response.done","response":{"status":"Incomplete","incomplete_details":{"reason":"max_output_tokens"}}})",
       "max_tokens"},
      {R"({"type":"response.done","response":{"status":"completed"}})", "end_turn"},
  };
  for (const Case& c : cases) {
    Adapted got = adaptResponses({c.terminal});
    ASSERT_FALSE(got.error) << c.terminal << ": " << got.error->message();
    // Guards the index below: with fewer than two lines, size() - 2 would wrap around and read out
    // of bounds.
    ASSERT_GE(got.lines.size(), 2u);
    // The stop reason sits in message_delta, which is the second line from the end because
    // message_stop is last.
    EXPECT_EQ(jsonvalue::StringValue(Obj(got.lines[got.lines.size() - 2]).Get("delta").AsObject().Get("stop_reason")),
              c.reason)
        << c.terminal;
  }
  // No output at all still makes a whole message.
  Adapted empty = adaptResponses({R"({"type":"response.completed","response":{"id":"resp_2","model":"gpt-y"}})"});
  // The id and model come from the terminal event itself when nothing earlier gave them. That
  // event has no status, and the reply still ends with end_turn and without a content block.
  EXPECT_EQ(empty.lines,
            (std::vector<std::string>{responsesStart("resp_2", "gpt-y"), endDelta("end_turn"), kMessageStop}));
}

TEST(ResponsesStreamTest, TerminalFailures) {
  // An empty response object is enough to complete the first time. The second terminal event fails
  // even though its type differs from the first.
  Adapted twice = adaptResponses({R"({"type":"response.completed","response":{}})",
                                  R"({"type":"response.done","response":{"status":"completed"}})"});
  ASSERT_TRUE(twice.error.has_value());
  EXPECT_EQ(twice.error->message(), "provider: duplicate openai responses terminal event");

  // The expected type is error.type in the first case and error.code in the third, and falls back
  // to the event's own type when the error has neither. A missing message gets a fixed text. The
  // last case shows an error beside the response instead of inside it, with its message trimmed.
  struct Case {
    std::string event;
    std::string type;
    std::string message;
  } cases[] = {
      {R"({"type":"response.failed","response":{"id":"resp_3","error":{"type":"server_error","message":"The model broke."}}})",
       "server_error", "The model broke."},
      {R"({"type":"response.failed","response":{"id":"resp_3"}})", "response.failed",
       "openai responses request did not complete"},
      {R"({"type":"response.cancelled","response":{"id":"resp_3","error":{"code":"cancelled_by_user"}}})",
       "cancelled_by_user", "openai responses request did not complete"},
      {R"({"type":"response.done","response":{"id":"resp_3","status":"failed"},"error":{"message":" outside "}})",
       "response.done", "outside"},
  };
  for (const Case& c : cases) {
    Adapted got = adaptResponses({c.event});
    ASSERT_TRUE(got.error.has_value()) << c.event;
    // The failure has to be the typed provider error, since callers read its fields and not just
    // its text.
    const auto* api = got.error->As<provider::APIError>();
    ASSERT_NE(api, nullptr) << got.error->message();
    EXPECT_EQ(api->Provider, "openai");
    EXPECT_EQ(api->Type, c.type) << c.event;
    EXPECT_EQ(api->Message, c.message) << c.event;
    // The response id stands in as the request id, so a failure can still be traced.
    EXPECT_EQ(api->RequestID, "resp_3");
    // Zero because the failure came inside an event and not as an HTTP status.
    EXPECT_EQ(api->StatusCode, 0);
    // No message ends after a failure.
    for (const std::string& line : got.lines) EXPECT_EQ(line.find("message_stop"), std::string::npos);
  }
  // An "error" event has no response object; its code and message sit at the top level.
  Adapted error = adaptResponses({R"({"type":"error","code":"rate_limit_exceeded","message":"Slow down."})"});
  ASSERT_TRUE(error.error.has_value());
  EXPECT_EQ(error.error->As<provider::APIError>()->Message, "Slow down.");
}

// A non-streamed reply goes through the same shapes as a stream: one thinking, one text and one
// tool_use block, each opened, filled and closed in output order.
TEST(ResponsesStreamTest, AWholeReplyBecomesTheSameEvents) {
  const jsonvalue::Object reply = Obj(
      R"({"id":"resp_4","model":"gpt-x","status":"completed","output":[
           {"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"Think"}],"encrypted_content":"gAAA"},
           {"id":"msg_1","type":"message","status":"completed","content":[{"type":"output_text","text":"Hi"},{"type":"refusal","refusal":"!"}]},
           {"id":"fc_1","type":"function_call","call_id":"call_1","name":"Read","arguments":"{}"}],
         "usage":{"input_tokens":3,"output_tokens":2,"output_tokens_details":{"reasoning_tokens":1}}})");
  auto events = responsesCompletionEvents(reply, "fallback");
  ASSERT_TRUE(events.has_value()) << events.error().message();
  std::vector<std::string> types;
  for (const provider::StreamEvent& e : *events) types.push_back(e.Type);
  // The thinking and text blocks have three deltas each: the empty opener, the content and the
  // signature. The tool block has one, its arguments.
  EXPECT_EQ(types, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                             "content_block_delta", "content_block_delta", "content_block_stop",
                                             "content_block_start", "content_block_delta", "content_block_delta",
                                             "content_block_delta", "content_block_stop", "content_block_start",
                                             "content_block_delta", "content_block_stop", "message_delta",
                                             "message_stop"}));
  // Index 8 is the text block's content, after message_start, five thinking events, the block
  // start and the empty delta. The refusal part is joined to the text part, so "Hi" and "!" give
  // "Hi!".
  EXPECT_EQ(Json((*events)[8].Raw.Get("delta")), R"({"text":"Hi!","type":"text_delta"})");
  // Index 14 is message_delta. reasoning_tokens is lifted out of output_tokens_details, and
  // total_tokens is left out because the reply did not give one.
  EXPECT_EQ(Json((*events)[14].Raw.Get("usage")),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":3,"output_tokens":2,)"
            R"("reasoning_tokens":1})");

  // A queued reply has no final output, so it is an error and not an empty message.
  auto queued = responsesCompletionEvents(Obj(R"({"status":"queued"})"), "m");
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().message(), R"(provider: unsupported openai responses status "queued")");
  auto failed = responsesCompletionEvents(Obj(R"({"id":"r","status":"failed","error":{"message":"nope"}})"), "m");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().As<provider::APIError>()->Message, "nope");
  auto none = responsesCompletionEvents(Obj(R"({"output":[]})"), "m");
  ASSERT_TRUE(none.has_value());
  // A reply with no status is taken as complete. The three events are message_start, message_delta
  // and message_stop.
  EXPECT_EQ(none->size(), 3u);
}

}  // namespace
}  // namespace quarn::openai
