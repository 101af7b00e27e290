/*
 * Records messages in a running loop fixture and checks what attachments leave behind in the
 * mutable messages, the compact state and the conversation snapshot. An attachment is stored first
 * and its rendered messages follow it directly, with uuids derived from its own. What an attempt
 * adds is tracked along with backups of the groups it replaces, so that a restart can undo it.
 * Shared attempt state is read with the loop's mutex held.
 */
#include <gtest/gtest.h>

#include "agent/query/loop/loop_fixture.h"
#include "agent/query/loop/recovery.h"

namespace quarn::loop {
namespace {

struct AttachmentHandlingTest : LoopFixture {
  // The parts are joined as plain text, so the uuid must need no escaping and the attachment must
  // be complete JSON.
  protocol::ReceivedMessage AttachmentWith(std::string_view uuid, std::string_view attachment) {
    return Msg(std::string(R"({"type":"attachment","session_id":"s1","uuid":")") + std::string(uuid) +
               R"(","attachment":)" + std::string(attachment) + "}");
  }
  std::vector<std::string> MutableUUIDs() {
    std::vector<std::string> out;
    for (const auto& m : Mutable()) out.push_back(m.UUID);
    return out;
  }
  // The call expects the loop's mutex to be held, and the guard gives it up on return, before the
  // test looks at the result.
  void RollBack() {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    loop->beginRecoveryAttemptLocked(AttemptMode::kRestart);
  }
};

TEST_F(AttachmentHandlingTest, RenderingsAreAppendedTrackedAndRolledBack) {
  auto& compact = conversation->CompactState();
  const jsonvalue::Object before{{"old", true}};
  // This group predates the attempt, and its "old" mark lets the test recognise it after the
  // rollback.
  compact.ReplaceAttachmentGroup("plan_mode", std::vector<jsonvalue::Object>{before});
  Record(Msg(R"({"type":"user","uuid":"u1","message":{"role":"user","content":"go"}})"));
  Record(AttachmentWith("p1", R"({"type":"plan_mode","plan_file_path":"/p.md"})"));
  Record(AttachmentWith("p2", R"({"type":"plan_mode","plan_file_path":"/p.md","reminder_type":"sparse"})"));
  Record(AttachmentWith("h1", R"({"type":"hook_success","hook_event":"PostToolUse","content":"ok"})"));
  Record(AttachmentWith("h2", R"({"type":"hook_blocking_error","hook_name":"Stop","message":"no"})"));
  // h1 has no internal message after it because a successful PostToolUse hook renders nothing; the
  // attachment itself is still stored.
  EXPECT_EQ(MutableUUIDs(), (std::vector<std::string>{"u1", "p1", "p1-internal-1", "p2", "p2-internal-1", "h1",
                                                      "h2", "h2-internal-1"}));
  {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    EXPECT_TRUE(state().Attempt.TransientMutableUUIDs.contains("h1"));
    EXPECT_TRUE(state().Attempt.TransientMutableUUIDs.contains("h2-internal-1"));
    // Two plan-mode attachments changed the group, but the backup must hold the state before the
    // first of them, or the rollback would restore p1's rendering.
    EXPECT_EQ(state().Attempt.AttachmentBackups["plan_mode"].Messages.size(), 1u);
  }
  // The latest plan-mode rendering is the group; the hook error a transient
  // replay; the hook that rendered nothing wrote no group.
  auto group = compact.LookupAttachmentGroup("plan_mode");
  ASSERT_TRUE(group.has_value());
  ASSERT_EQ(group->size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue((*group)[0].Get("uuid")), "p2-internal-1");
  EXPECT_FALSE(compact.LookupAttachmentGroup("hook_success").has_value());

  // A retry takes back everything of the failed attempt.
  RollBack();
  // The user message is not part of what the attempt added, so it survives.
  EXPECT_EQ(MutableUUIDs(), (std::vector<std::string>{"u1"}));
  group = compact.LookupAttachmentGroup("plan_mode");
  ASSERT_TRUE(group.has_value());
  EXPECT_TRUE(jsonvalue::BoolValue((*group)[0].Get("old")));
}

TEST_F(AttachmentHandlingTest, ReadTimesMemoryPathsAndSkills) {
  // The mtime is given as text and still ends up as the number 42 in the read state.
  Record(AttachmentWith("f1", R"({"type":"file","filename":"a.txt","mtime":"42",
      "content":{"type":"text","file":{"filePath":"a.txt","content":"x"}}})"));
  Record(AttachmentWith("m1", R"({"type":"relevant_memories","memories":[
      {"header":"Memory path=\"m.md\"","path":"m.md","content":"c"}]})"));
  // The skill is listed twice but recorded once.
  Record(AttachmentWith("s1", R"({"type":"skill_discovery","skills":[{"name":"a","description":"d"},{"name":"a"}]})"));
  const auto snapshot = conversation->Snapshot();
  EXPECT_EQ(snapshot.ReadFileState.at("a.txt"), 42);
  EXPECT_EQ(snapshot.LoadedMemoryPaths, (std::optional<std::vector<std::string>>{{"m.md"}}));
  EXPECT_EQ(snapshot.DiscoveredSkillNames, (std::optional<std::vector<std::string>>{{"a"}}));
  // Three attachments; the file call and result, one memory, one discovery
  // marked as skill context.
  const auto messages = Mutable();
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(jsonvalue::StringValue(messages.back().Raw.Get("source_attachment_type")), "skill_discovery");
}

}  // namespace
}  // namespace quarn::loop
