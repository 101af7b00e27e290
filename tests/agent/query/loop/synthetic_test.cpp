/*
 * Checks the messages the loop makes up itself, such as provider errors, turn limits, interrupts
 * and stream event mirrors, and the keys that tell whether a message is already recorded. A key
 * comes from the uuid if there is one, otherwise from an id or from the content, depending on the
 * kind of message. Three ways of using it must agree: computing and comparing keys, testing one
 * message against a key, and asking a RecordedStatefulKeys object that is kept while the
 * conversation changes. The last test covers the wrapper that marks errors of the stream handler.
 */
#include "agent/query/loop/synthetic.h"

#include <gtest/gtest.h>

#include "agent/context/state.h"
#include "agent/query/loop/loop_fixture.h"
#include "agent/query/loop/recorded_keys.h"
#include "platform/regex/regex.h"
#include "provider/errors.h"

namespace quarn::loop {
namespace {

TEST(SyntheticMessages, RandomIDsAreSixteenHexDigits) {
  // The anchors make the pattern cover the whole id, so a longer id or one with capital letters
  // fails.
  const auto re = platform::Regex::MustCompile("^[0-9a-f]{16}$");
  const std::string a = randomQueryID();
  EXPECT_TRUE(re.Match(a)) << a;
  EXPECT_NE(a, randomQueryID());
}

TEST(SyntheticMessages, APIErrorMessages) {
  const platform::Error overloaded = provider::NewAPIError(provider::APIError{
      .Provider = "diredizar", .StatusCode = 529, .Type = "overloaded_error", .Message = " Overloaded "});
  // Wrapping adds a prefix to the error's text, but the message must still show the provider's own
  // text and status, found inside the wrapper.
  const platform::Error wrapped = platform::Error::Wrap("query: stream: ", overloaded);
  const platform::Error plain("boom");
  const platform::Error blank("  ");
  struct Case {
    const char* Name;
    // Null stands for a call without any error, which gives the same message as an error with
    // blank text.
    const platform::Error* Err;
    const char* Model;
    const char* Category;
    const char* Text;
    int64_t Status;  // 0: no "error_status"
  };
  // The first two rows expect the same text, category and status for a bare and a wrapped API
  // error. The other three have no status to report, and two of them have no text either and use
  // the fixed fallback.
  const Case cases[] = {
      {"api error", &overloaded, "zadivo-mezzo-4-5", "rate_limit", "Overloaded", 529},
      {"wrapped api error", &wrapped, "m", "rate_limit", "Overloaded", 529},
      {"other error", &plain, "m", "unknown", "boom", 0},
      {"blank error", &blank, " ", "unknown", "provider request failed", 0},
      {"no error", nullptr, "", "unknown", "provider request failed", 0},
  };
  for (const auto& c : cases) {
    const auto m = providerAPIErrorMessage("sess", c.Model, c.Err);
    EXPECT_EQ(m.Type, "assistant") << c.Name;
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(m.UUID.rfind("provider-api-error-", 0), 0u) << c.Name;
    // The inner message has no id from a provider, so it reuses the UUID of the outer one.
    EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("message").Get("id")), m.UUID) << c.Name;
    EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("api_error")), c.Category) << c.Name;
    EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("error_details")), c.Text) << c.Name;
    EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("message").Get("content").At(0).Get("text")), c.Text)
        << c.Name;
    EXPECT_TRUE(jsonvalue::BoolValue(m.Raw.Get("is_api_error_message"))) << c.Name;
    const std::string model = jsonvalue::StringValue(m.Raw.Get("message").Get("model"));
    // A model name with nothing but blanks, or none at all, is replaced by "synthetic"; other
    // names are kept as given.
    EXPECT_EQ(model, std::string_view(c.Model).find_first_not_of(' ') == std::string_view::npos
                         ? std::string("synthetic")
                         : std::string(c.Model))
        << c.Name;
    if (c.Status) {
      EXPECT_EQ(jsonvalue::IntValue(m.Raw.Get("error_status")), c.Status) << c.Name;
    } else {
      // With no status the key is left out, not written as 0.
      EXPECT_FALSE(m.Raw.Has("error_status")) << c.Name;
    }
    ASSERT_NE(m.Assistant(), nullptr) << c.Name;
    EXPECT_TRUE(m.Assistant()->IsAPIError) << c.Name;
    const auto usage = m.Raw.Get("message").Get("usage").AsObject();
    EXPECT_FALSE(usage.Has("total_tokens")) << c.Name;
    EXPECT_TRUE(usage.Get("service_tier").IsAbsent()) << c.Name;
  }
}

TEST(SyntheticMessages, StreamEventMirrorHasTimeToFirstTokenOnStartOnly) {
  const auto start = platform::Now();
  const auto event = Obj(R"({"type":"message_start","message":{"id":"m"}})");
  const auto mirror = modelStreamEventPayload("s", "message_start", event, start);
  EXPECT_EQ(jsonvalue::StringValue(mirror.Get("type")), "stream_event");
  // The event is nested whole under "event" and not merged into the mirror's own keys.
  EXPECT_EQ(mirror.Get("event"), jsonvalue::Value(event));
  EXPECT_TRUE(mirror.Has("ttftMs"));
  // Zero is allowed, because the start was taken just before and less than a millisecond may have
  // passed.
  EXPECT_GE(jsonvalue::IntValue(mirror.Get("ttftMs")), 0);
  // The start time is the same as above, so the event type alone keeps the key out.
  EXPECT_FALSE(modelStreamEventPayload("s", "message_delta", event, start).Has("ttftMs"));
  // A zero Time means that no start is known, so even message_start gets no duration.
  EXPECT_FALSE(modelStreamEventPayload("s", "message_start", event, platform::Time{}).Has("ttftMs"));
}

TEST(SyntheticMessages, LimitAndInterruptMessages) {
  // The limit comes before the count: 5 turns are allowed and the count stands at 6. Swapping the
  // two would still compile, so the values differ on purpose.
  const auto turns = maxTurnsReachedAttachment("s", 5, 6);
  EXPECT_EQ(turns.UUID.rfind("query-max-turns-", 0), 0u);
  ASSERT_NE(turns.Attachment(), nullptr);
  EXPECT_EQ(turns.Attachment()->MaxTurns, 5);
  EXPECT_EQ(turns.Attachment()->TurnCount, 6);

  // The two interrupts share the prefix and the shape and differ only in their text.
  for (bool toolUse : {false, true}) {
    const auto m = userInterruptionMessage("s", toolUse);
    EXPECT_EQ(m.UUID.rfind("query-interrupt-", 0), 0u);
    EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("message").Get("content").At(0).Get("text")),
              toolUse ? "[Request interrupted by user for tool use]" : "[Request interrupted by user]");
    EXPECT_TRUE(jsonvalue::StringValue(m.Raw.Get("timestamp")).ends_with("Z"));
  }
}

TEST(SyntheticMessages, UndecodableObjectKeepsUUIDAndRaw) {
  // The object has no "type", so it cannot be decoded as a message. The ids and the subtype are
  // still copied from it and the raw object is kept, so it can be traced.
  const auto object = Obj(R"({"uuid":"u-1","session_id":"s","subtype":"x"})");
  const auto m = decodeSyntheticMessage(object);
  EXPECT_EQ(m.UUID, "u-1");
  EXPECT_EQ(m.SessionID, "s");
  EXPECT_EQ(m.Subtype, "x");
  EXPECT_TRUE(m.Type.empty());
  EXPECT_EQ(m.Raw, object);
}

TEST(SyntheticMessages, CompactMetadataIsWrittenUnderSnakeKey) {
  const auto boundary = Msg(
      R"({"type":"system","subtype":"compact_boundary","uuid":"b1","compactMetadata":{"trigger":"auto"}})");
  // The callback works on a copy of the existing metadata, which is then stored under the
  // snake_case key. That is why "trigger" appears beside the new "pre_tokens".
  const auto patched = patchCompactMetadata([](jsonvalue::Object& m) { m.Set("pre_tokens", 10); },
                                            boundary);
  EXPECT_EQ(jsonvalue::StringValue(patched.Raw.Get("compact_metadata").Get("trigger")), "auto");
  EXPECT_EQ(jsonvalue::IntValue(patched.Raw.Get("compact_metadata").Get("pre_tokens")), 10);
  // The camelCase entry keeps its old content, and the check after it shows that the message
  // passed in is not changed either.
  EXPECT_FALSE(patched.Raw.Get("compactMetadata").Has("pre_tokens"));
  EXPECT_FALSE(boundary.Raw.Has("compact_metadata"));
  // A message whose raw object is null stays null, so patching does not invent an object with
  // metadata only.
  protocol::ReceivedMessage empty;
  EXPECT_TRUE(patchCompactMetadata([](jsonvalue::Object&) {}, empty).Raw.IsNull());
}

TEST(SyntheticMessages, StatefulMessageKeys) {
  struct Case {
    const char* Json;
    const char* Key;
  };
  // The uuid comes first, then the assistant's message id. An attachment is keyed by its whole
  // JSON with sorted keys, and tool results by their ids joined with commas plus the assistant
  // they answer. Ids are trimmed, and messages with none of these get an empty key.
  const Case cases[] = {
      {R"({"type":"user","uuid":" u1 ","message":{"role":"user","content":"hi"}})", "uuid:u1"},
      {R"({"type":"assistant","message":{"id":" msg_9 ","role":"assistant","content":[]}})",
       "assistant:msg_9"},
      {R"({"type":"attachment","attachment":{"type":"date_change","new_date":"2026-12-14"}})",
       R"(attachment_raw:{"attachment":{"new_date":"2026-12-14","type":"date_change"},"type":"attachment"})"},
      {R"({"type":"user","sourceToolAssistantUUID":"a-1","message":{"role":"user","content":[)"
       R"({"type":"tool_result","tool_use_id":" t1 ","content":"x"},{"type":"text","text":"y"},)"
       R"({"type":"tool_result","tool_use_id":"t2","content":"z"}]}})",
       "tool_result:t1,t2:assistant:a-1"},
      {R"({"type":"user","message":{"role":"user","content":"plain"}})", ""},
      {R"({"type":"system","subtype":"informational"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryStatefulMessageKey(Msg(c.Json)), c.Key) << c.Json;
  }
  // Differs from the message below only in the tool's output. The output is not part of the key,
  // so both give "tool_result:t1:assistant:a-1" and count as the same message.
  const auto result = Msg(
      R"({"type":"user","sourceToolAssistantUUID":"a-1","message":{"role":"user","content":[)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"other text"}]}})");
  const auto same = Msg(
      R"({"type":"user","sourceToolAssistantUUID":"a-1","message":{"role":"user","content":[)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"x"}]}})");
  EXPECT_TRUE(mutableMessageAlreadyRecorded({same}, result));
  // A message with an empty key is not treated as recorded, since there is nothing to recognise it
  // by.
  EXPECT_FALSE(mutableMessageAlreadyRecorded({same}, Msg(R"({"type":"user","message":{"content":"x"}})")));
}

// The key test agrees with comparing the keys, for every pair of messages
// of every kind, with and without uuids.
TEST(SyntheticMessages, StatefulMessageKeyTestAgreesWithTheKeys) {
  // The first two differ in type and in blanks around the uuid, yet share the key "uuid:u1". The
  // second also has the id msg_9, which must not match the later assistant message keyed by that
  // id.
  const char* messages[] = {
      R"({"type":"user","uuid":" u1 ","message":{"role":"user","content":"hi"}})",
      R"({"type":"assistant","uuid":"u1","message":{"id":"msg_9","role":"assistant","content":[]}})",
      R"({"type":"system","subtype":"informational","uuid":"u2"})",
      R"({"type":"assistant","message":{"id":" msg_9 ","role":"assistant","content":[]}})",
      R"({"type":"assistant","message":{"id":"msg_8","role":"assistant","content":[]}})",
      R"({"type":"attachment","attachment":{"type":"date_change","new_date":"2026-12-14"}})",
      R"({"type":"attachment","attachment":{"type":"date_change","new_date":"2026-12-15"}})",
      R"({"type":"user","sourceToolAssistantUUID":"a-1","message":{"role":"user","content":[)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"x"}]}})",
      R"({"type":"user","sourceToolAssistantUUID":"a-1","message":{"role":"user","content":[)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"other"}]}})",
      R"({"type":"user","message":{"role":"user","content":"plain"}})",
  };
  for (const char* keyed : messages) {
    const std::string key = queryStatefulMessageKey(Msg(keyed));
    // An empty key identifies nothing and is not asked about. The message without one still takes
    // part as the other side of each pair.
    if (key.empty()) continue;
    for (const char* other : messages) {
      EXPECT_EQ(queryStatefulMessageKeyIs(Msg(other), key), queryStatefulMessageKey(Msg(other)) == key)
          << key << " / " << other;
    }
  }
}

// Whether a message is recorded already, asked of a conversation that
// changes between the questions, answers as the walk over the whole list
// does: appends, a removed first message, a replaced newest one, a list
// replaced as a whole.
TEST(SyntheticMessages, RecordedKeysAnswerAsAWalkOverTheList) {
  const std::shared_ptr<context::State> state = context::New(context::Config{});
  // The JSON is put together by plain concatenation, so the arguments must not contain quotes or
  // backslashes.
  const auto user = [](std::string_view uuid, std::string_view text) {
    return Msg(R"({"type":"user","uuid":")" + std::string(uuid) + R"(","message":{"role":"user","content":")" +
               std::string(text) + R"("}})");
  };
  // Has no uuid, so these messages are known by their message id, as in "assistant:msg_1".
  const auto answer = [](std::string_view id) {
    return Msg(R"({"type":"assistant","message":{"id":")" + std::string(id) + R"(","role":"assistant","content":[]}})");
  };
  const protocol::ReceivedMessage u1 = user("u1", "one"), u2 = user("u2", "two"), u3 = user("u3", "three");
  const protocol::ReceivedMessage a1 = answer("msg_1"), a2 = answer("msg_2");
  const protocol::ReceivedMessage date =
      Msg(R"({"type":"attachment","attachment":{"type":"date_change","new_date":"2026-12-14"}})");
  const protocol::ReceivedMessage result =
      Msg(R"({"type":"user","sourceToolAssistantUUID":"a-1","message":{"role":"user","content":[)"
          R"({"type":"tool_result","tool_use_id":"t1","content":"x"}]}})");
  // Has no key. It goes into the list to show that such entries do not disturb the answers for the
  // others.
  const protocol::ReceivedMessage plain = Msg(R"({"type":"user","message":{"role":"user","content":"plain"}})");
  // The same raw object recorded with a uuid is known by the uuid alone;
  // the attachments are asked first, so that the walk meets them first.
  const protocol::ReceivedMessage note =
      Msg(R"({"type":"attachment","attachment":{"type":"structured_output","data":{"n":1}}})");
  // Only the field is set, while the raw object stays equal to that of note. A lookup that went by
  // the raw object alone would take the two for the same message.
  protocol::ReceivedMessage noteWithUUID = note;
  noteWithUUID.UUID = "n1";
  const auto append = [&](std::initializer_list<protocol::ReceivedMessage> messages) {
    for (const auto& m : messages) state->AppendMutableMessage(m);
  };
  // Each step changes the conversation once, and all probes are then asked again. The steps build
  // on one another, so their order matters.
  struct Step {
    const char* Name;
    std::function<void()> Change;
  } steps[] = {
      {"empty", [] {}},
      {"appended", [&] { append({u1, plain, a1, date}); }},
      {"asked again", [] {}},
      {"more appended", [&] { append({result, u2}); }},
      {"the first removed", [&] { ASSERT_TRUE(state->RemoveMessagesByUUIDs(std::vector<std::string>{"u1"})); }},
      {"the newest replaced",
       [&] { ASSERT_TRUE(state->ReplaceMessagesByUUID(std::vector<protocol::ReceivedMessage>{user("u2", "new")})); }},
      {"the list replaced", [&] { state->ReplaceMutableMessages(std::vector<protocol::ReceivedMessage>{a2, plain}); }},
      {"appended after", [&] { append({u3, date}); }},
      {"an attachment's object with a uuid", [&] { append({noteWithUUID}); }},
      {"and without", [&] { append({note}); }},
  };
  // Lives across all steps on purpose: what it learned from an earlier list must not give a wrong
  // answer after a removal or a replacement. An object made anew for each step would not test
  // that.
  RecordedStatefulKeys keys;
  for (const Step& step : steps) {
    step.Change();
    // Eight probes after each of ten steps, with the attachments first.
    for (const auto& probe : {note, date, u1, u2, u3, a1, a2, result}) {
      const std::string key = queryStatefulMessageKey(probe);
      // The expected value comes from the plain walk over the current list. For example, note is
      // still unrecorded after the step that adds its copy with a uuid, and recorded after the
      // next one.
      EXPECT_EQ(keys.Contains(*state, probe, key), mutableMessageAlreadyRecorded(state->MutableMessages(), probe))
          << step.Name << " / " << key;
    }
  }
}

TEST(StreamHandlerError, WrapsAndIsRecognised) {
  const platform::Error cause("query: tool use is disabled for this turn");
  const platform::Error err = newStreamHandlerError(cause);
  // The wrapper adds no prefix, so the text a user sees is that of the cause.
  EXPECT_EQ(err.message(), cause.message());
  // The cause stays reachable through the wrapper, so callers that test for a certain error still
  // find it.
  EXPECT_TRUE(err.Is(cause));
  EXPECT_TRUE(isStreamHandlerError(err));
  // The mark belongs to the wrapper: the same error without it is not taken for one of the stream
  // handler.
  EXPECT_FALSE(isStreamHandlerError(cause));
}

}  // namespace
}  // namespace quarn::loop
