/*
 * Checks the translation between hook JSON and its typed form, in both directions. NewInput reads
 * an object into an Input and keeps the source object in Data; ToMap writes inputs, outputs and
 * event-specific outputs back. Most checks compare JSON text, so they also catch a key written
 * when it should be left out.
 */
#include "quarn/hook/hook.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace quarn::hook {
namespace {

using quarn::testing::Obj;

using jsonvalue::Object;
using jsonvalue::Value;

std::string JSON(const Object& m) { return jsonvalue::Stringify(Value(m)); }

TEST(HookEventTest, AllEventsAreKnown) {
  EXPECT_EQ(AllEvents().size(), 24u);
  EXPECT_TRUE(IsEvent("PreToolUse"));
  EXPECT_TRUE(IsEvent("ElicitationResult"));
  EXPECT_FALSE(IsEvent("pretooluse"));
}

TEST(HookInputTest, NewInputReadsEveryKeyByItsRule) {
  Object m = Obj(
      R"({"hook_event_name":"PreToolUse","cwd":5,"tool_name":" Bash ","tool_input":{"command":"ls"},)"
      R"("tool_response":"done","stop_hook_active":"yes","is_interrupt":"on","globs":["","a",5,"b"],)"
      R"("requested_schema":{},"content":{"k":1},"event":"change","custom_instructions":[1]})");
  // Values of the wrong type do not fail the call. A number for cwd reads as empty text, "yes" and
  // "on" read as true, and globs keeps "a" and "b" but drops the empty string and the 5. An empty
  // schema object counts as not present.
  Input in = NewInput(m);
  EXPECT_EQ(in.EventName, "PreToolUse");
  EXPECT_EQ(in.CWD, "");
  EXPECT_EQ(in.ToolName, " Bash ");
  EXPECT_EQ(in.ToolInput.Get("command").AsString(), "ls");
  EXPECT_EQ(in.ToolResponse.AsString(), "done");
  EXPECT_EQ(in.StopHookActive, std::optional<bool>(true));
  EXPECT_TRUE(in.IsInterrupt);
  EXPECT_EQ(in.Globs, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(in.RequestedSchema.IsPresent());
  EXPECT_EQ(in.Content.size(), 1u);
  EXPECT_EQ(in.FileEvent, "change");
  EXPECT_TRUE(in.CustomInstructions.IsList());
  EXPECT_EQ(JSON(in.Data), JSON(m));

  // The flag has three states: null or a missing key leaves it unset, while "no" is an explicit
  // false.
  Input noFlag = NewInput(Obj(R"({"stop_hook_active":null})"));
  EXPECT_FALSE(noFlag.StopHookActive.has_value());
  EXPECT_FALSE(NewInput(Obj("{}")).StopHookActive.has_value());
  EXPECT_EQ(NewInput(Obj(R"({"stop_hook_active":"no"})")).StopHookActive, std::optional<bool>(false));

  Input empty = NewInput(Object());
  EXPECT_EQ(empty.EventName, "");
  EXPECT_FALSE(empty.Data.IsPresent());
  EXPECT_EQ(JSON(ToMap(empty)), "{}");
}

TEST(HookInputTest, InputWireFormRoundTrips) {
  Object m = Obj(
      R"({"hook_event_name":"Stop","session_id":"s","stop_hook_active":false,"globs":["x"],"tool_input":{"a":[1]}})");
  Object written = ToMap(NewInput(m));
  // ToMap adds the source object under "data". It is taken out first, so that the remaining keys
  // can be compared with the input on their own.
  Value data = written.Get("data");
  written.Erase("data");
  EXPECT_EQ(JSON(written), JSON(m));
  EXPECT_EQ(jsonvalue::Stringify(data), JSON(m));
}

TEST(HookOutputTest, AsyncTimeoutIsWrittenOnlyWithAsync) {
  Output o;
  // The wire value is in whole milliseconds, rounded down: 1999900000 ns is 1999.9 ms and is
  // written as 1999. It depends on Async being set, even to false, and a zero timeout is left out.
  o.AsyncTimeout = platform::Duration(1999900000);  // 1.9999 s
  EXPECT_EQ(JSON(ToMap(o)), "{}");
  o.Async = false;
  EXPECT_EQ(JSON(ToMap(o)), R"({"async":false,"asyncTimeout":1999})");
  o.Async = true;
  o.AsyncTimeout = platform::Duration();
  EXPECT_EQ(JSON(ToMap(o)), R"({"async":true})");
}

TEST(HookOutputTest, WireForm) {
  Output o;
  // An explicit false has to reach the output, so Continue is written here although it is false.
  o.Continue = false;
  o.SuppressOutput = true;
  o.StopReason = "why";
  o.Decision = "block";
  o.SystemMessage = "sys";
  o.Reason = "r";
  o.AppliedControlRequestID = "core-runtime-1";
  SpecificOutput typed;
  typed.HookEventName = "PreToolUse";
  typed.PermissionDecision = "deny";
  o.SpecificOutput = typed;
  EXPECT_EQ(JSON(ToMap(o)),
            R"({"__quarn_control_request_id":"core-runtime-1","continue":false,"decision":"block",)"
            R"("hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny"},)"
            R"("reason":"r","stopReason":"why","suppressOutput":true,"systemMessage":"sys"})");

  o.RawSpecificOutput = Object::New();  // empty: the typed part is still written
  EXPECT_EQ(JSON(ToMap(o).Get("hookSpecificOutput").AsObject()),
            R"({"hookEventName":"PreToolUse","permissionDecision":"deny"})");
  // A raw object with content replaces the typed part completely; the two are not merged.
  o.RawSpecificOutput = Object{{"raw", Value(true)}};
  EXPECT_EQ(JSON(ToMap(o).Get("hookSpecificOutput").AsObject()), R"({"raw":true})");
}

TEST(HookOutputTest, SpecificOutputWireForm) {
  SpecificOutput s;
  // Extra is the base and typed fields are laid over it. Action replaces "old", while the unset
  // event name lets "FromExtra" through, and the empty UpdatedInput is left out.
  s.Extra = Object{{"hookEventName", Value("FromExtra")}, {"custom", Value(1)}, {"action", Value("old")}};
  s.Action = "accept";
  s.UpdatedInput = Object::New();
  EXPECT_EQ(JSON(ToMap(s)), R"({"action":"accept","custom":1,"hookEventName":"FromExtra"})");

  permission::Decision d;
  d.Behavior = "allow";
  // Inside a permission decision an empty updatedInput is written as {}, unlike the field of that
  // name directly on the output.
  d.UpdatedInput = Object::New();
  s.PermissionRequestDecision = d;
  s.Retry = false;
  s.WatchPaths = {"/a"};
  // An empty string is still a present value, so it must be written.
  s.UpdatedMCPToolOutput = Value("");
  Object m = ToMap(s);
  EXPECT_EQ(JSON(m.Get("decision").AsObject()), R"({"behavior":"allow","updatedInput":{}})");
  EXPECT_FALSE(m.Has("updatedInput"));
  EXPECT_EQ(m.Get("retry"), Value(false));
  EXPECT_EQ(jsonvalue::Stringify(m.Get("watchPaths")), R"(["/a"])");
  EXPECT_EQ(m.Get("updatedMCPToolOutput"), Value(""));
  // Extra itself is left unchanged.
  EXPECT_EQ(s.Extra.Get("action").AsString(), "old");
}

}  // namespace
}  // namespace quarn::hook
