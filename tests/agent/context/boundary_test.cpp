/*
 * Checks how the conversation state rearranges its messages when a compaction boundary or a
 * context collapse is recorded. Each test feeds messages in and then reads two lists from a
 * snapshot: MutableMessages, where spans are moved, relinked or removed, and Messages. The order
 * of recording matters, since a boundary or collapse refers by uuid to messages recorded before
 * it.
 */
#include "fixture.h"

namespace quarn::context::testing {
namespace {

// The segment is spliced in as raw text after the trigger, so it must be empty or start with a
// comma. The final braces close the metadata and the message.
std::string Boundary(std::string_view segment) {
  return std::string(R"({"type":"system","subtype":"compact_boundary","uuid":"b","session_id":"s","summary":"sum","compact_metadata":{"trigger":"auto")") +
         std::string(segment) + "}}";
}

TEST_F(Fixture, PreservedSegmentFollowsTheSummaryAndPrecedesTheAttachments) {
  Record(R"({"type":"user","uuid":"p0","message":{"role":"user","content":"old"}})");
  Record(R"({"type":"user","uuid":"h","parentUuid":"p0","message":{"role":"user","content":"keep"}})");
  Record(R"({"type":"assistant","uuid":"t","parentUuid":"h","message":{"role":"assistant","content":[],"usage":{"input_tokens":9,"output_tokens":4}}})");
  std::vector<jsonvalue::Object> group = {Obj(R"({"type":"attachment","uuid":"att","parentUuid":"b","attachment":{"type":"x"}})")};
  compactState->ReplaceAttachmentGroup("g", group);
  Record(Boundary(R"(,"preservedSegment":{"anchorUuid":"b","headUuid":"h","tailUuid":"t"})"));
  auto snap = state->Snapshot();
  ASSERT_EQ(snap.MutableMessages.size(), 5u);
  EXPECT_EQ(snap.MutableMessages[0].UUID, "b");
  EXPECT_EQ(snap.MutableMessages[1].Type, "user");  // the summary
  EXPECT_EQ(snap.MutableMessages[2].UUID, "h");
  // The head's parent was p0, which is no longer in the list, so it is relinked to the anchor b.
  EXPECT_EQ(snap.MutableMessages[2].ParentUUID, "b");
  EXPECT_EQ(snap.MutableMessages[3].UUID, "t");
  // The tail was recorded with 9 input and 4 output tokens; in the preserved copy every counter is
  // zero.
  EXPECT_EQ(Json(snap.MutableMessages[3].Assistant()->Message.Usage),
            R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})");
  EXPECT_EQ(snap.MutableMessages[4].UUID, "att");
  // The attachment named b as its parent, but now hangs from the tail t, which keeps the chain
  // unbroken.
  EXPECT_EQ(snap.MutableMessages[4].ParentUUID, "t");
  EXPECT_EQ(UUIDs(snap.Messages), std::vector<std::string>{"b"});
}

TEST_F(Fixture, BrokenSegmentChainInsertsNothing) {
  Record(R"({"type":"user","uuid":"h","message":{"role":"user","content":"keep"}})");
  // The parent "gone" was never recorded, so the chain from t back to h is broken. Just the
  // boundary and its summary remain.
  Record(R"({"type":"user","uuid":"t","parentUuid":"gone","message":{"role":"user","content":"x"}})");
  Record(Boundary(R"(,"preservedSegment":{"anchorUuid":"b","headUuid":"h","tailUuid":"t"})"));
  auto snap = state->Snapshot();
  ASSERT_EQ(snap.MutableMessages.size(), 2u);
  EXPECT_EQ(snap.MutableMessages[0].UUID, "b");
}

TEST_F(Fixture, CollapseSpanIsProjectedOnce) {
  for (auto m : {User("a", ""), User("x", "a"), User("m", "x"), User("y", "m"), User("z", "y")}) {
    ASSERT_TRUE(state->RecordMessage(m).has_value());
  }
  EXPECT_FALSE(state->ProjectContextCollapses());
  // The first commit archives x to y, so m between them goes too; its keys mix two spellings and
  // its last uuid is padded. The second runs backwards from z to a and removes nothing.
  Record(R"({"type":"system","subtype":"context_collapse","uuid":"c","commits":[{"firstArchivedUuid":"x","last_archived_uuid":" y "},{"lastArchivedUuid":"a","startUuid":"z"}]})");
  EXPECT_TRUE(state->ProjectContextCollapses());
  auto snap = state->Snapshot();
  EXPECT_EQ(UUIDs(snap.MutableMessages), (std::vector<std::string>{"a", "z", "c-internal-context-collapse"}));
  EXPECT_EQ(snap.MutableMessages[1].ParentUUID, "a");
  // Messages still holds all five users and the collapse message, so the projection changes
  // MutableMessages alone.
  EXPECT_EQ(snap.Messages.size(), 6u);
  EXPECT_FALSE(state->ProjectContextCollapses());
}

}  // namespace
}  // namespace quarn::context::testing
