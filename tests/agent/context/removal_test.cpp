/*
 * Checks the edits that address messages by uuid: removal, tombstones and replacement. Each test
 * records a few messages, applies an edit, then looks at both message lists in the snapshot and at
 * the calls the recorder received. A parent link exists twice, as the ParentUUID field and as the
 * parentUuid key in Raw, and an edit has to keep the two in step.
 */
#include "fixture.h"

namespace quarn::context::testing {
namespace {

TEST_F(Fixture, RemovalRelinksToTheNearestSurvivingAncestor) {
  for (auto m : {User("A", ""), User("B", "A"), User("C", "B"), User("D", "C")}) {
    ASSERT_TRUE(state->RecordMessage(m).has_value());
  }
  // Ids are trimmed, repeats collapse and blanks are skipped, so these three entries amount to one
  // removal of B.
  std::vector<std::string> uuids = {" B", "B", ""};
  ASSERT_TRUE(state->RemoveMessagesByUUIDs(uuids).has_value());
  auto snap = state->Snapshot();
  EXPECT_EQ(UUIDs(snap.Messages), (std::vector<std::string>{"A", "C", "D"}));
  // C pointed at B, whose parent was A, so C now hangs from A. The field is checked in one list
  // and the raw key in the other.
  EXPECT_EQ(snap.MutableMessages[1].ParentUUID, "A");
  EXPECT_EQ(jsonvalue::StringValue(snap.Messages[1].Raw.Get("parentUuid")), "A");
  auto removed = recorder->CallsOf("RemoveTranscriptMessage");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].UUID, "B");

  // A uuid matching nothing is still deleted from the transcript.
  std::vector<std::string> ghost = {"ghost"};
  ASSERT_TRUE(state->RemoveMessagesByUUIDs(ghost).has_value());
  removed = recorder->CallsOf("RemoveTranscriptMessage");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[1].UUID, "ghost");
  // No stored message could supply a session for this uuid, so the recorder receives an empty one.
  EXPECT_EQ(removed[1].SessionID, "");
}

// X and Y name each other as parent. The search upward from C goes Y, X, Y and would never reach a
// survivor, so it has to notice the loop and give up, leaving C as a root with the raw key removed
// instead of set to an empty string.
TEST_F(Fixture, RemovalLoopDropsTheParent) {
  for (auto m : {User("X", "Y"), User("Y", "X"), User("C", "Y")}) {
    ASSERT_TRUE(state->RecordMessage(m).has_value());
  }
  std::vector<std::string> uuids = {"X", "Y"};
  ASSERT_TRUE(state->RemoveMessagesByUUIDs(uuids).has_value());
  auto snap = state->Snapshot();
  ASSERT_EQ(UUIDs(snap.Messages), std::vector<std::string>{"C"});
  EXPECT_EQ(snap.Messages[0].ParentUUID, "");
  EXPECT_FALSE(snap.Messages[0].Raw.Has("parentUuid"));
}

TEST_F(Fixture, TombstonesNeedAUuidAndASessionForUnknownMessages) {
  ASSERT_TRUE(state->RecordMessage(User("A", "")).has_value());
  // Without a uuid there is nothing to address, even though a session is given.
  ASSERT_TRUE(state->ApplyTombstone(Msg(R"({"type":"tombstone","message_session_id":"s"})")).has_value());
  // Unlike RemoveMessagesByUUIDs, a tombstone for an unknown uuid deletes nothing from the
  // transcript unless it names a session.
  ASSERT_TRUE(state->ApplyTombstone(Msg(R"({"type":"tombstone","message_uuid":"ghost"})")).has_value());
  EXPECT_TRUE(recorder->CallsOf("RemoveTranscriptMessage").empty());
  EXPECT_EQ(state->Snapshot().Messages.size(), 1u);

  // The session may come from the nested message and is trimmed, which is enough to send the
  // delete for an unknown uuid.
  ASSERT_TRUE(state->ApplyTombstone(
      Msg(R"({"type":"tombstone","message_uuid":"ghost","message":{"session_id":" s9 "}})")).has_value());
  // A is held in memory, so this tombstone needs no session.
  ASSERT_TRUE(state->ApplyTombstone(Msg(R"({"type":"tombstone","message_uuid":" A "})")).has_value());
  auto removed = recorder->CallsOf("RemoveTranscriptMessage");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].SessionID, "s9");
  EXPECT_EQ(removed[1].UUID, "A");
  EXPECT_TRUE(state->Snapshot().Messages.empty());
}

TEST_F(Fixture, ReplacingAUuidTwiceWritesTheWinningMessage) {
  ASSERT_TRUE(state->RecordMessage(User("A", "", "old")).has_value());
  std::vector<protocol::ReceivedMessage> repl = {User("A", "", "first"), User("Z", "", "z"),
                                                 User("A", "", "second")};
  ASSERT_TRUE(state->ReplaceMessagesByUUID(repl).has_value());
  auto snap = state->Snapshot();
  // Z matches nothing in memory and is not appended, though it is still written to the transcript.
  EXPECT_EQ(snap.Messages.size(), 1u);
  EXPECT_EQ(snap.Messages[0].Raw, repl[2].Raw);
  EXPECT_EQ(snap.MutableMessages[0].Raw, repl[2].Raw);
  auto written = recorder->CallsOf("UpdateReceivedMessage");
  // Three replacements give two writes, in the order the uuids first appear: A carries its last
  // version, then Z.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].Raw, repl[2].Raw);
  EXPECT_EQ(written[0].SessionID, "default");
  EXPECT_EQ(written[1].UUID, "Z");
}

TEST_F(Fixture, AReplacementChangesOnlyTheNewestMessageWithItsUuid) {
  // A provider that repeats message ids: the first answer is history.
  ASSERT_TRUE(state->RecordMessage(User("m-1", "", "first answer")).has_value());
  ASSERT_TRUE(state->RecordMessage(User("u2", "", "next prompt")).has_value());
  ASSERT_TRUE(state->RecordMessage(User("m-1", "", "second answer")).has_value());
  std::vector<protocol::ReceivedMessage> repl = {User("m-1", "", "second answer, final")};
  ASSERT_TRUE(state->ReplaceMessagesByUUID(repl).has_value());
  auto snap = state->Snapshot();
  // The search runs from the newest end in both lists: index 2 changes, while index 0 with the
  // same uuid keeps its first text.
  for (const auto* list : {&snap.Messages, &snap.MutableMessages}) {
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].Raw, User("m-1", "", "first answer").Raw);
    EXPECT_EQ((*list)[2].Raw, repl[0].Raw);
  }
}

}  // namespace
}  // namespace quarn::context::testing
