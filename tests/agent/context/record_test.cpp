/*
 * Drives a conversation state with JSON messages and checks two sides of each step: Snapshot() for
 * what is held in memory, and CallsOf() on the recorder for what was sent to the transcript. The
 * snapshot has two message lists that differ by message kind, so tests compare both. The order of
 * the Record calls matters, because usage counting and parent links depend on what came before.
 */
#include "fixture.h"

namespace quarn::context::testing {
namespace {

// Carries the same 10 input tokens as the message_start event below, so counting both sources
// would show up as 20.
constexpr std::string_view kResult =
    R"({"type":"result","subtype":"success","usage":{"input_tokens":10}})";

TEST_F(Fixture, StreamUsageCountsOnceAndResultUsageOnlyWithoutStream) {
  Record(R"({"type":"stream_event","event":{"type":"message_start","usage":{"input_tokens":10}}})");
  Record(R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":5},"delta":{"stop_reason":"end_turn"}}})");
  Record(R"({"type":"stream_event","event":{"type":"message_stop"}})");
  // The stream has already supplied the usage, so this result adds nothing and the total stays at
  // 10 in, 5 out.
  Record(kResult);
  auto snap = state->Snapshot();
  EXPECT_EQ(Json(snap.TotalUsage), R"({"input_tokens":10,"output_tokens":5})");
  EXPECT_EQ(Json(snap.LastStopReason), R"("end_turn")");
  // Once the result arrives the turn has no usage of its own left; the amounts live on in
  // TotalUsage.
  EXPECT_TRUE(snap.TurnUsage.IsNull());

  Record(kResult);  // no stream event since the last result
  // Here the result's own usage is the sole source: 10 + 10 = 20 input tokens, with output still
  // 5.
  EXPECT_EQ(Json(state->Snapshot().TotalUsage), R"({"input_tokens":20,"output_tokens":5})");

  // A stream event without usage still marks the stream as seen.
  Record(R"({"type":"stream_event","event":{"type":"ping"}})");
  Record(kResult);
  EXPECT_EQ(Json(state->Snapshot().TotalUsage), R"({"input_tokens":20,"output_tokens":5})");
}

TEST_F(Fixture, RoutesMessagesByTypeAndKeepsStreamsOutOfTheTranscript) {
  Record(R"({"type":"user","uuid":"u1","message":{"role":"user","content":"hi"}})");
  Record(R"({"type":"system","subtype":"post_turn_summary","uuid":"s1","summarizes_uuid":"u1"})");
  Record(R"({"type":"system","subtype":"status","uuid":"s2","status":"compacting"})");
  Record(R"({"type":"system","subtype":"whatever","uuid":"s3"})");
  Record(R"({"type":"stream_event","uuid":"e1","event":{"type":"message_start"}})");
  Record(R"({"type":"stream_request_start","uuid":"r1"})");
  Record(R"({"type":"rate_limit_event","uuid":"l1"})");
  auto snap = state->Snapshot();
  // e1 and r1 are stream traffic and reach neither list. The model's list below also leaves out
  // the turn summary s1 and the rate limit event l1.
  EXPECT_EQ(UUIDs(snap.Messages), (std::vector<std::string>{"u1", "s1", "s2", "s3", "l1"}));
  EXPECT_EQ(UUIDs(snap.MutableMessages), (std::vector<std::string>{"u1", "s2", "s3"}));
  std::vector<std::string> written;
  for (const auto& c : recorder->CallsOf("RecordReceivedMessage")) {
    written.push_back(c.UUID);
    // None of the messages names a session, so the write goes out under "default".
    EXPECT_EQ(c.SessionID, "default");
  }
  EXPECT_EQ(written, (std::vector<std::string>{"u1", "s1", "s2", "s3", "l1"}));
}

// The message is appended before the recorder is called, so a failing session update leaves it in
// both lists. The error ends the call early, and no transcript write follows.
TEST_F(Fixture, RecorderErrorIsReturnedAndTheMessageStays) {
  recorder->FailOn("UpdateSessionID", "session: boom");
  auto r = state->RecordMessage(
      Msg(R"({"type":"assistant","uuid":"a1","session_id":"s","message":{"role":"assistant","content":[]}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "session: boom");
  auto snap = state->Snapshot();
  EXPECT_EQ(UUIDs(snap.Messages), std::vector<std::string>{"a1"});
  EXPECT_EQ(UUIDs(snap.MutableMessages), std::vector<std::string>{"a1"});
  EXPECT_TRUE(recorder->CallsOf("RecordReceivedMessage").empty());
}

// Name and id are trimmed before matching, so the third call finds " t1 " as "t1" and replaces its
// input in place. An empty id matches nothing, which keeps the two Write denials apart, and the
// call with neither name nor id is dropped: five calls leave three entries.
TEST_F(Fixture, PermissionDenialsUpsertById) {
  state->RecordPermissionDenial(" Bash ", " t1 ", Obj(R"({"command":"ls"})"));
  state->RecordPermissionDenial("Write", "", Obj("{}"));
  state->RecordPermissionDenial("Bash", "t1", Obj(R"({"command":"rm"})"));
  state->RecordPermissionDenial("", " ", Obj("{}"));
  state->RecordPermissionDenial("Write", "", Obj("{}"));
  auto d = state->Snapshot().PermissionDenials;
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].ToolName, "Bash");
  EXPECT_EQ(d[0].ToolUseID, "t1");
  EXPECT_EQ(Json(d[0].ToolInput), R"({"command":"rm"})");
  EXPECT_EQ(d[1].ToolName, "Write");
  EXPECT_EQ(d[2].ToolName, "Write");
}

TEST_F(Fixture, SnipBoundaryEntersTheContextBeforeItsRemovals) {
  Record(R"({"type":"user","uuid":"u1","message":{"role":"user","content":"a"}})");
  Record(R"({"type":"user","uuid":"u2","parentUuid":"u1","message":{"role":"user","content":"b"}})");
  Record(R"({"type":"system","subtype":"snip_boundary","uuid":"sn","snip_metadata":{"removedUuids":[" u1 ",""]}})");
  auto snap = state->Snapshot();
  // The boundary itself stays in the list. With u1 gone and no older ancestor left, u2 loses its
  // parentUuid key altogether. The blank entry in removedUuids causes no transcript call.
  EXPECT_EQ(UUIDs(snap.MutableMessages), (std::vector<std::string>{"u2", "sn"}));
  EXPECT_FALSE(snap.MutableMessages[0].Raw.Has("parentUuid"));
  auto removed = recorder->CallsOf("RemoveTranscriptMessage");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].UUID, "u1");
}

TEST(ConversationRecord, PersistWithoutRecorderFails) {
  auto s = New({});
  auto r = s->PersistToolResultContent("t", jsonvalue::Value("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kErrRecorderNotInitialized);
  // An empty list of replacements has nothing to write, so it succeeds even where there is no
  // recorder.
  EXPECT_TRUE(s->RecordContentReplacements({}).has_value());
}

}  // namespace
}  // namespace quarn::context::testing
