#include "agent/query/loop/bookkeeping.h"

#include <gtest/gtest.h>

#include "agent/query/loop/loop_fixture.h"

namespace quarn::loop {
namespace {

using BookkeepingTest = LoopFixture;

std::string toolUse(std::string_view id, std::string_view name, std::string_view input = "{}") {
  return std::string(R"({"type":"tool_use","id":")") + std::string(id) + R"(","name":")" +
         std::string(name) + R"(","input":)" + std::string(input) + "}";
}

protocol::ReceivedMessage assistantWith(std::string_view uuid, std::string blocks,
                                        std::string_view extra = "") {
  return Msg(std::string(R"({"type":"assistant","session_id":"s","uuid":")") + std::string(uuid) +
             R"(",)" + std::string(extra) + R"("message":{"id":"msg","role":"assistant","content":[)" +
             blocks + "]}}");
}

protocol::ReceivedMessage resultFor(std::string_view id, std::string_view extraBlocks = "",
                                    std::string_view extra = "", std::string_view resultExtra = "") {
  return Msg(std::string(R"({"type":"user",)") + std::string(extra) +
             R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
             std::string(id) + R"(","content":"done")" + std::string(resultExtra) + "}" +
             std::string(extraBlocks) + "]}}");
}

TEST_F(BookkeepingTest, DrainClosesOnlyUsesWithoutResults) {
  Record(assistantWith("a-1", toolUse("t1", "Bash") + "," + toolUse("t2", "Bash")));
  Record(resultFor("t2"));
  EXPECT_EQ(state().Turn.PendingToolOrder, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(conversation->Snapshot().TurnState.PendingToolUseIDs, std::vector<std::string>{"t1"});

  std::vector<protocol::ReceivedMessage> drained;
  {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    drained = loop->drainMissingToolResultsLocked(kInterruptedByUser);
  }
  ASSERT_EQ(drained.size(), 1u);
  const auto& m = drained[0];
  EXPECT_EQ(m.UUID, "missing-tool-result-t1");
  EXPECT_EQ(m.SessionID, "s");
  EXPECT_EQ(jsonvalue::StringValue(m.Raw.Get("sourceToolAssistantUUID")), "a-1");
  ASSERT_NE(m.User(), nullptr);
  EXPECT_TRUE(m.User()->IsSynthetic);
  const auto block = m.Raw.Get("message").Get("content").At(0);
  EXPECT_EQ(jsonvalue::StringValue(block.Get("tool_use_id")), "t1");
  EXPECT_EQ(jsonvalue::StringValue(block.Get("content")), "Interrupted by user");
  EXPECT_TRUE(block.Get("is_error").AsBool());
  EXPECT_TRUE(state().Turn.PendingToolOrder.empty());
  EXPECT_TRUE(state().Turn.DiscardedToolUses.contains("t1"));

  // Nothing pending: nothing drained and the order is left alone.
  Record(assistantWith("a-2", toolUse("t3", "Bash")));
  Record(resultFor("t3"));
  std::lock_guard lock(LoopTestPeer::Mu(*loop));
  EXPECT_TRUE(loop->drainMissingToolResultsLocked(kInterruptedByUser).empty());
  EXPECT_EQ(state().Turn.PendingToolOrder, std::vector<std::string>{"t3"});
}

TEST_F(BookkeepingTest, LateResultsOfDrainedUsesAreSuppressed) {
  Record(assistantWith("a-1", toolUse("t1", "Bash")));
  {
    // Incoming handling passes every recorded message, progress included.
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    loop->observeToolMessagesLocked(
        Msg(R"({"type":"tool_progress","uuid":"p-1","tool_use_id":"t1","tool_name":"Bash"})"));
    (void)loop->drainMissingToolResultsLocked(kToolExecutionDidNotComplete);
  }
  EXPECT_EQ(conversation->RemovedUUIDs(), std::vector<std::string>{"p-1"});

  struct Case {
    const char* Name;
    protocol::ReceivedMessage Message;
    bool Suppressed;
  };
  const Case cases[] = {
      {"late result", resultFor("t1"), true},
      {"mixed with text", resultFor("t1", R"(,{"type":"text","text":"note"})"), false},
      {"synthetic", resultFor("t1", "", R"("is_synthetic":true,)"), false},
      {"other use", resultFor("t9"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loop->shouldSuppressDiscardedToolResult(c.Message), c.Suppressed) << c.Name;
  }
  EXPECT_TRUE(loop->shouldSuppressDiscardedToolLinkedMessage(
      Msg(R"({"type":"tool_progress","uuid":"p-2","tool_use_id":" t1 "})")));
  EXPECT_FALSE(loop->shouldSuppressDiscardedToolLinkedMessage(
      Msg(R"({"type":"tool_progress","uuid":"p-3","tool_use_id":"t2"})")));

  // A synthetic result keeps the use discarded; a real one (next to another
  // use's result) takes it out.
  Record(Msg(R"({"type":"user","is_synthetic":true,"uuid":"syn","message":{"role":"user","content":[)"
             R"({"type":"tool_result","tool_use_id":"t1","content":"x","is_error":true}]}})"));
  EXPECT_TRUE(state().Turn.DiscardedToolUses.contains("t1"));
  Record(Msg(R"({"type":"user","uuid":"real","message":{"role":"user","content":[)"
             R"({"type":"tool_result","tool_use_id":"t1","content":"x"},)"
             R"({"type":"tool_result","tool_use_id":"t5","content":"y"}]}})"));
  EXPECT_FALSE(state().Turn.DiscardedToolUses.contains("t1"));
}

TEST_F(BookkeepingTest, SnipResultRecordsHiddenBoundary) {
  struct Case {
    const char* Input;
    const char* Summary;
    bool Reason;
  };
  const Case cases[] = {
      {R"({"message_ids":["m1","m2","m3"]})", "Snipped 3 messages", false},
      {R"({"message_ids":["m1", 4, "m2"],"reason":" too long "})", "too long", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    Record(assistantWith("a-" + id, toolUse(id, "Snip", c.Input)));
    Record(resultFor(id));
    const auto messages = conversation->Snapshot().Messages;
    ASSERT_FALSE(messages.empty());
    const auto& boundary = messages.back();
    EXPECT_EQ(boundary.Type, "system");
    EXPECT_EQ(boundary.Subtype, "snip_boundary");
    EXPECT_EQ(boundary.UUID, "snip-" + id);
    EXPECT_EQ(jsonvalue::StringValue(boundary.Raw.Get("summary")), c.Summary);
    const auto metadata = boundary.Raw.Get("snip_metadata");
    EXPECT_EQ(jsonvalue::StringValue(metadata.Get("toolUseId")), id);
    EXPECT_EQ(metadata.Has("reason"), c.Reason);
    ASSERT_NE(boundary.System(), nullptr);
    EXPECT_NE(boundary.System()->SnipBoundary(), nullptr);
    for (const auto& m : Mutable()) EXPECT_NE(m.UUID, boundary.UUID);
  }
}

TEST_F(BookkeepingTest, ReadToolsSeedReadState) {
  struct Case {
    const char* Name;
    const char* Input;
    const char* Path;  // "" when nothing is seeded
  };
  const Case cases[] = {
      {" READ ", R"({"file_path":" /a "})", "/a"},
      {"FileRead", R"({"file_path":" ","path":"/b"})", "/b"},
      {"read", R"({"file":"/c"})", "/c"},
      {"Reader", R"({"file_path":"/d"})", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(++n);
    Record(Msg(std::string(R"({"type":"assistant","uuid":"a-)") + id +
               R"(","message":{"id":"m","content":[{"type":"tool_use","id":")" + id +
               R"(","name":")" + c.Name + R"(","input":)" + c.Input + "}]}}"));
    Record(resultFor(id));
    const auto files = conversation->Snapshot().ReadFileState;
    if (*c.Path) {
      EXPECT_TRUE(files.contains(c.Path)) << c.Name;
    } else {
      EXPECT_EQ(files.size(), static_cast<size_t>(n - 1)) << c.Name;
    }
  }
}

TEST_F(BookkeepingTest, SkillResultsApplyTheirSettings) {
  const auto skill = [&](std::string_view id, std::string_view resultExtra) {
    Record(assistantWith(std::string("a-") + std::string(id), toolUse(id, "Skill")));
    Record(resultFor(id, "", "", resultExtra));
  };
  skill("s1", R"(,"is_error":true,"structured_output":{"model":"x"})");
  EXPECT_TRUE(state().Attempt.BaselineCaptured);
  skill("s2", R"(,"structured_output":{"status":" forked ","model":"x"})");
  skill("s3", R"(,"structured_output":{"success":false,"model":"x"})");
  EXPECT_FALSE(conversation->TurnModelOverride().has_value());
  skill("s4", R"(,"structured_output":{"model":" zadivo-mezzo-4-5 ","effort":" high ",)"
              R"("allowedTools":["Bash"," Read ","Bash"]})");
  EXPECT_EQ(conversation->TurnModelOverride(), "zadivo-mezzo-4-5");
  EXPECT_EQ(conversation->TurnEffort(), "high");
  EXPECT_EQ(LoopTestPeer::Context(*loop).SkillCommandTools,
            (std::vector<std::string>{"Bash", "Read"}));
}

TEST_F(BookkeepingTest, AssistantTrail) {
  Record(assistantWith("a-err", toolUse("e1", "Bash"), R"("errorType":"overloaded",)"));
  EXPECT_TRUE(state().Turn.CurrentAssistantTrail.empty());
  EXPECT_TRUE(state().Turn.PendingToolUses.contains("e1"));
  EXPECT_TRUE(state().Turn.CurrentHasAssistant);

  Record(assistantWith("a-text", R"({"type":"text","text":"hi"})"));
  Record(assistantWith("a-two", toolUse("t1", "Bash") + "," + toolUse("t2", "Bash")));
  ASSERT_EQ(state().Turn.CurrentAssistantTrail.size(), 2u);
  Record(resultFor("t1"));
  ASSERT_EQ(state().Turn.CurrentAssistantTrail.size(), 2u);
  EXPECT_EQ(state().Turn.CurrentAssistantTrail[1].ToolUseIDs, std::vector<std::string>{"t2"});
  Record(resultFor("t2"));
  ASSERT_EQ(state().Turn.CurrentAssistantTrail.size(), 1u);
  EXPECT_EQ(state().Turn.CurrentAssistantTrail[0].UUID, "a-text");
  EXPECT_TRUE(state().Turn.CurrentHasToolResult);
}

TEST(ToolIDExtractors, ByMessageKind) {
  EXPECT_EQ(extractToolResultIDs(resultFor(" t1 ")), std::vector<std::string>{" t1 "});
  EXPECT_TRUE(extractToolResultIDs(resultFor("t1", R"(,{"type":"text","text":"x"})")).empty());
  EXPECT_EQ(extractAllToolResultIDs(resultFor(" t1 ", R"(,{"type":"text","text":"x"})")),
            std::vector<std::string>{"t1"});
  struct Case {
    const char* Json;
    std::vector<std::string> Ids;
  };
  const Case cases[] = {
      {R"({"type":"attachment","attachment":{"type":"hook_success","tool_use_id":" t1 "}})", {"t1"}},
      {R"({"type":"tool_use_summary","summary":"s","preceding_tool_use_ids":["a"," ","b"]})",
       {"a", "b"}},
      {R"({"type":"system","subtype":"informational","tool_use_id":"t3","content":"x"})", {"t3"}},
      {R"({"type":"system","subtype":"task_started","task_id":"k","tool_use_id":"t4"})", {"t4"}},
      {R"({"type":"user","message":{"content":"x"}})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(referencedDiscardableToolUseIDs(Msg(c.Json)), c.Ids) << c.Json;
  }
  EXPECT_EQ(removeStringValue({" a ", "b", "a"}, "a"), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace quarn::loop
