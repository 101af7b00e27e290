/*
 * Feeds JSON to DecodeMessage and checks the three layers of the ReceivedMessage it yields: the
 * header fields, the typed payload reached through accessors such as User() or System(), and the
 * raw object the message came from. Many checks compare storage or addresses and not just values,
 * because copies of a message share one payload and decoded fields share the raw object's memory.
 * Later tests cover rewriting the parent links, the parse error type and the JSON form that ToMap
 * builds from the typed fields.
 */
#include "quarn/protocol/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/json.h"
#include "platform/text/text.h"
#include "protocol/internal.h"

namespace quarn::protocol {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using testing::Json;
using testing::Obj;
using testing::Parse;

// A failed decode is recorded with its JSON text, but the test carries on with an empty message.
// EXPECT is used because the fatal ASSERT macros need a function returning void. Callers therefore
// check an accessor for null before reading through it wherever a bad decode should not end in a
// crash.
ReceivedMessage Decode(const char* json) {
  auto msg = DecodeMessage(Obj(json));
  EXPECT_TRUE(msg.has_value()) << json;
  return msg ? *msg : ReceivedMessage{};
}

TEST(DecodeMessage, FailsWithoutAType) {
  // Null, both booleans, the empty string and containers all count as having no type. A number
  // does not: 7 is accepted and becomes the type "7" in TypesAreMatchedExactlyAndKeptAsWritten.
  const char* cases[] = {
      R"({})",
      R"({"type":null,"subtype":"init"})",
      R"({"type":false})",
      R"({"type":true})",
      R"({"type":""})",
      R"({"type":{"name":"user"}})",
      R"({"type":["user"]})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    auto msg = DecodeMessage(Obj(json));
    ASSERT_FALSE(msg.has_value());
    EXPECT_EQ(msg.error().message(), "protocol: message type missing");
    EXPECT_TRUE(IsMessageParseError(msg.error()));
    // As reaches the typed detail behind the general error. The assertion after it must stay
    // fatal, since the next checks read through the pointer.
    const auto* detail = msg.error().As<MessageParseError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Message, "protocol: message type missing");
    EXPECT_EQ(detail->MessageType, "");
    EXPECT_FALSE(detail->Cause.has_value());
    // The lack of a cause has to show in both places, in the detail's optional and in the error's
    // own chain.
    EXPECT_EQ(msg.error().cause(), nullptr);
  }
  // A value that is not an object has no type either.
  for (const char* json : {"null", R"("user")", "[1]"}) {
    // Parse is used in place of Obj because these texts do not hold an object, so the decoder is
    // given the bare value.
    auto msg = DecodeMessage(Parse(json));
    ASSERT_FALSE(msg.has_value()) << json;
    EXPECT_EQ(msg.error().message(), "protocol: message type missing");
  }
}

// Each message type's payload is read by its own accessor alone, whether it
// is held in the payload itself or in a block of its own; copies of a
// message share it.
TEST(DecodeMessage, EachPayloadIsReadByItsAccessor) {
  struct Case {
    const char* json;
    int accessor;  // index into the readers below
  };
  using Reader = bool (*)(const ReceivedMessage&);
  // Lambdas without captures convert to plain function pointers, which lets the table be indexed.
  // The order here is what the numbers in the cases refer to, so inserting a reader in the middle
  // shifts every case after it.
  const Reader readers[] = {
      [](const ReceivedMessage& m) { return m.User() != nullptr; },
      [](const ReceivedMessage& m) { return m.Assistant() != nullptr; },
      [](const ReceivedMessage& m) { return m.System() != nullptr; },
      [](const ReceivedMessage& m) { return m.Result() != nullptr; },
      [](const ReceivedMessage& m) { return m.Attachment() != nullptr; },
      [](const ReceivedMessage& m) { return m.Get<TaskStartedMessage>() != nullptr; },
      [](const ReceivedMessage& m) { return m.Get<TaskProgressMessage>() != nullptr; },
      [](const ReceivedMessage& m) { return m.Get<TaskNotificationMessage>() != nullptr; },
      [](const ReceivedMessage& m) { return m.Tombstone() != nullptr; },
  };
  const Case cases[] = {
      {R"({"type":"user","message":{"content":"hi"}})", 0},
      {R"({"type":"assistant","message":{"id":"m1","content":[]}})", 1},
      {R"({"type":"system","subtype":"init","model":"m"})", 2},
      {R"({"type":"result","subtype":"success","result":"done"})", 3},
      {R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"p"}})", 4},
      {R"({"type":"task_started","task_id":"t1","description":"d"})", 5},
      {R"({"type":"task_progress","task_id":"t1","description":"d"})", 6},
      {R"({"type":"task_notification","task_id":"t1","status":"done"})", 7},
      {R"({"type":"tombstone","message_uuid":"u"})", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const ReceivedMessage m = Decode(c.json);
    // Every reader is tried on every message, so a payload that answers to a second accessor fails
    // too. For the task_started case reader 5 must be non-null and the other eight null, System()
    // among them.
    for (int i = 0; i < static_cast<int>(std::size(readers)); ++i) {
      EXPECT_EQ(readers[i](m), i == c.accessor) << "reader " << i;
    }
    const ReceivedMessage copy = m;
    // Payload is a shared pointer, so equality here means the very same object and not just equal
    // contents.
    EXPECT_EQ(copy.Payload, m.Payload);
  }
  const ReceivedMessage system = Decode(R"({"type":"system","subtype":"init","model":"m1"})");
  const ReceivedMessage copy = system;
  ASSERT_NE(system.System(), nullptr);
  EXPECT_EQ(copy.System(), system.System());
  EXPECT_EQ(system.System()->Subtype, "init");
  const ReceivedMessage started = Decode(R"({"type":"task_started","task_id":"t9","description":"d"})");
  ASSERT_NE(started.TaskStarted(), nullptr);
  EXPECT_EQ(started.TaskStarted()->TaskID, "t9");
  // A payload copied on its own is a deep copy that reads the same.
  MessagePayload deep = *system.Payload;
  const auto* held = std::get_if<OutOfLine<SystemMessage>>(&deep);
  ASSERT_NE(held, nullptr);
  EXPECT_NE(&held->get(), system.System());
  EXPECT_EQ(held->get().Subtype, "init");
  // The lambda moves deep into a copy of the message and writes that out, so the copied payload
  // must produce the same JSON as the shared one. After this statement deep has been moved from,
  // and held, which points into it, must not be read again.
  EXPECT_EQ(Json(system.ToMap()), Json([&] {
              ReceivedMessage again = system;
              again.Payload = std::make_shared<const MessagePayload>(std::move(deep));
              return again.ToMap();
            }()));
}

TEST(DecodeMessage, TypesAreMatchedExactlyAndKeptAsWritten) {
  struct Case {
    const char* json;
    std::string type;
    bool hasPayload;
  };
  // No trimming or case folding is applied to the type, so " user " and "User" are unknown types
  // that keep their spelling. The type task_updated is unknown here as well, though as a subtype
  // of a system message it does yield a payload, as SystemTaskSubtypeSetsBothPayloads shows.
  const Case cases[] = {
      {R"({"type":" user ","message":{"content":"hi"}})", " user ", false},
      {R"({"type":"User","message":{"content":"hi"}})", "User", false},
      {R"({"type":"user\n"})", "user\n", false},
      {R"({"type":"user"})", "user", true},
      {R"({"type":7})", "7", false},
      {R"({"type":"stream_request_start"})", "stream_request_start", false},
      {R"({"type":"task_updated","patch":{"status":"done"}})", "task_updated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const ReceivedMessage m = Decode(c.json);
    EXPECT_EQ(m.Type, c.type);
    EXPECT_EQ(m.Payload != nullptr, c.hasPayload);
    // The payload flag can stand for User() as well because "user" is the sole known type in this
    // table. A case with another known type would need a column of its own.
    EXPECT_EQ(m.User() != nullptr, c.hasPayload);
  }
}

// Whatever the decoder does not know travels on untouched: the raw object is
// the caller's own object, and writing it gives back the input (keys in byte
// order, exact numbers as written).
TEST(DecodeMessage, UnknownTypesAndBlocksPassThroughUnchanged) {
  // The output is compared with the input text, so a new case must spell its keys in byte order
  // and without spaces. Spellings such as 1.50e3 and the 23-digit integer would change if a number
  // passed through a double or a 64-bit integer on the way.
  const char* cases[] = {
      R"({"request_id":"r1","response":{"n":1.50e3,"subtype":"success"},"type":"control_response"})",
      R"({"future_key":[1,{"a":1,"b":2}],"type":"brand_new_type","uuid":"u-1"})",
      R"({"session_id":"s","subtype":"Init","type":"system","zeta":"<&>"})",
      R"({"subtype":"not_known_yet","type":"system","value":12345678901234567890123})",
      R"({"message":{"content":[{"data":"x","type":"redacted_thinking"},)"
      R"({"id":"s1","input":{"q":1e2},"name":"web","type":"server_tool_use"},)"
      R"({"text":"hi","type":"text"}],"role":"assistant"},"type":"assistant"})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    const Object in = Obj(json);
    auto msg = DecodeMessage(in);
    ASSERT_TRUE(msg.has_value());
    // Equal text would also hold for a copy. Sharing storage is the stronger promise, and it is
    // what makes keeping the raw object cheap.
    EXPECT_TRUE(msg->Raw.SharesWith(in));
    EXPECT_EQ(Json(msg->Raw), json);
  }

  // Blocks of unknown types keep their place in the content list, and each still offers its type
  // and its full object, so a reader can pass them on.
  const ReceivedMessage m =
      Decode(R"({"type":"assistant","message":{"content":[{"type":"redacted_thinking","data":"x"},)"
             R"({"type":"server_tool_use","id":"s1","input":{"q":1e2}}]}})");
  ASSERT_NE(m.Assistant(), nullptr);
  const auto& blocks = m.Assistant()->Message.Content;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Type(), "redacted_thinking");
  EXPECT_EQ(Json(blocks[0].RawPayload()), R"({"data":"x","type":"redacted_thinking"})");
  EXPECT_EQ(blocks[1].Type(), "server_tool_use");
  EXPECT_EQ(Json(blocks[1].RawPayload()),
            R"({"id":"s1","input":{"q":1e2},"type":"server_tool_use"})");

  // An unknown type leaves the payload null, but header fields such as the subtype are still
  // filled in.
  const ReceivedMessage control = Decode(R"({"type":"control_response","subtype":"x"})");
  EXPECT_EQ(control.Payload, nullptr);
  EXPECT_EQ(control.Subtype, "x");
}

TEST(DecodeMessage, Header) {
  // Just the two parent links are trimmed: "  p1\t" becomes "p1", while the spaces in " s " and "
  // sess " stay. The links are read from the camelCase keys and the session from the snake_case
  // key, so parent_uuid and sessionId have no effect here.
  const ReceivedMessage m =
      Decode(R"({"type":"user","subtype":" s ","session_id":" sess ","uuid":"u1",)"
             R"("parentUuid":"  p1\t","logicalParentUuid":" l1 ","parent_uuid":"ignored",)"
             R"("sessionId":"ignored","parent_tool_use_id":"tu1"})");
  EXPECT_EQ(m.Subtype, " s ");
  EXPECT_EQ(m.SessionID, " sess ");
  EXPECT_EQ(m.UUID, "u1");
  EXPECT_EQ(m.ParentUUID, "p1");
  EXPECT_EQ(m.LogicalParentUUID, "l1");
  EXPECT_EQ(m.ParentLinks(), (std::pair<std::string_view, std::string_view>{"p1", "l1"}));
  // Trimming applies to the typed field alone; the raw object keeps the text as it arrived.
  EXPECT_EQ(m.Raw.Get("parentUuid"), Value("  p1\t"));
  EXPECT_EQ(m.ParentToolUseID, std::optional<std::string>("tu1"));
  EXPECT_EQ(m.User()->ParentToolUseID, std::optional<std::string>("tu1"));

  // An empty parent_tool_use_id counts as not given, in the header and in the payload alike, so a
  // present optional here does not hold an empty string.
  const ReceivedMessage bare =
      Decode(R"({"type":"user","parent_uuid":"p","parent_tool_use_id":""})");
  EXPECT_EQ(bare.ParentUUID, "");
  EXPECT_FALSE(bare.ParentToolUseID.has_value());
  EXPECT_FALSE(bare.User()->ParentToolUseID.has_value());
}

// The header's and payload's texts are the raw object's own strings; a
// parent uuid that needs trimming is the only one made anew.
TEST(DecodeMessage, TextsShareTheRawObjectsStrings) {
  const ReceivedMessage m =
      Decode(R"({"type":"assistant","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
             R"("uuid":"msg_0123456789abcdef-1","parentUuid":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
             R"("logicalParentUuid":" 16fd2706-8baf-433b-82eb-8c7fada847da ",)"
             R"("message":{"id":"msg_0123456789abcdef","model":"a-model-name-past-inline"}})");
  const Object message = m.Raw.Get("message").AsObject();
  // Wrapping a field in a Value keeps the string's storage, so SharesWith can compare it with the
  // string in the raw object. A field built as a fresh string would hold equal text and still
  // fail.
  EXPECT_TRUE(Value(m.SessionID).SharesWith(m.Raw.Get("session_id")));
  EXPECT_TRUE(Value(m.UUID).SharesWith(m.Raw.Get("uuid")));
  EXPECT_TRUE(Value(m.ParentUUID).SharesWith(m.Raw.Get("parentUuid")));
  // This id has a space at each end, so removing them needs a new string. The parentUuid above has
  // nothing to trim and goes on sharing.
  EXPECT_FALSE(Value(m.LogicalParentUUID).SharesWith(m.Raw.Get("logicalParentUuid")));
  EXPECT_EQ(m.LogicalParentUUID, "16fd2706-8baf-433b-82eb-8c7fada847da");
  ASSERT_NE(m.Assistant(), nullptr);
  EXPECT_TRUE(Value(m.Assistant()->Message.ID).SharesWith(message.Get("id")));
  EXPECT_TRUE(Value(m.Assistant()->Message.Model).SharesWith(message.Get("model")));
}

TEST(DecodeMessage, UserFlags) {
  struct Case {
    const char* json;
    bool isMeta, isReplay, isSynthetic;
  };
  // A true is_meta also turns IsSynthetic on, whereas the spelling isMeta is not recognised. For
  // replay both spellings are read, and a true is_replay holds even beside a false isReplay. Texts
  // such as "true" and " Yes " count as true.
  const Case cases[] = {
      {R"({"type":"user"})", false, false, false},
      {R"({"type":"user","isReplay":"true"})", false, true, false},
      {R"({"type":"user","is_replay":true,"isReplay":false})", false, true, false},
      {R"({"type":"user","is_meta":true})", true, false, true},
      {R"({"type":"user","isMeta":true})", false, false, false},
      {R"({"type":"user","isSynthetic":" Yes "})", false, false, true},
      {R"({"type":"user","is_synthetic":1})", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const ReceivedMessage m = Decode(c.json);
    const auto* u = m.User();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->IsMeta, c.isMeta);
    EXPECT_EQ(u->IsReplay, c.isReplay);
    EXPECT_EQ(u->IsSynthetic, c.isSynthetic);
  }
}

TEST(DecodeMessage, ConversationEnvelope) {
  const ReceivedMessage m =
      Decode(R"({"type":"user","priority":"now","timestamp":"t","tool_use_result":[1,"x"],)"
             R"("message":{"id":"m1","role":"user","model":"mx","content":"hello",)"
             R"("usage":{"input_tokens":3},"stop_reason":null,"extra":true}})");
  const auto* u = m.User();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Priority, "now");
  EXPECT_EQ(u->Timestamp, "t");
  EXPECT_EQ(Json(u->ToolUseResult), R"([1,"x"])");
  EXPECT_EQ(u->Message.ID, "m1");
  EXPECT_EQ(u->Message.Role, "user");
  EXPECT_EQ(u->Message.Model, "mx");
  // Content given as a plain string is turned into a list with one text block, so code that walks
  // the blocks needs no separate case for it.
  ASSERT_EQ(u->Message.Content.size(), 1u);
  EXPECT_EQ(u->Message.Content[0].Get<TextBlock>()->Text, "hello");
  EXPECT_EQ(Json(u->Message.Usage), R"({"input_tokens":3})");
  // An explicit null stop_reason reads the same as a missing one.
  EXPECT_TRUE(u->Message.StopReason.IsAbsent());
  EXPECT_TRUE(u->Message.Additional.SharesWith(m.Raw.Get("message").AsObject()));

  // A message key that is text, an array or missing does not fail the decode. It gives an envelope
  // with empty fields, so callers can read Message without a check.
  for (const char* json : {R"({"type":"user","message":"just text"})", R"({"type":"user"})",
                           R"({"type":"assistant","message":[1]})"}) {
    SCOPED_TRACE(json);
    const ReceivedMessage e = Decode(json);
    // Assistant() is dereferenced whenever User() is null, so this loop can take user and
    // assistant messages and no other type.
    const ConversationEnvelope& env = e.User() ? e.User()->Message : e.Assistant()->Message;
    EXPECT_TRUE(env.Content.empty());
    EXPECT_EQ(env.ID, "");
    EXPECT_EQ(env.Role, "");
    // Present and empty are two separate properties of an Object. Additional is an existing object
    // with no keys here, not an absent one.
    EXPECT_TRUE(env.Additional.IsPresent());
    EXPECT_TRUE(env.Additional.empty());
  }
}

TEST(DecodeMessage, AssistantErrorCategory) {
  struct Case {
    const char* keys;  // the assistant message's own keys
    std::string error;
  };
  // Text decides before status: "too many tokens in prompt" contains "token" and gives
  // authentication_failed although the status is 500. Among the text sources api_error beats the
  // error object, so "x" gives unknown although the object says "billing". Within the object an
  // empty type falls through to the message. A status that is no whole number, such as "500" in
  // quotes or 1.5, still yields unknown and not the empty category, because an error was
  // signalled.
  const Case cases[] = {
      {R"("error":"rate_limit")", "rate_limit"},
      {R"("error":{"type":"overloaded_error","message":"busy"})", "rate_limit"},
      {R"("error_status":500)", "server_error"},
      {R"("error_status":404)", "invalid_request"},
      {R"("status":405)", "unknown"},
      {"", ""},
      {R"("error":"too many tokens in prompt","error_status":500)", "authentication_failed"},
      {R"("error":{"message":"token expired"},"status":429)", "authentication_failed"},
      // "error" comes before "error_type" and "category".
      {R"("error":"something odd","error_type":"billing_error")", "unknown"},
      {R"("error_type":"billing_error","category":"rate_limit")", "billing_error"},
      {R"("category":"max_output_tokens")", "max_output_tokens"},
      {R"("api_error":"invalid_request_error")", "invalid_request"},
      {R"("api_error":"x","error":{"type":"billing"})", "unknown"},
      {R"("error":{"type":"","message":"request_too_large"})", "invalid_request"},
      // Substring tests are case-sensitive.
      {R"("error":"Rate_Limit reached")", "unknown"},
      // Status: "error_status", then "status", then the error object's, nulls skipped.
      {R"("error":{"status":401})", "authentication_failed"},
      {R"("error_status":null,"status":429,"error":{"status":500})", "rate_limit"},
      {R"("status":402,"error":{"status":500})", "billing_error"},
      {R"("error_status":"500")", "unknown"},
      {R"("error_status":408)", "server_error"},
      {R"("error_status":1.5)", "unknown"},
  };
  for (const auto& c : cases) {
    // The comma is added only when there are keys to follow it, since the empty case would
    // otherwise end in a trailing comma and not parse.
    std::string json = std::string(R"({"type":"assistant")") + (*c.keys ? "," : "") + c.keys + "}";
    SCOPED_TRACE(json);
    const ReceivedMessage m = Decode(json.c_str());
    const auto* a = m.Assistant();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Error, c.error);
  }

  // The original error texts stay available beside the derived category. The flag accepts "on",
  // which MessageBool takes as true while the other two boolean readers do not.
  const ReceivedMessage m = Decode(
      R"({"type":"assistant","api_error":"boom","error_details":"d","is_api_error_message":"on"})");
  const auto* a = m.Assistant();
  EXPECT_EQ(a->APIError, "boom");
  EXPECT_EQ(a->ErrorDetails, "d");
  EXPECT_TRUE(a->IsAPIError);
}

TEST(NormalizeAssistantError, RulesInOrder) {
  struct Case {
    std::string text;
    std::optional<int64_t> status;
    std::string category;
  };
  // A text that already is a category is returned as it stands, so "unknown" with status 429 stays
  // unknown. Otherwise the order of the substring tests decides: max_output_tokens comes before
  // billing, billing before token, and invalid_request before rate_limit. The status counts when
  // the text is empty: 408 is a server_error despite its 4xx number, and 529 is a rate_limit
  // although 503 is a server_error. With neither text nor status the result is empty, but a status
  // of 0 gives unknown.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"authentication_failed", 500, "authentication_failed"},
      {"unknown", 429, "unknown"},
      {" rate_limit", std::nullopt, "rate_limit"},
      {"max_output_tokens exceeded (billing)", std::nullopt, "max_output_tokens"},
      {"billing problem with token", std::nullopt, "billing_error"},
      {"invalid_request: rate_limit", std::nullopt, "invalid_request"},
      {"overloaded", 500, "rate_limit"},
      {"permission denied", std::nullopt, "authentication_failed"},
      {"oauth", std::nullopt, "authentication_failed"},
      {"OAuth", std::nullopt, "unknown"},
      {"tokens", 200, "authentication_failed"},
      {"boom", std::nullopt, "unknown"},
      {"", 0, "unknown"},
      {"", 400, "invalid_request"},
      {"", 401, "authentication_failed"},
      {"", 402, "billing_error"},
      {"", 403, "authentication_failed"},
      {"", 404, "invalid_request"},
      {"", 407, "unknown"},
      {"", 408, "server_error"},
      {"", 413, "invalid_request"},
      {"", 429, "rate_limit"},
      {"", 503, "server_error"},
      {"", 529, "rate_limit"},
      {"", -1, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + (c.status ? std::to_string(*c.status) : "none"));
    EXPECT_EQ(internal::NormalizeAssistantError(c.text, c.status), c.category);
  }
}

TEST(DecodeMessage, Tombstone) {
  // The object is kept in a variable that is not const because the test edits the nested message
  // through it after decoding. The type comes from the removed message, so the outer message_type
  // has no effect.
  Object in = Obj(R"({"type":"tombstone","message_type":"ignored",)"
                  R"("message":{"type":"assistant","uuid":"inner","session_id":"s-old"}})");
  const ReceivedMessage m = *DecodeMessage(in);
  const auto* t = m.Tombstone();
  ASSERT_NE(t, nullptr);
  // The tombstone has no session id of its own, so the header takes the one from the removed
  // message.
  EXPECT_EQ(m.SessionID, "s-old");
  EXPECT_EQ(t->MessageSessionID, "s-old");
  EXPECT_EQ(t->MessageType, "assistant");
  EXPECT_EQ(t->MessageUUID, "inner");
  // The removed message is a copy.
  in.FindMutable("message")->Set("uuid", Value("changed"));
  EXPECT_EQ(t->Message.Get("uuid"), Value("inner"));

  // Values on the tombstone itself win over those in the removed message; the inner ones are a
  // fallback.
  const ReceivedMessage own =
      Decode(R"({"type":"tombstone","session_id":"s-new","message_uuid":"top",)"
             R"("message":{"uuid":"inner","session_id":"s-old"}})");
  EXPECT_EQ(own.SessionID, "s-new");
  EXPECT_EQ(own.Tombstone()->MessageUUID, "top");

  // A removed message that is not an object becomes an empty object that is present, so it can be
  // read like any other.
  const ReceivedMessage empty = Decode(R"({"type":"tombstone","message":"x"})");
  EXPECT_TRUE(empty.Tombstone()->Message.IsPresent());
  EXPECT_TRUE(empty.Tombstone()->Message.empty());
}

TEST(DecodeMessage, Attachment) {
  // With an empty attachment object the fields are read from the message itself, which is how
  // turn_count 3 is found at the top level.
  const ReceivedMessage flat =
      Decode(R"({"type":"attachment","attachment":{},"prompt":["a"],"exit_code":null,)"
             R"("duration_ms":"12","turn_count":3,"origin":{"kind":"hook"}})");
  const auto* f = flat.Attachment();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Type, "attachment");
  // Prompt holds text alone. An array leaves it empty, and the value as received is kept in
  // PromptRaw.
  EXPECT_EQ(f->Prompt, "");
  EXPECT_EQ(Json(f->PromptRaw), R"(["a"])");
  EXPECT_FALSE(f->ExitCode.has_value());
  // The text "12" is not converted to a number, yet the key is there, so the optional holds 0. A
  // null, as for exit_code above, leaves the optional empty.
  EXPECT_EQ(f->DurationMS, std::optional<int64_t>(0));
  EXPECT_EQ(f->TurnCount, 3);
  EXPECT_EQ(Json(f->Origin), R"({"kind":"hook"})");

  // Here the attachment object has keys of its own and supplies the fields, including the type,
  // which replaces the "attachment" seen in the flat form.
  Object in = Obj(R"({"type":"attachment","attachment":{"type":"hook_success","hook_name":"h",)"
                  R"("hook_event":"PostToolUse","stdout":"o","stderr":"e","exit_code":2,)"
                  R"("is_meta":"1","content":{"x":1},"prompt":"p","origin":[1]}})");
  const ReceivedMessage nested = *DecodeMessage(in);
  const auto* a = nested.Attachment();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Type, "hook_success");
  EXPECT_EQ(a->HookName, "h");
  EXPECT_EQ(a->HookEvent, "PostToolUse");
  EXPECT_EQ(a->Stdout, "o");
  EXPECT_EQ(a->Stderr, "e");
  EXPECT_EQ(a->ExitCode, std::optional<int64_t>(2));
  EXPECT_TRUE(a->IsMeta);
  EXPECT_EQ(a->Prompt, "p");
  // An origin of the wrong kind, here an array, turns into a present object without keys.
  EXPECT_TRUE(a->Origin.IsPresent());
  EXPECT_TRUE(a->Origin.empty());
  // The attachment's additional object is a copy.
  in.FindMutable("attachment")->Set("hook_name", Value("changed"));
  EXPECT_EQ(a->Additional.Get("hook_name"), Value("h"));
}

TEST(DecodeMessage, SmallPayloads) {
  const auto auth = Decode(R"({"type":"auth_status","isAuthenticating":"yes",)"
                           R"("output":["a","",3],"error":"e"})");
  ASSERT_NE(auth.AuthStatus(), nullptr);
  EXPECT_TRUE(auth.AuthStatus()->IsAuthenticating);
  // Empty entries are dropped and numbers are turned into text, so the list can be shorter than
  // the one received and positions need not match.
  EXPECT_EQ(auth.AuthStatus()->Output, (std::vector<std::string>{"a", "3"}));
  EXPECT_EQ(auth.AuthStatus()->Error, "e");
  // These payloads sit directly in the message, so their additional data is the whole raw object,
  // shared and not copied.
  EXPECT_TRUE(auth.AuthStatus()->Additional.SharesWith(auth.Raw));

  const auto stream = Decode(R"({"type":"stream_event","event":{"type":"ping"}})");
  ASSERT_NE(stream.Stream(), nullptr);
  EXPECT_EQ(Json(stream.Stream()->Event), R"({"type":"ping"})");
  EXPECT_TRUE(stream.Stream()->Data.SharesWith(stream.Raw));

  const auto progress =
      Decode(R"({"type":"tool_progress","tool_use_id":"t","tool_name":"Bash",)"
             R"("parent_tool_use_id":"p","elapsed_time_seconds":1.25,"task_id":"k"})");
  ASSERT_NE(progress.ToolProgress(), nullptr);
  EXPECT_EQ(progress.ToolProgress()->ToolName, "Bash");
  EXPECT_EQ(progress.ToolProgress()->ParentToolUseID, std::optional<std::string>("p"));
  EXPECT_DOUBLE_EQ(progress.ToolProgress()->ElapsedTimeSeconds, 1.25);
  EXPECT_EQ(progress.ToolProgress()->TaskID, "k");

  const auto rate = Decode(R"({"type":"rate_limit_event","rate_limit_info":"nope"})");
  ASSERT_NE(rate.RateLimit(), nullptr);
  // The text "nope" is not an object, and the field becomes an empty object in its place without
  // failing the message.
  EXPECT_TRUE(rate.RateLimit()->RateLimitInfo.IsPresent());
  EXPECT_TRUE(rate.RateLimit()->RateLimitInfo.empty());

  const auto summary = Decode(R"({"type":"tool_use_summary","summary":"s",)"
                              R"("preceding_tool_use_ids":["a","b"]})");
  ASSERT_NE(summary.ToolUseSummary(), nullptr);
  EXPECT_EQ(summary.ToolUseSummary()->PrecedingToolUseIDs, (std::vector<std::string>{"a", "b"}));

  const auto suggestion = Decode(R"({"type":"prompt_suggestion","suggestion":"try this"})");
  ASSERT_NE(suggestion.PromptSuggestion(), nullptr);
  EXPECT_EQ(suggestion.PromptSuggestion()->Suggestion, "try this");

  const auto started = Decode(R"({"type":"task_started","task_id":"t1","prompt":"go"})");
  ASSERT_NE(started.TaskStarted(), nullptr);
  EXPECT_EQ(started.TaskStarted()->Prompt, "go");
  // A task event sent as its own message type has no system payload. The system form of the same
  // event has both, as the next test shows.
  EXPECT_EQ(started.System(), nullptr);

  const auto result = Decode(R"({"type":"result","subtype":"success","num_turns":2})");
  ASSERT_NE(result.Result(), nullptr);
  EXPECT_EQ(result.Result()->NumTurns, 2);
}

TEST(DecodeMessage, SystemTaskSubtypeSetsBothPayloads) {
  const ReceivedMessage m =
      Decode(R"({"type":"system","subtype":"task_progress","task_id":"t1","summary":"half",)"
             R"("usage":{"total_tokens":10,"tool_uses":2,"duration_ms":"5"}})");
  ASSERT_NE(m.System(), nullptr);
  ASSERT_NE(m.TaskProgress(), nullptr);
  // The accessor on the message looks inside the system payload and returns the same object, so
  // the two views cannot drift apart.
  EXPECT_EQ(m.System()->TaskProgress(), m.TaskProgress());
  EXPECT_EQ(m.TaskProgress()->TaskID, "t1");
  EXPECT_EQ(m.TaskProgress()->Usage.TotalTokens, 10);
  // A number given as text is read as 0, not as 5.
  EXPECT_EQ(m.TaskProgress()->Usage.DurationMS, 0);
  EXPECT_EQ(m.TaskStarted(), nullptr);
  EXPECT_EQ(m.TaskUpdated(), nullptr);

  const ReceivedMessage updated =
      Decode(R"({"type":"system","subtype":"task_updated","task_id":"t2","patch":{"status":"x"}})");
  ASSERT_NE(updated.TaskUpdated(), nullptr);
  // The status is found inside the patch object and lifted to the payload's own field.
  EXPECT_EQ(updated.TaskUpdated()->Status, "x");
}

TEST(ReceivedMessage, WithParentLinks) {
  const Object in = Obj(R"({"type":"user","parentUuid":"old","logicalParentUuid":"lold",)"
                        R"("message":{"content":"hi"}})");
  const ReceivedMessage m = *DecodeMessage(in);

  struct Case {
    const char* parent;
    const char* logical;
    std::string raw;
  };
  // Links are trimmed before they are stored, and one that is blank after trimming has its key
  // removed. In the first case " p2 " is written as "p2" and the old "lold" disappears; in the
  // second a lone tab removes "old". Both links are set on each call, so to keep one it must be
  // passed again.
  const Case cases[] = {
      {" p2 ", "", R"({"message":{"content":"hi"},"parentUuid":"p2","type":"user"})"},
      {"\t", " l2", R"({"logicalParentUuid":"l2","message":{"content":"hi"},"type":"user"})"},
      {"a", "b",
       R"({"logicalParentUuid":"b","message":{"content":"hi"},"parentUuid":"a","type":"user"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const ReceivedMessage linked = m.WithParentLinks(c.parent, c.logical);
    EXPECT_EQ(Json(linked.Raw), c.raw);
    EXPECT_EQ(linked.ParentUUID, platform::TrimSpace(c.parent));
    EXPECT_EQ(linked.LogicalParentUUID, platform::TrimSpace(c.logical));
    EXPECT_EQ(linked.Payload, m.Payload);  // shared, not copied
  }
  // Neither the receiver nor the caller's object changed.
  EXPECT_EQ(m.ParentUUID, "old");
  EXPECT_EQ(Json(m.Raw), R"({"logicalParentUuid":"lold","message":{"content":"hi"},)"
                         R"("parentUuid":"old","type":"user"})");
  // The receiver still shares its storage with the caller's object, so the new links were written
  // to a separate one.
  EXPECT_TRUE(m.Raw.SharesWith(in));

  // A message without a raw object gets a new one that holds just the link.
  const ReceivedMessage noRaw = ReceivedMessage{}.WithParentLinks("p", "");
  EXPECT_EQ(Json(noRaw.Raw), R"({"parentUuid":"p"})");
}

TEST(MessageParseError, TextAndIdentity) {
  struct Case {
    std::string message, type;
    std::optional<platform::Error> cause;
    std::string text;
  };
  // The type goes in parentheses after the message and the cause after a colon, and a missing part
  // leaves no trace of its punctuation.
  const Case cases[] = {
      {"protocol: bad", "", std::nullopt, "protocol: bad"},
      {"protocol: bad", "user", std::nullopt, "protocol: bad (type: user)"},
      {"protocol: bad", "user", platform::Error("eof"), "protocol: bad (type: user): eof"},
      {"protocol: bad", "", platform::Error("eof"), "protocol: bad: eof"},
  };
  for (const auto& c : cases) {
    const platform::Error err = NewMessageParseError(c.message, c.type, c.cause);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_TRUE(IsMessageParseError(err));
    // The check follows the chain of causes, so a caller that wraps the error with its own text
    // does not hide it.
    EXPECT_TRUE(IsMessageParseError(platform::Error("protocol: wrapped", err)));
    if (c.cause) {
      EXPECT_TRUE(err.Is(*c.cause));
    } else {
      EXPECT_EQ(err.cause(), nullptr);
    }
  }
  // The same words alone are not enough: recognition rests on the typed detail, not on the text.
  EXPECT_FALSE(IsMessageParseError(platform::Error("protocol: message type missing")));
}

// Declared ahead because the two templates call each other: the overload for OutOfLine unwraps and
// calls this one, and this one visits a nested payload that may be wrapped again.
template <class T>
void DropShared(T& p);

// This overload is more specialised, so it is chosen for a wrapped payload, and the clearing
// reaches the struct inside instead of stopping at the wrapper.
template <class T>
void DropShared(OutOfLine<T>& p) {
  DropShared(p.get());
}

template <class T>
void DropShared(T& p) {
  // Each requires test asks whether the type has that member, so one template serves payloads of
  // different shapes and skips what they lack. An object kept under a name not listed here stays
  // in place and would show up in the expected JSON.
  if constexpr (requires { p.Additional; }) p.Additional = Object();
  if constexpr (requires { p.Data; }) p.Data = Object();
  if constexpr (requires { p.Message.Additional; }) p.Message.Additional = Object();
  // A system message carries a second variant with the payload for its subtype, so the clearing
  // has to go one level deeper.
  if constexpr (std::is_same_v<T, SystemMessage>) {
    std::visit([](auto& q) { DropShared(q); }, p.Payload);
  }
}

TEST(ReceivedMessage, OwnJSONForm) {
  struct Case {
    const char* json;
    std::string form;  // ToMap of the message decoded from json, raw dropped
  };
  // Unset values are left out, but the rule depends on the field: an exit_code of 0 is written
  // while an is_error of false is not, and an empty usage object stays. A system task event shows
  // its payload twice, under "system" and at the top level. The first case's parentUuid is missing
  // from its form, because it is not written from the typed header field.
  const Case cases[] = {
      {R"({"type":"user","session_id":"s","parentUuid":"p","parent_tool_use_id":"t",)"
       R"("message":{"role":"user","content":"hi"}})",
       R"({"parent_tool_use_id":"t","session_id":"s","type":"user",)"
       R"("user":{"message":{"content":[{"Text":"hi"}],"role":"user"},)"
       R"("parent_tool_use_id":"t"}})"},
      {R"({"type":"assistant"})", R"({"assistant":{"message":{}},"type":"assistant"})"},
      {R"({"type":"control_request"})", R"({"type":"control_request"})"},
      {R"({"type":"system","subtype":"task_notification","task_id":"t","status":"done"})",
       R"({"subtype":"task_notification","system":{"subtype":"task_notification",)"
       R"("task_notification":{"status":"done","task_id":"t","usage":{}}},)"
       R"("task_notification":{"status":"done","task_id":"t","usage":{}},"type":"system"})"},
      {R"({"type":"system","subtype":"hook_response","exit_code":0})",
       R"({"subtype":"hook_response","system":{"hook_response":{"exit_code":0},)"
       R"("subtype":"hook_response"},"type":"system"})"},
      {R"({"type":"result","subtype":"success","total_cost_usd":0.25,"num_turns":1,"is_error":false})",
       R"({"result":{"num_turns":1,"subtype":"success","total_cost_usd":0.25},"subtype":"success",)"
       R"("type":"result"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Dropping every shared object leaves only what the typed fields hold.
    ReceivedMessage m = *DecodeMessage(Obj(c.json));
    // An unknown type such as control_request has no payload, so there is nothing to copy or
    // clear.
    if (m.Payload) {
      // The shared payload is const, so it is copied, cleared and put back behind a new pointer.
      MessagePayload p = *m.Payload;
      std::visit([](auto& v) { DropShared(v); }, p);
      m.Payload = std::make_shared<const MessagePayload>(std::move(p));
    }
    m.Raw = Object();
    EXPECT_EQ(Json(m.ToMap()), c.form);
  }
}

}  // namespace
}  // namespace quarn::protocol
