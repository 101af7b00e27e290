/*
 * Covers the start of a turn and the state that surrounds it. BeginTurn, BeginContinuationTurn and
 * BeginLocalTurn differ in what they reset, what they add to the payload and when they touch the
 * recorder. Further tests restore a recovery baseline and read it back, and turn Transition and
 * TurnState into maps and back again.
 */
#include "fixture.h"

namespace quarn::context::testing {
namespace {

constexpr std::string_view kPrompt = R"({"type":"user","message":{"role":"user","content":"go"}})";

// A continuation is part of the same turn, so model, effort and token limit survive it, but the
// pending transition is cleared. A full start puts the model configuration back to its base.
TEST_F(Fixture, ContinuationKeepsTurnOverridesAndFullStartRestoresBase) {
  ASSERT_TRUE(state->BeginTurn(Obj(kPrompt), "sess").has_value());
  state->ApplyTurnModelOverride(" turn-model ");
  state->ApplyTurnEffort("high");
  // Zero leaves the override at 0, and the later 900 is what takes effect.
  state->ApplyTurnMaxOutputTokensOverride(0);
  EXPECT_EQ(state->Model().MaxOutputTokensOverride, 0);
  state->ApplyTurnMaxOutputTokensOverride(900);
  // A blank name is ignored instead of clearing the override, so "turn-model" stays, trimmed from
  // the first call.
  state->ApplyTurnModelOverride("  ");
  state->SetTransition(Transition{.Reason = "model_fallback", .Attempt = 2});

  ASSERT_TRUE(state->BeginContinuationTurn(Obj(kPrompt), "sess").has_value());
  provider::Config m = state->Model();
  EXPECT_EQ(m.Model, "turn-model");
  EXPECT_EQ(m.Effort, "high");
  EXPECT_EQ(m.MaxOutputTokensOverride, 900);
  EXPECT_FALSE(state->Snapshot().Transition.has_value());

  ASSERT_TRUE(state->BeginTurn(Obj(kPrompt), "sess").has_value());
  // Comparing the whole config, with nothing but Model set, shows that effort and token limit are
  // gone too.
  provider::Config base;
  base.Model = "base-model";
  EXPECT_EQ(state->Model(), base);
}

TEST_F(Fixture, ExtraMessagesReachOnlyTheModelContext) {
  // The second entry is a default message with no content; it is dropped and does not show up in
  // either list.
  std::vector<protocol::ReceivedMessage> extra = {User("x1", ""), protocol::ReceivedMessage{}};
  auto prepared = state->BeginTurn(Obj(kPrompt), "sess", extra);
  ASSERT_TRUE(prepared.has_value());
  std::string uuid = jsonvalue::StringValue(prepared->Get("uuid"));
  // The payload came without a uuid and is given one in the usual text form: 32 hex digits and
  // four hyphens.
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(jsonvalue::StringValue(prepared->Get("session_id")), "sess");
  EXPECT_FALSE(jsonvalue::StringValue(prepared->Get("timestamp")).empty());
  auto snap = state->Snapshot();
  EXPECT_EQ(UUIDs(snap.Messages), std::vector<std::string>{uuid});
  // Extra messages go in front of the prompt, and in this list alone, so they never become part of
  // the transcript list.
  EXPECT_EQ(UUIDs(snap.MutableMessages), (std::vector<std::string>{"x1", uuid}));
  // A visit sees the same list in order and stops where it returns false.
  std::vector<std::string> visited;
  state->VisitMutableMessages([&](const protocol::ReceivedMessage& m) {
    visited.push_back(m.UUID);
    return true;
  });
  EXPECT_EQ(visited, UUIDs(snap.MutableMessages));
  visited.clear();
  state->VisitMutableMessages([&](const protocol::ReceivedMessage& m) {
    visited.push_back(m.UUID);
    return false;
  });
  EXPECT_EQ(visited, std::vector<std::string>{"x1"});

  // The next payload follows the transcript tail.
  auto next = state->BeginContinuationTurn(Obj(kPrompt), "");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(jsonvalue::StringValue(next->Get("parentUuid")), uuid);
}

// A payload without a type cannot become a message, yet the turn still starts: the session id is
// stamped on the returned object and the old turn state with Attempt 3 is reset. An empty payload
// succeeds as well, with a null object as the result.
TEST_F(Fixture, UndecodablePayloadAppendsNothingAndEmptyGivesNone) {
  state->SetTurnState(TurnState{.Attempt = 3});
  auto prepared = state->BeginTurn(Obj(R"({"message":"no type"})"), "sess");
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(jsonvalue::StringValue(prepared->Get("session_id")), "sess");
  auto snap = state->Snapshot();
  EXPECT_TRUE(snap.Messages.empty());
  EXPECT_TRUE(snap.MutableMessages.empty());
  EXPECT_EQ(snap.TurnState, TurnState{});

  auto none = state->BeginTurn(jsonvalue::Object(), "sess");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->IsNull());
}

TEST_F(Fixture, RecorderErrorAtTurnStartIsReturned) {
  // This recorder has no session id, and the turn below passes an empty one, so there is nothing
  // to fall back on.
  auto noID = New({.Session = session::NewRecorder({})});
  auto r = noID->BeginTurn(Obj(kPrompt), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), session::kErrSessionIDEmpty);

  // An empty session id skips the recorder, while "s2" is passed on and becomes the current
  // session.
  ASSERT_TRUE(state->BeginLocalTurn("").has_value());
  EXPECT_TRUE(recorder->CallsOf("UpdateSessionID").empty());
  ASSERT_TRUE(state->BeginLocalTurn("s2").has_value());
  EXPECT_EQ(recorder->CurrentSessionID(""), "s2");
}

TEST_F(Fixture, FreshSnapshotAndBaselines) {
  auto fresh = state->Snapshot();
  // Never having had a list is distinct from having an empty one, hence optionals without a value
  // here.
  EXPECT_FALSE(fresh.DiscoveredSkillNames.has_value());
  EXPECT_FALSE(fresh.LoadedMemoryPaths.has_value());
  EXPECT_TRUE(fresh.TotalUsage.IsNull());
  EXPECT_TRUE(fresh.TurnUsage.IsNull());
  EXPECT_FALSE(fresh.Transition.has_value());

  RecoveryBaseline b;
  // The blank path is dropped on restore, which is why the round trip at the end leaves
  // LoadedMemoryPaths out of its comparison with b.
  b.LoadedMemoryPaths = {" ", "/m.md"};
  b.DiscoveredSkillNames = {"sk"};
  b.ReadFileState = {{"/a", 7}};
  b.AttemptState.TurnUsage = Obj(R"({"input_tokens":3})");
  state->RestoreRecoveryBaseline(b);
  auto snap = state->Snapshot();
  EXPECT_EQ(snap.LoadedMemoryPaths, std::vector<std::string>{"/m.md"});
  EXPECT_EQ(Json(snap.TurnUsage), R"({"input_tokens":3})");
  // Restoring also has to hand paths, skills and read state to the compaction state, which holds
  // its own copy of them.
  auto cs = compactState->Snapshot();
  EXPECT_EQ(cs.RuntimeLoadedMemoryPaths, std::vector<std::string>{"/m.md"});
  EXPECT_EQ(cs.RuntimeDiscoveredSkills, std::vector<std::string>{"sk"});
  EXPECT_EQ(cs.RuntimeReadFileState, (ReadFileState{{"/a", 7}}));
  auto again = state->SnapshotRecoveryBaseline();
  EXPECT_EQ(again.ReadFileState, b.ReadFileState);
  EXPECT_EQ(again.DiscoveredSkillNames, b.DiscoveredSkillNames);
}

// Fields at their default are left out of the map, so Attempt does not appear for t and a default
// TurnState gives an empty object. Decoding fills missing keys with the same defaults, which makes
// the round trip equal.
TEST(TurnRecords, KeysLeftOutWhenEmptyAndReadBack) {
  Transition t{.Reason = "reactive_compact_retry", .Committed = 2, .DiminishingReturns = true, .DurationMS = 5};
  EXPECT_EQ(Json(t.ToMap()),
            R"({"committed":2,"diminishing_returns":true,"duration_ms":5,"reason":"reactive_compact_retry"})");
  EXPECT_EQ(DecodeTransition(t.ToMap()), t);
  TurnState s{.Attempt = 1, .PendingToolUseIDs = {"t1"}, .RecoveryKind = "r"};
  EXPECT_EQ(Json(s.ToMap()), R"({"attempt":1,"pending_tool_use_ids":["t1"],"recovery_kind":"r"})");
  EXPECT_EQ(DecodeTurnState(s.ToMap()), s);
  EXPECT_EQ(Json(TurnState{}.ToMap()), "{}");
}

}  // namespace
}  // namespace quarn::context::testing
