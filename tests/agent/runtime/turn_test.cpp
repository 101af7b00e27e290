// Preparing user messages: the session id, the once-only lifecycle hooks, a
// prompt answered locally, and what each kind of prepared turn records.

#include <gtest/gtest.h>

#include "agent/runtime/turn_fixture.h"
#include "agent/runtime/turn_steps.h"

namespace quarn::runtime {
namespace {

using PrepareOutboundTest = TurnFixture;

// The event name is spliced into the JSON text unescaped, so it must hold no quote or backslash.
// It fills both hook_name and hook_event, while hook_id is the same "h1" for each message built
// here.
jsonvalue::Object hookStarted(std::string_view event) {
  return testing::Obj(std::string(R"({"type":"system","subtype":"hook_started","hook_id":"h1",)") +
                      R"("hook_name":")" + std::string(event) + R"(","hook_event":")" +
                      std::string(event) + "\"}");
}

// Content is spliced in unescaped here too. The outer type "attachment" is what sets this message
// apart from hookStarted's: the lifecycle test expects this kind to be recorded in the
// conversation and the other kind only to be returned.
jsonvalue::Object hookSuccess(std::string_view content) {
  return testing::Obj(std::string(R"({"type":"attachment","attachment":{"type":"hook_success","content":")") +
                      std::string(content) + "\"}}");
}

// Two sources of the id are set against each other. Without session_id in the message the
// recorder's id is used and the argument "caller" is passed over; with one, the message's "other"
// wins over the argument kTurnSession.
TEST_F(PrepareOutboundTest, MissingSessionIDIsTheRecordersAndAGivenOneStays) {
  auto prepared = runtime->PrepareOutbound(
      testing::Obj(R"({"type":"user","message":{"role":"user","content":"hi"}})"), "caller");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(prepared->Prepared.Get("session_id").AsString(), kTurnSession);

  auto named = runtime->PrepareOutbound(
      testing::Obj(R"({"type":"user","session_id":"other","message":{"role":"user","content":"hi"}})"),
      kTurnSession);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(named->Prepared.Get("session_id").AsString(), "other");
  // The message's id is also taken over by the shared bootstrap state, so it outlasts the one
  // prepared message.
  EXPECT_EQ(runtime->Bootstrap()->Snapshot().SessionID, "other");
}

// The calls build on each other: the attempt without a session id comes first, then two prompts on
// the same runtime, so the counts at the end cover all three.
TEST_F(PrepareOutboundTest, LifecycleHooksFireOnceAndOnlyWithASessionID) {
  hooks->Script("Setup", HookResult([](auto& r) { r.Messages = {hookStarted("Setup")}; }));
  hooks->Script("SessionStart", HookResult([](auto& r) {
                  r.Messages = {hookStarted("SessionStart"), hookSuccess("started")};
                }));
  // With the recorder's id hidden, no session_id in the message and an empty argument, no id is
  // left to fall back on. The call may succeed or fail; what counts is that no hook runs.
  recorder->HideCurrentSessionID(true);
  auto blank = runtime->PrepareOutbound(
      testing::Obj(R"({"type":"user","message":{"role":"user","content":"hi"}})"), "");
  EXPECT_TRUE(hooks->Runs().empty());
  if (blank) {
    EXPECT_TRUE(blank->HookMessages.empty());
  }
  recorder->HideCurrentSessionID(false);

  // The blank attempt must not use up the once-only hooks: both still have to fire on this first
  // prompt that has a session id.
  auto first = runtime->PrepareOutbound(UserMessage("hello"), kTurnSession);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // One message from Setup plus two from SessionStart makes 3. An attachment at index 2 also fixes
  // the order, since with SessionStart first it would sit at index 1.
  ASSERT_EQ(first->HookMessages.size(), 3u);
  EXPECT_EQ(first->HookMessages[0].Subtype, "hook_started");
  EXPECT_EQ(first->HookMessages[2].Type, "attachment");
  // The scripted messages carry no session_id, so a matching id here shows that the runtime stamps
  // it on them.
  for (const auto& m : first->HookMessages) EXPECT_EQ(m.SessionID, kTurnSession);
  auto setup = RunsOf(hook::kSetup);
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0].Payload.Get("trigger").AsString(), "init");
  auto start = RunsOf(hook::kSessionStart);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].Payload.Get("source").AsString(), "startup");
  EXPECT_EQ(start[0].Payload.Get("model").AsString(), kTurnModel);
  // Only the attachment reaches the conversation; hook events are returned.
  bool recorded = false;
  for (const auto& m : runtime->ConversationState()->Snapshot().Messages) {
    if (m.Attachment() != nullptr && m.Attachment()->Type == "hook_success") recorded = true;
    EXPECT_NE(m.Subtype, "hook_started");
  }
  EXPECT_TRUE(recorded);

  auto second = runtime->PrepareOutbound(UserMessage("again"), kTurnSession);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->HookMessages.empty());
  EXPECT_EQ(RunsOf(hook::kSetup).size(), 1u);
  EXPECT_EQ(RunsOf(hook::kSessionStart).size(), 1u);
  // UserPromptSubmit is no lifecycle hook: it runs for each of the two prompts, while Setup and
  // SessionStart stay at one run.
  EXPECT_EQ(RunsOf(hook::kUserPromptSubmit).size(), 2u);
}

// The hook returns a blocking error together with a message. The error decides the outcome:
// preparing still succeeds, but it yields a Plan with text to show, and the hook's message is left
// out of the conversation.
TEST_F(PrepareOutboundTest, BlockedPromptIsALocalTurnThatRecordsNoRequest) {
  hooks->Script("UserPromptSubmit", HookResult([](auto& r) {
                  r.BlockingError = "no secrets";
                  r.Messages = {hookSuccess("dropped")};
                }));
  auto prepared = runtime->PrepareOutbound(UserMessage("hello", R"("uuid":"u1",)"), kTurnSession);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  ASSERT_TRUE(prepared->Plan.has_value());
  EXPECT_EQ(prepared->Plan->Kind, "user_prompt_submit_blocked");
  EXPECT_EQ(prepared->Plan->DisplayText,
            "UserPromptSubmit operation blocked by hook:\nno secrets\n\nOriginal prompt: hello");
  EXPECT_EQ(prepared->Plan->SessionID, kTurnSession);
  EXPECT_EQ(RunsOf(hook::kUserPromptSubmit)[0].Payload.Get("prompt").AsString(), "hello");

  // The message carried uuid "u1", yet PromptID stays empty: a blocked prompt must leave no trace
  // in the request state or in the recorder's mode, agent setting and payload calls.
  bootstrap::Snapshot boot = runtime->Bootstrap()->Snapshot();
  EXPECT_TRUE(boot.LastAPIRequest.IsNull() || boot.LastAPIRequest.empty());
  EXPECT_EQ(boot.PromptID, "");
  EXPECT_TRUE(recorder->CallsOf("RecordMode").empty());
  EXPECT_TRUE(recorder->CallsOf("RecordAgentSetting").empty());
  EXPECT_TRUE(recorder->CallsOf("PrepareOutboundPayload").empty());
  for (const auto& m : runtime->ConversationState()->Snapshot().Messages) {
    EXPECT_EQ(m.User(), nullptr) << "the loop recorded the prompt";
    EXPECT_EQ(m.Attachment(), nullptr) << "a blocked prompt's hook message was recorded";
  }

  hooks->Script("UserPromptSubmit", HookResult([](auto& r) {
                  r.PreventContinuation = true;
                  // A stop reason made only of blanks counts as no reason, so the fixed sentence
                  // is shown instead of an empty one.
                  r.StopReason = "  ";
                }));
  auto stopped = runtime->PrepareOutbound(UserMessage("hello"), kTurnSession);
  ASSERT_TRUE(stopped.has_value() && stopped->Plan.has_value());
  EXPECT_EQ(stopped->Plan->DisplayText, "Operation stopped by hook");
}

TEST_F(PrepareOutboundTest, OutboundTracksThePromptAndAContinuationDoesNot) {
  hooks->Script("UserPromptSubmit", HookResult([](auto& r) { r.Messages = {hookSuccess("ctx")}; }));
  auto prepared = runtime->PrepareOutbound(UserMessage("hello", R"("uuid":"u1",)"), kTurnSession);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_FALSE(prepared->Plan.has_value());
  ASSERT_EQ(prepared->HookMessages.size(), 1u);  // the prompt hook's, recorded after the prompt
  bootstrap::Snapshot boot = runtime->Bootstrap()->Snapshot();
  EXPECT_EQ(boot.PromptID, "u1");
  // The message is kept apart from the rest of the request, in LastAPIRequestMessages.
  // PreparedRequestTest below covers the rules of that split.
  EXPECT_FALSE(boot.LastAPIRequest.Has("message"));
  EXPECT_EQ(boot.LastAPIRequestMessages.size(), 1u);
  EXPECT_EQ(recorder->CallsOf("RecordMode").size(), 1u);

  // Adds one classifier entry, so the count is 1 before the continuation and a reset can be told
  // from a value that was zero all along.
  runtime->Bootstrap()->AddToTurnClassifierDuration(7);
  // The continuation brings its own uuid "u2" and is_meta, but PromptID must stay "u1". The mode
  // is still recorded, which takes the RecordMode count from 1 to 2.
  auto continued = runtime->PrepareContinuationMessage(
      UserMessage("go on", R"("uuid":"u2","is_meta":true,)"), kTurnSession);
  ASSERT_TRUE(continued.has_value()) << continued.error().message();
  EXPECT_EQ(runtime->Bootstrap()->Snapshot().PromptID, "u1");
  EXPECT_EQ(recorder->CallsOf("RecordMode").size(), 2u);
  // A continuation keeps the turn's operation statistics; a new prompt resets them.
  EXPECT_EQ(runtime->Bootstrap()->Snapshot().Telemetry.TurnClassifierCount, 1);
  Prompt("next");
  EXPECT_EQ(runtime->Bootstrap()->Snapshot().Telemetry.TurnClassifierCount, 0);
}

TEST(PreparedRequestTest, SplitAndPromptIDRules) {
  struct Split {
    const char* json;
    size_t messages;
    std::vector<std::string> requestKeys;
  };
  // Array elements are counted whatever their type, so {"a":1} and 2 give 2. A "messages" value
  // that is text is removed and gives none. A null one stays in the request, and the single
  // "message" is taken out in its place, giving 1.
  const Split splits[] = {
      {R"({"type":"user","messages":[{"a":1},2]})", 2, {"type"}},
      {R"({"type":"user","messages":"text"})", 0, {"type"}},
      {R"({"type":"user","messages":null,"message":{"role":"user"}})", 1, {"messages", "type"}},
      {R"({"type":"user","uuid":"u"})", 0, {"type", "uuid"}},
  };
  for (const Split& s : splits) {
    SCOPED_TRACE(s.json);
    auto [request, messages] = splitPreparedAPIRequest(testing::Obj(s.json));
    EXPECT_EQ(messages.size(), s.messages);
    std::vector<std::string> keys;
    for (const auto& member : request.Members()) keys.emplace_back(member.key);
    // The comparison depends on order: the third row has "type" first in its input, but "messages"
    // comes first among the resulting members.
    EXPECT_EQ(keys, s.requestKeys);
  }

  struct Track {
    const char* json;
    bool want;
  };
  // The type is trimmed before it is compared, and a uuid of blanks counts as missing. Only a
  // boolean true in is_meta turns tracking off; the string "true" does not.
  const Track tracks[] = {
      {R"({"type":" user ","uuid":"u"})", true},
      {R"({"type":"user","uuid":"u","is_meta":"true"})", true},
      {R"({"type":"user","uuid":"u","is_meta":true})", false},
      {R"({"type":"user","uuid":"  "})", false},
      {R"({"type":"assistant","uuid":"u"})", false},
  };
  for (const Track& t : tracks) {
    EXPECT_EQ(shouldTrackPromptID(testing::Obj(t.json)), t.want) << t.json;
  }
}

}  // namespace
}  // namespace quarn::runtime
