/*
 * Builds control envelopes, requests and listing records, turns them into JSON and reads them
 * back, fixing which keys appear on the wire and in what order. MarshalJSON is used where key
 * order matters, while ToMap results go through the JSON helper, which writes keys sorted. The
 * decoders are strict: a value of the wrong kind fails the whole record.
 */
#include "quarn/protocol/records.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/json.h"

namespace quarn::protocol {
namespace {

using quarn::testing::Parse;

using jsonvalue::Object;
using jsonvalue::Value;

// Keys come out in byte order whatever order the fields were set in, so the expected texts below
// must be spelled that way.
std::string JSON(const Object& m) { return jsonvalue::Stringify(Value(m)); }

TEST(ControlEnvelopeTest, KeysInDeclaredOrder) {
  struct Case {
    std::string got, want;
  };
  Object body{{"z", Value(1)}, {"a", Value("<&>")}};
  // The envelope's own keys keep their declared order, with subtype before request_id, but the
  // body inside is sorted: it is built as z, a and written as a, z. An empty body and an absent
  // one give the same text, and empty strings are left out.
  const Case cases[] = {
      {*MarshalJSON(NewControlSuccessResponse("r1", body)),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"a":"<&>","z":1}}})"},
      {*MarshalJSON(NewControlSuccessResponse("r2", Object::New())),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r2"}})"},
      {*MarshalJSON(NewControlSuccessResponse("r3", Object())),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r3"}})"},
      {*MarshalJSON(NewControlErrorResponse("r4", "unsupported control request subtype: x")),
       R"({"type":"control_response","response":{"subtype":"error","request_id":"r4","error":"unsupported control request subtype: x"}})"},
      {*MarshalJSON(NewControlErrorResponse("r5", "")),
       R"({"type":"control_response","response":{"subtype":"error","request_id":"r5"}})"},
      {*MarshalJSON(NewHookResponseAppliedAck("core-runtime-1", "PreToolUse", "tu", "s")),
       R"({"type":"control_ack","request_id":"core-runtime-1","request_subtype":"hook_callback","stage":"applied",)"
       R"("hook_event_name":"PreToolUse","tool_use_id":"tu","session_id":"s"})"},
      {*MarshalJSON(NewHookResponseAppliedAck("id", "", "", "")),
       R"({"type":"control_ack","request_id":"id","request_subtype":"hook_callback","stage":"applied"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // NaN has no form in JSON, so the call returns a failure and no text.
  EXPECT_FALSE(MarshalJSON(NewControlSuccessResponse("r", Object{{"bad", Value(NAN)}})).has_value());
}

TEST(ControlEnvelopeTest, MapsAndDecodersAgree) {
  auto env = NewControlSuccessResponse("r1", Object{{"ok", Value(true)}});
  auto back = DecodeControlResponseEnvelope(Value(ToMap(env)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*MarshalJSON(*back), *MarshalJSON(env));

  auto ack = NewHookResponseAppliedAck("id", "Stop", "", "s");
  auto ackBack = DecodeControlAckEnvelope(Parse(*MarshalJSON(ack)));
  ASSERT_TRUE(ackBack.has_value());
  EXPECT_EQ(JSON(ToMap(*ackBack)), JSON(ToMap(ack)));
  // A response body must be an object; text in its place fails the decode.
  EXPECT_FALSE(DecodeControlResponse(Parse(R"({"response":"ok"})")).has_value());
}

TEST(ControlRequestTest, WireForm) {
  // The subtype is written even when empty, unlike the other fields.
  EXPECT_EQ(JSON(ToMap(ControlRequest{})), R"({"subtype":""})");

  // Setting false, 0 or an empty list on the optional fields still writes them, because being set
  // carries meaning. MTime is also set to 0 here, but it is left out.
  ControlRequest r;
  r.Subtype = "initialize";
  r.Skills = std::vector<std::string>{};
  r.ExcludeDynamicSections = false;
  r.MaxThinkingTokens = 0;
  r.MTime = 0;
  r.Mode = "plan";
  EXPECT_EQ(JSON(ToMap(r)),
            R"({"excludeDynamicSections":false,"max_thinking_tokens":0,"mode":"plan","skills":[],"subtype":"initialize"})");
  // A present empty skill list survives the deep copies made at boundaries.
  for (const Object& copy : {jsonvalue::CloneMap(ToMap(r)), jsonvalue::CloneMapPreserveTypedSlices(ToMap(r))}) {
    EXPECT_EQ(jsonvalue::Stringify(copy.Get("skills")), "[]");
  }
  auto skillsBack = DecodeControlRequest(Value(jsonvalue::CloneMap(ToMap(r))));
  ASSERT_TRUE(skillsBack.has_value());
  // The optional must hold an empty list, not be empty itself. A null, as in the next request, is
  // what gives no value.
  EXPECT_EQ(skillsBack->Skills, std::optional<std::vector<std::string>>(std::vector<std::string>{}));

  // Behaviour is normalised while reading, so "Deny " becomes "deny". The unknown key is ignored
  // and does not fail the request.
  auto decoded = DecodeControlRequest(Parse(
      R"({"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"MTime":17,"skills":null,)"
      R"("permission_suggestions":[{"type":"addRules","behavior":"Deny ","rules":[{"toolName":"Bash"}]}],)"
      R"("callbackUrl":"http://127.0.0.1/cb","protocol_capabilities":["hook_response_ack_v1"],"unknown":1})"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->ToolName, "Bash");
  EXPECT_EQ(decoded->MTime, 17);
  EXPECT_FALSE(decoded->Skills.has_value());
  ASSERT_EQ(decoded->PermissionSuggestions.size(), 1u);
  EXPECT_EQ(decoded->PermissionSuggestions[0].Behavior, "deny");
  EXPECT_EQ(decoded->CallbackURL, "http://127.0.0.1/cb");
  // Decoding the written form once more must change nothing, so normalising happens once and then
  // stays stable.
  auto again = DecodeControlRequest(Value(ToMap(*decoded)));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(JSON(ToMap(*again)), JSON(ToMap(*decoded)));

  // Each text has one flaw: an unknown behaviour, a number in quotes and an input that is not an
  // object. None is replaced by a default, in contrast to the message decoder.
  const char* bad[] = {
      R"({"subtype":"x","permission_suggestions":[{"type":"addRules","behavior":"Maybe"}]})",
      R"({"subtype":"x","max_thinking_tokens":"100"})",
      R"({"subtype":"x","input":"ls"})",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeControlRequest(Parse(text)).has_value()) << text;
}

TEST(ContextUsageTest, WireForms) {
  EXPECT_EQ(JSON(ToMap(ContextUsageCategory{})), "{}");
  // The values are positional, so they depend on the order of the struct's members. The final 0 is
  // left out of the JSON.
  EXPECT_EQ(JSON(ToMap(ContextUsageGridCell{"#fff", true, "Tools", 12, 0.5, 0})),
            R"({"categoryName":"Tools","color":"#fff","isFilled":true,"percentage":0.5,"tokens":12})");
  EXPECT_EQ(JSON(ToMap(ContextManagementRule{})), R"({"type":"","value":0})");

  ContextManagementConfig c;
  EXPECT_EQ(JSON(ToMap(c)), "{}");
  ContextEditStrategy s;
  s.Type = "clear_tool_uses_20250919";
  s.Trigger = ContextManagementRule{"input_tokens", 30000};
  s.Keep = Parse(R"({"type":"tool_uses","value":3})");
  // ClearToolInputs is a Value, so false counts as present and is written.
  s.ClearToolInputs = Value(false);
  s.ExcludeTools = {"Read"};
  // The default strategy shows the minimum: its type is written even though it is empty.
  c.Edits = {s, ContextEditStrategy{}};
  std::string text = JSON(ToMap(c));
  EXPECT_EQ(text,
            R"({"edits":[{"clear_tool_inputs":false,"exclude_tools":["Read"],"keep":{"type":"tool_uses","value":3},)"
            R"("trigger":{"type":"input_tokens","value":30000},"type":"clear_tool_uses_20250919"},{"type":""}]})");
  auto back = DecodeContextManagementConfig(Parse(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(JSON(ToMap(*back)), text);

  auto cell = DecodeContextUsageGridCell(Parse(R"({"percentage":12,"squareFullness":0.25,"tokens":3})"));
  ASSERT_TRUE(cell.has_value());
  // A whole number is accepted for a floating-point field, whereas the token count below rejects
  // 1.5.
  EXPECT_EQ(cell->Percentage, 12.0);
  EXPECT_EQ(cell->SquareFullness, 0.25);
  EXPECT_FALSE(DecodeContextUsageEntry(Parse(R"({"tokens":1.5})")).has_value());
  EXPECT_FALSE(DecodeContextUsageSlashCommands(Parse(R"({"tokens":true})")).has_value());
}

TEST(ListingAndDialogTest, WireForms) {
  SlashCommandInfo c;
  c.Name = "review";
  // An explicit false must survive the round trip, since it differs from not being set.
  c.UserInvocable = false;
  c.AllowedTools = {"Read"};
  EXPECT_EQ(JSON(ToMap(c)), R"({"allowedTools":["Read"],"name":"review","userInvocable":false})");
  auto back = DecodeSlashCommandInfo(Value(ToMap(c)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->UserInvocable, std::optional<bool>(false));
  EXPECT_EQ(JSON(ToMap(AgentInfo{})), "{}");

  ElicitationRequest e;
  e.ServerName = "srv";
  e.RequestedSchema = Object{{"type", Value("object")}};
  EXPECT_EQ(JSON(ToMap(e)), R"({"requested_schema":{"type":"object"},"server_name":"srv"})");
  auto eb = DecodeElicitationRequest(Value(ToMap(e)));
  ASSERT_TRUE(eb.has_value());
  EXPECT_EQ(eb->ServerName, "srv");
  // The empty payload and the empty last field are both left out.
  EXPECT_EQ(JSON(ToMap(UserDialogRequest{"confirm", Object::New(), ""})), R"({"dialog_kind":"confirm"})");
  EXPECT_FALSE(DecodeUserDialogRequest(Parse(R"({"payload":[]})")).has_value());
}

}  // namespace
}  // namespace quarn::protocol
