/*
 * Feeds scripted provider stream events to the accumulator and checks the assistant messages, tool
 * requests, usage and stop reason it builds from them. Each content block becomes at most one
 * message, built by index when the block stops or collected later by AssistantMessages, which
 * returns just the blocks not yet taken. FinalizedAssistantMessages can then rebuild the taken
 * ones with the final usage and stop reason. Ids and uuids chosen at the first build must stay the
 * same in the requests and in later builds. Drive plays the turn loop's part, while some tests
 * call Handle directly to control the order of events.
 */
#include "agent/query/loop/accumulator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/regex/regex.h"
#include "support/query/fake_tools.h"

namespace quarn::loop {
namespace {

using testing::Event;
using testing::ScriptedClient;

// What the turn loop does with one provider call: every event goes to the
// accumulator, every content_block_stop emits that block's message.
struct Drive {
  // The second argument is the requested model; a model named in message_start takes its place in
  // the messages.
  AssistantStreamAccumulator acc{"sess-1", "request-model"};
  std::vector<protocol::ReceivedMessage> emitted;
  std::vector<tool::Request> requests;

  void Run(std::vector<provider::StreamEvent> events) {
    ScriptedClient client(std::move(events));
    // Errors leave the callback as its result because a gtest ASSERT needs a function returning
    // void, which this lambda is not.
    auto streamed = client.Stream({}, provider::Request{}, [&](const provider::StreamEvent& e) {
      auto handled = acc.Handle(e.Type, e.Raw);
      if (!handled) return handled;
      if (e.Type == provider::kEventContentBlockStop) {
        // The build comes after Handle has accepted the same stop event, so the accumulator has
        // seen the whole block by then.
        auto built = acc.AssistantMessageForIndex(jsonvalue::IntValue(e.Raw.Get("index")));
        if (!built) return platform::Result<void>(std::unexpected(built.error()));
        for (auto& m : built->Messages) emitted.push_back(m);
        for (auto& r : built->Requests) requests.push_back(r);
      }
      return platform::Result<void>();
    });
    // A failed ASSERT here leaves Run but not the calling test, so the size checks in the tests
    // are what guard their indexing.
    ASSERT_TRUE(streamed.has_value());
  }
};

// Reads the first content entry alone, which is enough because a built message carries a single
// block.
jsonvalue::Object contentBlock(const protocol::ReceivedMessage& m) {
  return m.Raw.Get("message").Get("content").At(0).AsObject();
}

TEST(AssistantStreamAccumulator, TextAndToolUseBlocksBecomeOneMessageEach) {
  Drive d;
  // The tool input arrives in two pieces, and the first is not valid JSON by itself, so decoding
  // has to wait until the pieces are joined at the block's stop. The usage is also split:
  // message_start carries the input and cache counts, message_delta the final output count.
  d.Run({
      Event(R"({"type":"message_start","message":{"id":"msg_1","model":"zadivo-mezzo-4-5",)"
            R"("usage":{"input_tokens":1200,"cache_read_input_tokens":800,"output_tokens":1}}})"),
      Event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      Event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"),
      Event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" world"}})"),
      Event(R"({"type":"content_block_stop","index":0})"),
      Event(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
            R"("id":"toolu_abc","name":"Read","input":{}}})"),
      Event(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
            R"("partial_json":"{\"file_path\": \"/a\", "}})"),
      Event(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
            R"("partial_json":"\"n\": 9007199254740993}"}})"),
      Event(R"({"type":"content_block_stop","index":1})"),
      Event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
            R"("usage":{"input_tokens":0,"output_tokens":350}})"),
      Event(R"({"type":"message_stop"})"),
  });
  ASSERT_EQ(d.emitted.size(), 2u);
  // The uuid is the message id plus the block index counted from one, so index 0 gives msg_1-1 and
  // index 1 gives msg_1-2.
  EXPECT_EQ(d.emitted[0].UUID, "msg_1-1");
  EXPECT_EQ(d.emitted[1].UUID, "msg_1-2");
  EXPECT_EQ(d.emitted[0].SessionID, "sess-1");
  EXPECT_EQ(d.emitted[0].Raw.Get("message").Get("model").AsString(), "zadivo-mezzo-4-5");
  EXPECT_EQ(jsonvalue::StringValue(contentBlock(d.emitted[0]).Get("text")), "Hello world");
  EXPECT_EQ(d.emitted[0].Raw.Get("message").Get("content").size(), 1u);
  // At the block's stop the stop reason is not known yet.
  EXPECT_TRUE(d.emitted[1].Raw.Get("message").Get("stop_reason").IsAbsent());

  ASSERT_EQ(d.requests.size(), 1u);
  const tool::Request& r = d.requests[0];
  EXPECT_EQ(r.ToolUseID, "toolu_abc");
  EXPECT_EQ(r.Name, "Read");
  // The request points at the message holding its tool_use block, so both must carry the same
  // uuid.
  EXPECT_EQ(r.AssistantUUID, "msg_1-2");
  EXPECT_EQ(jsonvalue::StringValue(r.Input.Get("file_path")), "/a");
  // Integers above 2^53 reach the tool as written.
  EXPECT_EQ(r.Input.Get("n").NumberText(), "9007199254740993");
  EXPECT_TRUE(r.InputDecodeError.empty());

  // Usage is merged, not replaced: the later input count of 0 leaves 1200 standing, the cache
  // count absent from the delta stays 800, and the output count moves from 1 to 350.
  EXPECT_EQ(jsonvalue::IntValue(d.acc.Usage().Get("input_tokens")), 1200);
  EXPECT_EQ(jsonvalue::IntValue(d.acc.Usage().Get("cache_read_input_tokens")), 800);
  EXPECT_EQ(jsonvalue::IntValue(d.acc.Usage().Get("output_tokens")), 350);
  EXPECT_TRUE(d.acc.HasStopReason());
  EXPECT_EQ(d.acc.Text(), "Hello world");

  // The rebuild repeats messages already emitted, now with the stop reason and usage that arrived
  // after their blocks had stopped.
  auto rebuilt = d.acc.FinalizedAssistantMessages();
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_EQ(rebuilt->size(), 2u);
  EXPECT_EQ((*rebuilt)[1].UUID, "msg_1-2");
  EXPECT_EQ(jsonvalue::StringValue((*rebuilt)[1].Raw.Get("message").Get("stop_reason")), "tool_use");
  EXPECT_EQ(jsonvalue::IntValue((*rebuilt)[0].Raw.Get("message").Get("usage").Get("output_tokens")),
            350);

  // Both blocks were taken at their stop events, so nothing is left to collect and no tool request
  // is handed out twice.
  auto rest = d.acc.AssistantMessages();
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->Messages.empty());
  EXPECT_TRUE(rest->Requests.empty());
}

// A repeated message id gives a taken uuid a random suffix, chosen once per
// block: the emitted message, its tool request and every rebuild agree.
TEST(AssistantStreamAccumulator, ATakenUUIDGetsASuffixKeptForEveryBuild) {
  std::vector<std::string> asked;
  Drive d;
  // The third argument tells whether a uuid is already in use; here just msg_1-2 is. The
  // accumulator is replaced before any event is handled, and the callback refers to a vector
  // declared before the Drive, which therefore outlives it.
  d.acc = AssistantStreamAccumulator("sess-1", "m", [&](std::string_view uuid) {
    asked.emplace_back(uuid);
    return uuid == "msg_1-2";
  });
  // Block 2 gets no stop event, so Drive does not emit it and it remains for AssistantMessages.
  d.Run({
      Event(R"({"type":"message_start","message":{"id":"msg_1"}})"),
      Event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"a"}})"),
      Event(R"({"type":"content_block_stop","index":0})"),
      Event(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
            R"("id":"toolu_1","name":"Read","input":{}}})"),
      Event(R"({"type":"content_block_stop","index":1})"),
      Event(R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":"c"}})"),
      Event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
  });
  ASSERT_EQ(d.emitted.size(), 2u);
  EXPECT_EQ(d.emitted[0].UUID, "msg_1-1");
  const std::string taken = d.emitted[1].UUID;
  // The suffix is random, so the test matches its shape of eight hex digits and then compares the
  // other places with this one value.
  EXPECT_TRUE(platform::Regex::MustCompile("^msg_1-2-[0-9a-f]{8}$").Match(taken)) << taken;
  ASSERT_EQ(d.requests.size(), 1u);
  EXPECT_EQ(d.requests[0].AssistantUUID, taken);
  auto rest = d.acc.AssistantMessages();
  ASSERT_TRUE(rest.has_value());
  // Taking the open block here finalizes it, which is why the rebuild that follows has three
  // messages.
  ASSERT_EQ(rest->Messages.size(), 1u);
  EXPECT_EQ(rest->Messages[0].UUID, "msg_1-3");
  auto rebuilt = d.acc.FinalizedAssistantMessages();
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_EQ(rebuilt->size(), 3u);
  EXPECT_EQ((*rebuilt)[1].UUID, taken);
  // Each uuid is asked about once although the blocks are built more than once, so the answer is
  // remembered per block. The suffixed uuid is not asked about again.
  EXPECT_EQ(asked, (std::vector<std::string>{"msg_1-1", "msg_1-2", "msg_1-3"}));
}

TEST(AssistantStreamAccumulator, GeneratedToolUseIDIsKeptForEveryBuild) {
  Drive d;
  // The tool_use block has no id and brings its whole input in the start event, with no deltas to
  // follow.
  d.Run({
      Event(R"({"type":"message_start","message":{"id":"msg_2"}})"),
      Event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use",)"
            R"("name":"Bash","input":{"command":"ls"}}})"),
      Event(R"({"type":"content_block_stop","index":0})"),
  });
  ASSERT_EQ(d.emitted.size(), 1u);
  ASSERT_EQ(d.requests.size(), 1u);
  const std::string id = jsonvalue::StringValue(contentBlock(d.emitted[0]).Get("id"));
  auto re = platform::Regex::Compile("^toolu_[0-9a-f]{16}$");
  ASSERT_TRUE(re.has_value());
  EXPECT_TRUE(re->Match(id)) << id;
  // The id is random, so it must be stored with the block: a second draw for the request or the
  // rebuild would break the link between a tool call and its result.
  EXPECT_EQ(d.requests[0].ToolUseID, id);
  auto rebuilt = d.acc.FinalizedAssistantMessages();
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_EQ(rebuilt->size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(contentBlock((*rebuilt)[0]).Get("id")), id);
}

TEST(AssistantStreamAccumulator, BrokenPartialJSONGivesEmptyInputAndMarker) {
  Drive d;
  // The input breaks off inside a key, as it does when a response is cut short.
  d.Run({
      Event(R"({"type":"message_start","message":{"id":"msg_3"}})"),
      Event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use",)"
            R"("id":"toolu_1","name":"Edit","input":{}}})"),
      Event(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta",)"
            R"("partial_json":"{\"path\": \"/x\", \"old"}})"),
      Event(R"({"type":"content_block_stop","index":0})"),
  });
  // Undecodable input does not fail the build. The message is still emitted with an empty object
  // as input, and the metadata marks it as malformed.
  ASSERT_EQ(d.emitted.size(), 1u);
  const jsonvalue::Object block = contentBlock(d.emitted[0]);
  EXPECT_TRUE(block.Get("input").IsObject());
  EXPECT_TRUE(block.Get("input").empty());
  EXPECT_EQ(jsonvalue::StringValue(block.Get("metadata").Get("_quarn_internal_kind")),
            "malformed_tool_input");
  ASSERT_EQ(d.requests.size(), 1u);
  EXPECT_TRUE(d.requests[0].Input.empty());
  // The same broken text is decoded directly, so the check follows the decoder's own wording
  // instead of a copy of it.
  auto decoded = jsonvalue::DecodeStrict("{\"path\": \"/x\", \"old");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(d.requests[0].InputDecodeError, decoded.error().message());
}

TEST(AssistantStreamAccumulator, ToolInputDecoding) {
  struct Case {
    const char* Name;
    jsonvalue::Value Value;
    bool Ok;
    std::string Error;  // prefix of the error text
    size_t Keys;
  };
  // Absent and blank input count as a call without arguments and succeed with no keys. Text is
  // decoded first and must then yield an object, so "null" and "[1]" fail although both are valid
  // JSON.
  const std::vector<Case> cases = {
      {"absent", jsonvalue::Value(), true, "", 0},
      {"blank text", jsonvalue::Value("  "), true, "", 0},
      {"object text", jsonvalue::Value(R"( {"a": 1} )"), true, "", 1},
      {"null text", jsonvalue::Value("null"), false, "tool input must be a JSON object", 0},
      {"list text", jsonvalue::Value("[1]"), false, "tool input must be a JSON object", 0},
      {"object", jsonvalue::Value(jsonvalue::Object{{"b", 2}, {"c", 3}}), true, "", 2},
      {"list", jsonvalue::Value(jsonvalue::List{jsonvalue::Value(1)}), false,
       "tool input must be a JSON object", 0},
  };
  for (const auto& c : cases) {
    auto got = decodeProviderToolInputObject(c.Value);
    EXPECT_EQ(got.has_value(), c.Ok) << c.Name;
    if (got) {
      EXPECT_EQ(got->size(), c.Keys) << c.Name;
      // An absent input still gives a present, empty object, so a caller need not tell the two
      // apart.
      EXPECT_TRUE(got->IsPresent()) << c.Name;
    } else {
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix test.
      EXPECT_EQ(got.error().message().rfind(c.Error, 0), 0u) << c.Name << ": " << got.error().message();
    }
  }
}

TEST(AssistantStreamAccumulator, DeltaBeforeStartKeepsPlaceWhenReplaced) {
  AssistantStreamAccumulator acc("s", "m");
  const auto handle = [&](std::string_view json) {
    auto e = Event(json);
    ASSERT_TRUE(acc.Handle(e.Type, e.Raw).has_value());
  };
  handle(R"({"type":"message_start","message":{"id":"msg_4"}})");
  // The delta for index 1 arrives before its start event, and this creates the block and fixes its
  // place ahead of index 0.
  handle(R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"early"}})");
  handle(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"zero"}})");
  // The late start replaces the content, so "early" is lost and "one" remains, but the block keeps
  // its place.
  handle(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"one"}})");
  handle(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
  // A null stop reason in a later delta must not wipe out the end_turn already recorded.
  handle(R"({"type":"message_delta","delta":{"stop_reason":null}})");
  auto all = acc.AssistantMessages();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->Messages.size(), 2u);
  // Messages follow the order in which blocks were first seen, while the uuid follows the index:
  // index 1 comes first and is still msg_4-2.
  EXPECT_EQ(all->Messages[0].UUID, "msg_4-2");
  EXPECT_EQ(jsonvalue::StringValue(contentBlock(all->Messages[0]).Get("text")), "one");
  EXPECT_EQ(all->Messages[1].UUID, "msg_4-1");
  EXPECT_EQ(all->Text, "one\nzero");
  EXPECT_EQ(jsonvalue::StringValue(acc.StopReason()), "end_turn");
  // Every block is finalized now.
  auto again = acc.AssistantMessages();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Messages.empty());
  // Asking by index for a block already taken succeeds with no messages, so a repeated request
  // cannot emit a duplicate.
  auto once = acc.AssistantMessageForIndex(0);
  ASSERT_TRUE(once.has_value());
  EXPECT_TRUE(once->Messages.empty());
}

TEST(AssistantStreamAccumulator, WhichBlocksYieldMessages) {
  struct Case {
    const char* Block;
    bool Message;
  };
  // Blank text and the notice text in the second row yield nothing, and neither do the server tool
  // blocks. Thinking counts even when its text is empty, as does redacted thinking.
  const std::vector<Case> cases = {
      {R"({"type":"text","text":"  \n "})", false},
      {R"({"type":"text","text":"Z.ai Built-in Tool: search"})", false},
      {R"({"type":"thinking","thinking":""})", true},
      {R"({"type":"redacted_thinking","data":"opaque"})", true},
      {R"({"type":"server_tool_use","id":"srv_1","name":"web_search"})", false},
      {R"({"type":"web_search_tool_result","tool_use_id":"srv_1"})", false},
  };
  for (const auto& c : cases) {
    AssistantStreamAccumulator acc("s", "m");
    auto start = Event(std::string(R"({"type":"content_block_start","index":0,"content_block":)") +
                       c.Block + "}");
    ASSERT_TRUE(acc.Handle(start.Type, start.Raw).has_value());
    // A start event is enough to build from; no stop event is needed first.
    auto built = acc.AssistantMessageForIndex(0);
    ASSERT_TRUE(built.has_value()) << c.Block;
    EXPECT_EQ(built->Messages.size(), c.Message ? 1u : 0u) << c.Block;
    // Whether there is assistant content has to agree with whether a message was built, also for
    // blocks that were accepted but gave none.
    EXPECT_EQ(acc.HasAssistantContent(), c.Message) << c.Block;
    if (c.Message && std::string_view(c.Block).find("redacted") != std::string_view::npos) {
      // Redacted data is passed on unchanged.
      EXPECT_EQ(jsonvalue::StringValue(contentBlock(built->Messages[0]).Get("data")), "opaque");
    }
  }
}

TEST(AssistantStreamAccumulator, ResponseWithoutIDSharesOneGeneratedID) {
  AssistantStreamAccumulator acc("s", "m");
  // With no message_start there is no message id, so the accumulator has to make one up.
  for (const char* json :
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"a"}})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"b"}})"}) {
    auto e = Event(json);
    ASSERT_TRUE(acc.Handle(e.Type, e.Raw).has_value());
  }
  auto first = acc.AssistantMessageForIndex(0);
  ASSERT_TRUE(first.has_value());
  auto rest = acc.AssistantMessages();
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(first->Messages.size(), 1u);
  ASSERT_EQ(rest->Messages.size(), 1u);
  const std::string id = jsonvalue::StringValue(first->Messages[0].Raw.Get("message").Get("id"));
  EXPECT_EQ(id.rfind("provider-assistant-", 0), 0u);
  // The two blocks are built by separate calls and must still share the made-up id, since they
  // belong to one response.
  EXPECT_EQ(jsonvalue::StringValue(rest->Messages[0].Raw.Get("message").Get("id")), id);
  EXPECT_EQ(rest->Messages[0].UUID, id + "-2");
  // No message_delta was handled, so no stop reason may be reported.
  EXPECT_FALSE(acc.HasStopReason());
}

}  // namespace
}  // namespace quarn::loop
