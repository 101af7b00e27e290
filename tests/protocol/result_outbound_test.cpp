/*
 * Checks how result messages are read from JSON and how outgoing user messages and elicitation
 * answers are built. Decoding is lenient: a value of the wrong type ends up as a default, is
 * converted or is dropped, and no error comes back. The encoding tests pass a message and a
 * session id to EncodeOutboundMessage and compare the whole JSON text, so an extra or missing key
 * fails as surely as a wrong value. That text lists keys in alphabetical order, whatever order the
 * input had.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "quarn/protocol/outbound.h"
#include "quarn/protocol/result_message.h"

namespace quarn::protocol {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;
using testing::Json;
using testing::Obj;

TEST(DecodeResultMessage, ModelUsageKeys) {
  struct Case {
    const char* keys;
    bool present;
    std::string modelUsage;
  };
  // The snake_case key is chosen unless it is null or missing, and its type is looked at only
  // afterwards. So null lets {"m":2} through from modelUsage, while the string "x" still wins and
  // decodes to a present, empty object. With neither key the field must not be present at all.
  const Case cases[] = {
      {R"("modelUsage":{"m":{"in":1}})", true, R"({"m":{"in":1}})"},
      {R"("model_usage":null,"modelUsage":{"m":2})", true, R"({"m":2})"},
      {R"("model_usage":"x","modelUsage":{"m":2})", true, "{}"},
      {R"("model_usage":{"a":1},"modelUsage":{"m":2})", true, R"({"a":1})"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // The comma is added only when there are keys to follow it, so the empty row yields the valid
    // text {"type":"result"}.
    std::string json = std::string(R"({"type":"result")") + (*c.keys ? "," : "") + c.keys + "}";
    const ResultMessage r = DecodeResultMessage(Obj(json));
    EXPECT_EQ(r.ModelUsage.IsPresent(), c.present);
    if (c.present) {
      EXPECT_EQ(Json(r.ModelUsage), c.modelUsage);
    }
  }
}

TEST(DecodeResultMessage, Fields) {
  // Wrong types are mixed in on purpose. Numbers written as strings are not parsed, so "9" and "3"
  // both give 0, whereas the string "true" does count as a true flag.
  const Object in = Obj(
      R"({"type":"result","subtype":"error_max_turns","duration_ms":1200,"duration_api_ms":"9",)"
      R"("is_error":"true","num_turns":"3","result":"done","stop_reason":"end_turn",)"
      R"("terminal_reason":"max_turns","total_cost_usd":0.0125,"usage":{"input_tokens":5},)"
      R"("permission_denials":["x",{},{"tool_name":"Bash","tool_use_id":"t1"},)"
      R"({"tool_name":"Write","tool_input":{"path":"/a"}}],)"
      R"("errors":["e1","",2],"structured_output":{"k":[1]},"fast_mode_state":"on"})");
  const ResultMessage r = DecodeResultMessage(in);
  EXPECT_EQ(r.Subtype, "error_max_turns");
  EXPECT_EQ(r.DurationMS, 1200);
  EXPECT_EQ(r.DurationAPIMS, 0);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.NumTurns, 0);
  EXPECT_EQ(r.Result, "done");
  EXPECT_EQ(r.StopReason, Value("end_turn"));
  EXPECT_EQ(r.TerminalReason, "max_turns");
  EXPECT_DOUBLE_EQ(r.TotalCostUSD, 0.0125);
  EXPECT_EQ(Json(r.Usage), R"({"input_tokens":5})");
  // Four entries go in and two come out: the string "x" and the empty object {} are dropped, so
  // the indexes below refer to the surviving entries.
  ASSERT_EQ(r.PermissionDenials.size(), 2u);
  EXPECT_EQ(r.PermissionDenials[0].ToolName, "Bash");
  EXPECT_EQ(r.PermissionDenials[0].ToolUseID, "t1");
  // This denial has no tool_input, yet the field must be a present, empty object and not a null
  // one.
  EXPECT_TRUE(r.PermissionDenials[0].ToolInput.IsPresent());
  EXPECT_TRUE(r.PermissionDenials[0].ToolInput.empty());
  EXPECT_EQ(Json(r.PermissionDenials[1].ToolInput), R"({"path":"/a"})");
  // In string lists the empty entry is skipped and the number 2 is turned into its text, so three
  // entries become two.
  EXPECT_EQ(r.Errors, (std::vector<std::string>{"e1", "2"}));
  EXPECT_EQ(Json(r.StructuredOutput), R"({"k":[1]})");
  EXPECT_EQ(r.FastModeState, "on");
  // The extra data must share the input object; a deep copy made while decoding would fail here.
  EXPECT_TRUE(r.Additional.SharesWith(in));

  const ResultMessage empty = DecodeResultMessage(Obj(R"({"type":"result"})"));
  EXPECT_FALSE(empty.IsError);
  EXPECT_TRUE(empty.StopReason.IsAbsent());
  EXPECT_TRUE(empty.StructuredOutput.IsAbsent());
  EXPECT_TRUE(empty.PermissionDenials.empty());
}

TEST(UserTextMessage, WritesExactlyTheListedKeys) {
  struct Case {
    UserTextMessage message;
    std::string sessionId;
    std::string json;
  };
  const Case cases[] = {
      {{"hi", std::nullopt},
       "",
       R"({"message":{"content":"hi","role":"user"},"parent_tool_use_id":null,"type":"user"})"},
      {{"", std::nullopt},
       "",
       R"({"message":{"content":"","role":"user"},"parent_tool_use_id":null,"type":"user"})"},
      {{"a<b>&c", std::string("tu1")},
       "s1",
       R"({"message":{"content":"a<b>&c","role":"user"},"parent_tool_use_id":"tu1",)"
       R"("session_id":"s1","type":"user"})"},
      {{"x", std::string("")},
       "s",
       R"({"message":{"content":"x","role":"user"},"parent_tool_use_id":"","session_id":"s",)"
       R"("type":"user"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Object out = EncodeOutboundMessage(c.message, c.sessionId);
    EXPECT_EQ(Json(out), c.json);
    // The fixed keys are message, parent_tool_use_id and type; session_id is the fourth and is
    // written only for a non-empty id.
    EXPECT_EQ(out.size(), c.sessionId.empty() ? 3u : 4u);
    // An unset parent is written as null and an empty one as "", so the key is there in both
    // cases.
    EXPECT_TRUE(out.Has("parent_tool_use_id"));
  }
}

TEST(RawMessage, SessionIdRules) {
  struct Case {
    const char* payload;  // nullptr: a null object
    std::string sessionId;
    std::string json;
  };
  // A payload's own session_id wins even when it is "", and only null or a missing key is filled
  // from the argument. With an empty argument nothing is touched, so an explicit null stays null.
  // The number 1.0 must also keep its written form.
  const Case cases[] = {
      {R"({"type":"user","session_id":""})", "s", R"({"session_id":"","type":"user"})"},
      {R"({"type":"user","session_id":null})", "s", R"({"session_id":"s","type":"user"})"},
      {R"({"type":"user"})", "s", R"({"session_id":"s","type":"user"})"},
      {R"({"type":"user"})", "", R"({"type":"user"})"},
      {R"({"type":"user","session_id":null})", "", R"({"session_id":null,"type":"user"})"},
      {R"({"session_id":"own","x":1.0})", "s", R"({"session_id":"own","x":1.0})"},
      {R"({})", "s", R"({"session_id":"s"})"},
      {nullptr, "s", R"({"session_id":"s"})"},
      {nullptr, "", R"({})"},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be handed on as text, so that row gets a label of its own.
    SCOPED_TRACE(c.payload ? c.payload : "null");
    const Object payload = c.payload ? Obj(c.payload) : Object();
    const RawMessage raw = NewRawMessage(payload);
    // Even a null object becomes a present one, which is why the last row encodes to {} and not to
    // null.
    EXPECT_TRUE(raw.Payload.IsPresent());
    const Object out = EncodeOutboundMessage(raw, c.sessionId);
    EXPECT_EQ(Json(out), c.json);
  }
}

TEST(RawMessage, EncodingNeverChangesThePayload) {
  Object source = Obj(R"({"type":"user","message":{"content":"hi"}})");
  const RawMessage raw = NewRawMessage(source);
  source.Set("type", Value("changed"));  // the message holds its own copy
  Object first = raw.Encode("s");
  Object second = raw.Encode("s");
  // Changing a nested object, not just a top-level key, shows that the two encodings and the
  // stored payload do not affect each other below the first level.
  first.FindMutable("message")->Set("content", Value("mutated"));
  EXPECT_EQ(Json(second), R"({"message":{"content":"hi"},"session_id":"s","type":"user"})");
  EXPECT_EQ(Json(raw.Payload), R"({"message":{"content":"hi"},"type":"user"})");
}

TEST(Elicitation, Normalisation) {
  struct Case {
    const char* action;
    std::string normalized;
    std::string response;
  };
  // Surrounding white space is trimmed, including the no-break space U+00A0, but case must match
  // exactly. Anything unrecognised normalises to "", and the response then falls back to decline,
  // so "Accept" never counts as consent.
  const Case cases[] = {
      {"accept", "accept", "accept"},
      {"  accept\n", "accept", "accept"},
      {"\u00a0cancel", "cancel", "cancel"},
      {"decline", "decline", "decline"},
      {"Accept", "", "decline"},
      {"ACCEPT", "", "decline"},
      {"approve", "", "decline"},
      {"", "", "decline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(NormalizeElicitationAction(c.action), c.normalized);
    EXPECT_EQ(NormalizeElicitationResponse(c.action, Object()).Action, c.response);
  }

  Object content = Obj(R"({"name":"x"})");
  const ElicitationResponse r = NormalizeElicitationResponse("accept", content);
  // Changing the caller's object after the call must not reach the response.
  content.Set("name", Value("changed"));
  EXPECT_EQ(Json(r.Content), R"({"name":"x"})");
  EXPECT_TRUE(NormalizeElicitationResponse("accept", Object()).Content.IsNull());

  EXPECT_EQ(CancelElicitation().Action, "cancel");
  EXPECT_TRUE(CancelElicitation().Content.IsNull());
  EXPECT_EQ(DeclineElicitation().Action, "decline");
  EXPECT_TRUE(DeclineElicitation().Content.IsNull());
}

}  // namespace
}  // namespace quarn::protocol
