#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/query/loop/loop_fixture.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::loop {
namespace {

struct TurnAttachmentsTest : LoopFixture {
  platform::FakeClock clock{platform::FromUnix(1765800000)};  // 2025-12-15 12:00 UTC
  platform::WallClock* previous = nullptr;

  void SetUp() override {
    // The fake clock goes in before the base set-up, so that any time read there already comes
    // from it.
    previous = platform::SetClockForTest(&clock);
    LoopFixture::SetUp();
  }
  // The fake clock is a member of this fixture, so the global pointer must be put back before the
  // fixture is destroyed.
  void TearDown() override { platform::SetClockForTest(previous); }

  std::vector<protocol::ReceivedMessage> Round() {
    return loop->generateTurnAttachmentMessages("sess");
  }

  static std::string AttachmentType(const protocol::ReceivedMessage& m) {
    return jsonvalue::StringValue(m.Raw.Get("attachment").Get("type"));
  }

  // The doubled braces are literal braces for fmt. The list grows with each append, so the ids
  // differ between calls too: from an empty list they run a0-0, a1-1, a2-2.
  void AddAnswers(int n, std::string_view blocks = R"({"type":"text","text":"ok"})") {
    for (int i = 0; i < n; ++i) {
      conversation->AppendMutableMessage(
          Msg(fmt::format(R"({{"type":"assistant","uuid":"a{}-{}","message":{{"id":"m","content":[{}]}}}})",
                          Mutable().size(), i, blocks)));
    }
  }
};

TEST_F(TurnAttachmentsTest, DateChangeOnlyOnALaterDay) {
  EXPECT_TRUE(Round().empty());
  // Moves to 13:00 UTC on the same day, which gives nothing. The next step lands at 13:00 on
  // 2025-12-16, and that is reported.
  clock.Advance(platform::Hour);
  EXPECT_TRUE(Round().empty());
  clock.Advance(24 * platform::Hour);
  auto round = Round();
  ASSERT_EQ(round.size(), 1u);
  EXPECT_EQ(AttachmentType(round[0]), "date_change");
  // The date is the local one, so the expected text is built from the local calendar and not from
  // the UTC day.
  const platform::CivilTime today = platform::Now().ToLocal().Civil();
  EXPECT_EQ(jsonvalue::StringValue(round[0].Raw.Get("attachment").Get("new_date")),
            fmt::format("{:04d}-{:02d}-{:02d}", today.year, today.month, today.day));
  EXPECT_EQ(round[0].UUID, fmt::format("turn-attachment-date-change-{}", platform::Now().UnixNano()));
  EXPECT_EQ(round[0].SessionID, "sess");
  // The first report remembers the new day, so asking again on that day yields nothing.
  EXPECT_TRUE(Round().empty());
}

TEST_F(TurnAttachmentsTest, ChangedFilesInExecutorOrder) {
  tools->SetChangedFiles({{"/b.txt", "- old\n+ new"}, {"/a.txt", "+ line"}});
  auto round = Round();
  ASSERT_EQ(round.size(), 2u);
  const std::string stamp = platform::FormatInt(platform::Now().UnixNano());
  // Both messages share one timestamp, because the fake clock stands still. The index is what
  // keeps their ids apart.
  EXPECT_EQ(round[0].UUID, "turn-attachment-edited-0-" + stamp);
  EXPECT_EQ(round[1].UUID, "turn-attachment-edited-1-" + stamp);
  // "/b.txt" stays ahead of "/a.txt": the executor's order is kept, with no sorting by name.
  EXPECT_EQ(jsonvalue::StringValue(round[0].Raw.Get("attachment").Get("filename")), "/b.txt");
  EXPECT_EQ(jsonvalue::StringValue(round[1].Raw.Get("attachment").Get("snippet")), "+ line");
  EXPECT_EQ(AttachmentType(round[1]), "edited_text_file");
  // A blank session id leaves the key out altogether instead of writing an empty one.
  EXPECT_FALSE(loop->generateTurnAttachmentMessages("  ")[0].Raw.Has("session_id"));
}

TEST_F(TurnAttachmentsTest, TodoReminderAfterTenCountedAnswers) {
  AddAnswers(3, R"({"type":"thinking","thinking":"hmm"})");  // never counted
  // That makes 12 answers but only 9 that count, one short of the reminder. The tool_use answer
  // below is the tenth, so an answer needs no text to count.
  AddAnswers(9);
  EXPECT_TRUE(Round().empty());
  AddAnswers(1, R"({"type":"tool_use","id":"x","name":"Bash","input":{}})");
  auto round = Round();
  ASSERT_EQ(round.size(), 1u);
  EXPECT_EQ(AttachmentType(round[0]), "todo_reminder");
  EXPECT_EQ(jsonvalue::IntValue(round[0].Raw.Get("attachment").Get("item_count")), 0);
  EXPECT_TRUE(round[0].Raw.Get("attachment").Get("content").IsList());

  tools->SetTaskToolMode("task");
  EXPECT_TRUE(Round().empty());
  tools->SetTaskToolMode("both");
  tools->SetTodos(jsonvalue::List{jsonvalue::Value(jsonvalue::Object{{"content", "write tests"}})});
  round = Round();
  ASSERT_EQ(round.size(), 1u);
  EXPECT_EQ(jsonvalue::IntValue(round[0].Raw.Get("attachment").Get("item_count")), 1);

  // A rendered reminder restarts the count.
  conversation->AppendMutableMessage(Msg(
      R"({"type":"user","is_meta":true,"message":{"role":"user","content":[{"type":"text",)"
      R"("text":"<system-reminder>\nThe TodoWrite tool hasn't been used recently. ...</system-reminder>"}]}})"));
  EXPECT_TRUE(Round().empty());
  AddAnswers(9);
  EXPECT_TRUE(Round().empty());
  AddAnswers(1);
  EXPECT_EQ(Round().size(), 1u);

  // A TodoWrite call in the newest answer suppresses it.
  AddAnswers(1, R"({"type":"tool_use","id":"y","name":" TodoWrite ","input":{}})");
  EXPECT_TRUE(Round().empty());
}

TEST_F(TurnAttachmentsTest, EmittedAttachmentsAreRecorded) {
  tools->SetChangedFiles({{"/a", "x"}, {"/b", "y"}});
  const std::vector<jsonvalue::Object> earlier = {jsonvalue::Object{{"type", "user"}}};
  // Puts one message in the group beforehand, so the backup has something to hold.
  conversation->CompactState().ReplaceAttachmentGroup("edited_text_file", earlier);
  std::vector<std::string> seen;
  MessageEmitter emitter = [&](const protocol::ReceivedMessage& m) -> platform::Result<void> {
    seen.push_back(m.UUID);
    return {};
  };
  ASSERT_TRUE(loop->emitTurnAttachments("sess", emitter).has_value());
  EXPECT_EQ(seen.size(), 2u);
  // Each attachment and the note rendered for it.
  EXPECT_EQ(Mutable().size(), 4u);
  EXPECT_EQ(state().Attempt.PersistentMutableUUIDs.size(), 4u);
  ASSERT_TRUE(state().Attempt.AttachmentBackups.contains("edited_text_file"));
  EXPECT_TRUE(state().Attempt.AttachmentBackups["edited_text_file"].Present);
  // The single message is the earlier one: the backup shows the group as it stood before the two
  // new attachments.
  EXPECT_EQ(state().Attempt.AttachmentBackups["edited_text_file"].Messages.size(), 1u);
  EXPECT_TRUE(state().Attempt.BaselineCaptured);

  // A new timestamp gives the next attachments new ids, so they can't be taken for those already
  // recorded.
  clock.Advance(platform::Second);
  int calls = 0;
  MessageEmitter failing = [&](const protocol::ReceivedMessage&) -> platform::Result<void> {
    ++calls;
    return platform::Fail("runtime: closed");
  };
  EXPECT_FALSE(loop->emitTurnAttachments("sess", failing).has_value());
  // Two files are waiting, but the first failure ends the loop. The list stays at 4, so the
  // refused attachment isn't recorded.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Mutable().size(), 4u);
}

TEST_F(TurnAttachmentsTest, HookStoppedContinuationStopsTheTurn) {
  const auto stopped = [](std::string_view uuid) {
    return Msg(std::string(R"({"type":"attachment","uuid":")") + std::string(uuid) +
               R"(","attachment":{"type":"hook_stopped_continuation","message":"stop"}})");
  };
  Record(stopped("h1"));
  EXPECT_TRUE(state().Turn.PreventContinuation);
  EXPECT_TRUE(conversation->Snapshot().TurnState.PreventContinuation);
  ASSERT_TRUE(conversation->Snapshot().Transition.has_value());
  EXPECT_EQ(conversation->Snapshot().Transition->Reason, "hook_stopped");
  // The stop message changes the turn's state without being tracked as a persistent message of the
  // attempt.
  EXPECT_TRUE(state().Attempt.PersistentMutableUUIDs.empty());

  // A transition that is already set wins: the second stop message leaves this reason in place.
  // The first one found none and wrote its own.
  conversation->SetTransition(Transition{.Reason = "stop_hook_blocking"});
  Record(stopped("h2"));
  EXPECT_EQ(conversation->Snapshot().Transition->Reason, "stop_hook_blocking");

  // The flag lives in the loop's state and in the conversation's. A new run has to clear both, or
  // it would stop at once.
  loop->beginRun();
  EXPECT_FALSE(state().Turn.PreventContinuation);
  EXPECT_FALSE(conversation->Snapshot().TurnState.PreventContinuation);
}

}  // namespace
}  // namespace quarn::loop
