/*
 * Drives the loop's recovery bookkeeping and the builders of its final messages. The fixture tests
 * record messages in a conversation, change the turn, attempt and recovery state by hand, call one
 * recovery step, and then read the conversation and the state back. Methods with Locked in their
 * name are called while the test holds the loop's mutex; the other loop methods are called after
 * that scope has closed. The last two tests need no loop and check the raw JSON of the results and
 * of the retry notice.
 */
#include <gtest/gtest.h>

#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop_fixture.h"
#include "agent/query/loop/recovery.h"
#include "agent/query/loop/recovery_rules.h"

namespace quarn::loop {
namespace {

using jsonvalue::Object;

struct RecoveryStateTest : LoopFixture {
  // Joins the JSON by hand without escaping, so uuid and type must not hold quotes or backslashes.
  protocol::ReceivedMessage Attachment(std::string_view uuid, std::string_view type) {
    return Msg(std::string(R"({"type":"attachment","session_id":"s1","uuid":")") +
               std::string(uuid) + R"(","attachment":{"type":")" + std::string(type) + R"("}})");
  }
  // An empty toolUseID gives one text block; any other value gives one tool_use block for Echo
  // with that id. Each message has the inner id "m", so the tests tell them apart by the outer
  // uuid alone.
  protocol::ReceivedMessage Assistant(std::string_view uuid, std::string_view toolUseID = "") {
    std::string content = toolUseID.empty()
                              ? R"([{"type":"text","text":"hi"}])"
                              : R"([{"type":"tool_use","id":")" + std::string(toolUseID) +
                                    R"(","name":"Echo","input":{}}])";
    return Msg(std::string(R"({"type":"assistant","session_id":"s1","uuid":")") +
               std::string(uuid) + R"(","message":{"id":"m","role":"assistant","content":)" +
               content + "}}");
  }
  // Keeps the order of the conversation, so a comparison checks both which messages are left and
  // how they are ordered.
  std::vector<std::string> MutableUUIDs() {
    std::vector<std::string> out;
    for (const auto& m : Mutable()) out.push_back(m.UUID);
    return out;
  }
};

// A restart puts the conversation back and moves the attempt number on by one. What is recorded
// for the attempt falls into groups with different fates: attachments and tool progress go, the
// assistant message stays, and attachment groups return to their earlier value.
TEST_F(RecoveryStateTest, RestartRollsTheAttemptBack) {
  auto& compact = conversation->CompactState();
  const Object before{{"old", true}};
  // Set before any message is recorded, so this is the value the restart has to bring back.
  compact.ReplaceAttachmentGroup("plan_mode", std::vector<Object>{before});
  Record(Msg(R"({"type":"user","uuid":"u1","message":{"role":"user","content":"go"}})"));
  Record(Attachment("att-plan", "plan_mode"));
  Record(Attachment("att-new", "skill_listing"));
  Record(Attachment("att-hook", "hook_success"));
  // Overwrites a group that had an earlier value, while the skill_listing group after it had none.
  // The rollback has to treat them differently: the first is restored to "old", the second is
  // removed rather than left empty.
  compact.ReplaceAttachmentGroup("plan_mode", std::vector<Object>{Object{{"new", true}}});
  compact.ReplaceAttachmentGroup("skill_listing", std::vector<Object>{Object{{"new", true}}});
  Record(Assistant("a1", "toolu_1"));
  Record(Msg(R"({"type":"tool_progress","uuid":"p1","tool_use_id":"toolu_1","tool_name":"Echo"})"));
  {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    // The test links p1 to toolu_1 and marks att-hook as transient itself. The restart finds both
    // uuids through these sets and takes their messages out.
    state().Attempt.ToolLinkedMutableUUIDs["toolu_1"].insert("p1");
    state().Attempt.TransientMutableUUIDs.insert("att-hook");
    // Read beforehand because the test relies only on the step of one, not on the number an
    // attempt starts from.
    const int64_t attempt = state().Turn.Attempt;
    loop->beginRecoveryAttemptLocked(AttemptMode::kRestart);
    EXPECT_EQ(state().Turn.Attempt, attempt + 1);
    // The tool use toolu_1 from a1 is no longer waited for, so a late result cannot be matched
    // with the abandoned attempt through this state.
    EXPECT_TRUE(state().Turn.PendingToolUses.empty());
    EXPECT_TRUE(state().Turn.CurrentAssistantTrail.empty());
    // The baseline is used up by the restart, so the next attempt has to capture its own.
    EXPECT_FALSE(state().Attempt.BaselineCaptured);
    EXPECT_TRUE(state().Attempt.PersistentMutableUUIDs.empty());
  }
  // Six messages were recorded; att-plan, att-new, att-hook and p1 are gone, and a1 outlasts the
  // restart.
  EXPECT_EQ(MutableUUIDs(), (std::vector<std::string>{"u1", "a1"}));
  ASSERT_TRUE(compact.LookupAttachmentGroup("plan_mode").has_value());
  EXPECT_TRUE(jsonvalue::BoolValue((*compact.LookupAttachmentGroup("plan_mode"))[0].Get("old")));
  EXPECT_FALSE(compact.LookupAttachmentGroup("skill_listing").has_value());
}

// Compares the three modes: keep leaves the attempt number alone, advance adds one, and restart
// with no baseline to return to empties what it would otherwise restore.
TEST_F(RecoveryStateTest, KeepChangesNothingAndRestartWithoutBaselineClears) {
  {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    const int64_t attempt = state().Turn.Attempt;
    loop->beginRecoveryAttemptLocked(AttemptMode::kKeep);
    EXPECT_EQ(state().Turn.Attempt, attempt);
    loop->beginRecoveryAttemptLocked(AttemptMode::kAdvance);
    EXPECT_EQ(state().Turn.Attempt, attempt + 1);
  }
  conversation->RecordPermissionDenial("Bash", "t1", Object::New());
  {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    // A default attempt state has no captured baseline. The denial recorded above therefore cannot
    // be weighed against an earlier list, and the restart drops it.
    state().Attempt = LoopAttemptState{};
    loop->beginRecoveryAttemptLocked(AttemptMode::kRestart);
  }
  EXPECT_TRUE(conversation->Snapshot().PermissionDenials.empty());
}

// An error is withheld only while some recovery for it is still open. The steps build on each
// other, since each flag or count set here stays set for the checks below it.
TEST_F(RecoveryStateTest, WithholdingLimits) {
  std::lock_guard lock(LoopTestPeer::Mu(*loop));
  auto& recover = state().Recover;
  EXPECT_TRUE(loop->shouldWithholdRecoveryLocked("image_error"));
  EXPECT_TRUE(loop->shouldWithholdRecoveryLocked("prompt_too_long"));
  // Spending the collapse drain does not settle prompt_too_long, because the reactive compact is
  // still open. Once that is spent too, the error is let through.
  recover.AttemptedCollapseDrain = true;
  EXPECT_TRUE(loop->shouldWithholdRecoveryLocked("prompt_too_long"));
  recover.AttemptedReactiveCompact = true;
  EXPECT_FALSE(loop->shouldWithholdRecoveryLocked("prompt_too_long"));
  EXPECT_FALSE(loop->shouldWithholdRecoveryLocked("image_error"));
  // The output limit has a count of its own, independent of the two flags that are already spent:
  // at 2 one more try is open, at 3 none is.
  recover.MaxOutputCount = 2;
  EXPECT_TRUE(loop->shouldWithholdRecoveryLocked("max_output_tokens"));
  recover.MaxOutputCount = 3;
  EXPECT_FALSE(loop->shouldWithholdRecoveryLocked("max_output_tokens"));
  // An empty error kind means there is nothing to hold back.
  EXPECT_FALSE(loop->shouldWithholdRecoveryLocked(""));
}

TEST_F(RecoveryStateTest, EscalationOnceAndOnlyWhenAllowed) {
  provider::Config model;
  model.Model = "zadivo-mezzo-4-5";
  conversation->SetModel(model);
  Record(Msg(R"({"type":"user","uuid":"u1","message":{"role":"user","content":"go"}})"));
  // Taken before the answer is recorded. The escalation puts the conversation back to this list,
  // which is how a1 disappears and only u1 remains.
  const auto start = Mutable();
  Record(Assistant("a1"));
  EXPECT_TRUE(loop->prepareMaxOutputTokensEscalation(start));
  EXPECT_EQ(MutableUUIDs(), (std::vector<std::string>{"u1"}));
  EXPECT_EQ(conversation->Model().MaxOutputTokensOverride, 64000);
  EXPECT_EQ(conversation->Snapshot().Transition->Reason, "max_output_tokens_escalate");
  // The second call is refused although the start list is the same, so one turn cannot escalate
  // again and again.
  EXPECT_FALSE(loop->prepareMaxOutputTokensEscalation(start));

  Build(Config{.DisableMaxOutputTokensEscalation = true});
  EXPECT_FALSE(loop->prepareMaxOutputTokensEscalation(start));
}

// Follows one scheduled continuation from start to acknowledgement. The same hook feedback is fed
// in before and after, and only the pending continuation decides whether it stops the turn.
TEST_F(RecoveryStateTest, ContinuationsGuardsAndSuppression) {
  IncomingDecision decision;
  const auto metaUser =
      Msg(R"({"type":"user","is_meta":true,"message":{"role":"user","content":"Stop hook feedback: no"}})");
  const auto result = Msg(R"({"type":"result","subtype":"success"})");
  {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    loop->scheduleContinuationLocked(&decision,
                                     Transition{.Reason = "reactive_compact_retry"},
                                     BuildRecoverableErrorRecoveryPayload("s1", "reactive_compact_retry", 0),
                                     AttemptMode::kRestart, true, true, true);
    EXPECT_EQ(decision.Continuations.size(), 1u);
    EXPECT_TRUE(loop->shouldIgnoreRecoveryHookGuardsLocked());
    // Stop-hook feedback during a compaction retry does not stop the turn.
    loop->observeStopHookBlockingMetaUserLocked(metaUser);
    EXPECT_FALSE(state().Turn.PreventContinuation);
    // Feedback from a hook is not an answer of the model, so the continuation stays pending and
    // unacknowledged.
    loop->reconcilePendingContinuationLocked(metaUser);
    EXPECT_FALSE(state().Recover.PendingContinue->RecoveryContinuationAck);
  }
  // While the retry is pending, neither the hook's feedback nor the success result of the
  // broken-off attempt is passed on.
  EXPECT_TRUE(loop->shouldSuppressMetaUser(metaUser));
  EXPECT_TRUE(loop->shouldSuppressIntermediateResult(result));
  EXPECT_EQ(conversation->Snapshot().Transition->Reason, "reactive_compact_retry");
  {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    // The first assistant message proves that the retry is under way and clears the pending
    // continuation.
    loop->reconcilePendingContinuationLocked(Assistant("a1"));
    EXPECT_FALSE(state().Recover.PendingContinue.has_value());
    // With nothing pending any more, the message that was ignored above now prevents the
    // continuation and changes the transition reason.
    loop->observeStopHookBlockingMetaUserLocked(metaUser);
    EXPECT_TRUE(state().Turn.PreventContinuation);
  }
  EXPECT_FALSE(loop->shouldSuppressIntermediateResult(result));
  EXPECT_EQ(conversation->Snapshot().Transition->Reason, "stop_hook_blocking");
  // Pending user messages count as acknowledged by an assistant message without an error. A meta
  // user message does not do it, nor does an assistant message that comes with max_output_tokens.
  EXPECT_TRUE(shouldAcknowledgePendingUserMessages("", Assistant("a2")));
  EXPECT_FALSE(shouldAcknowledgePendingUserMessages("", metaUser));
  EXPECT_FALSE(shouldAcknowledgePendingUserMessages("max_output_tokens", Assistant("a2")));
}

TEST_F(RecoveryStateTest, TombstonesOfTheAttemptInOrder) {
  Record(Assistant("a1"));
  Record(Assistant("a2"));
  {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    // An entry with a blank uuid gives no tombstone, as there is no message it could name. Three
    // entries in the trail therefore yield two tombstones.
    state().Turn.CurrentAssistantTrail.push_back(AssistantTrailMessage{Object(), "s1", "  ", {}});
  }
  auto tombstones = loop->providerRetryTombstones();
  ASSERT_EQ(tombstones.size(), 2u);
  EXPECT_EQ(tombstones[0].Tombstone()->MessageUUID, "a1");
  EXPECT_EQ(tombstones[1].Tombstone()->MessageUUID, "a2");
  // The first call uses up the trail, so a message is not retracted twice.
  EXPECT_TRUE(loop->providerRetryTombstones().empty());

  // Even from an empty message object the tombstone gets a uuid and the type assistant, taken from
  // the arguments and a default.
  auto minimal = buildTombstoneMessage(Object(), "s1", "x1");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(jsonvalue::StringValue(minimal->Raw.Get("message").Get("uuid")), "x1");
  EXPECT_EQ(jsonvalue::StringValue(minimal->Raw.Get("message").Get("type")), "assistant");
}

TEST(RecoveryMessagesTest, TerminalResults) {
  ConversationSnapshot snapshot;
  // The limit and the turns taken are separate: 1500 goes into the text with a thousands
  // separator, 1501 becomes num_turns.
  auto turns = buildMaxTurnsReachedResult(
      Msg(R"({"type":"attachment","session_id":"s1","uuid":"m1","attachment":{"type":"max_turns_reached","max_turns":1500,"turn_count":1501}})"),
      snapshot);
  EXPECT_EQ(turns.Subtype, "error_max_turns");
  EXPECT_EQ(jsonvalue::IntValue(turns.Raw.Get("num_turns")), 1501);
  EXPECT_EQ(jsonvalue::Stringify(turns.Raw.Get("errors")),
            R"x(["Reached maximum number of turns (1,500)"])x");
  // Without the numbers the bracketed part of the text is left out and num_turns falls back to 0.
  auto bare = buildMaxTurnsReachedResult(
      Msg(R"({"type":"attachment","attachment":{"type":"max_turns_reached"}})"), snapshot);
  EXPECT_EQ(jsonvalue::Stringify(bare.Raw.Get("errors")), R"(["Reached maximum number of turns"])");
  EXPECT_EQ(jsonvalue::IntValue(bare.Raw.Get("num_turns")), 0);

  // A blank session id leaves the key out instead of writing an empty string.
  auto structured = buildStructuredOutputRetryLimitResult(" ", 5, snapshot);
  EXPECT_EQ(structured.Subtype, "error_max_structured_output_retries");
  EXPECT_FALSE(structured.Raw.Has("session_id"));
  EXPECT_EQ(jsonvalue::Stringify(structured.Raw.Get("errors")),
            R"(["Failed to provide valid structured output after 5 attempts"])");

  // Session id and model are trimmed. The model then becomes the key in model_usage, with an empty
  // object because no usage for it was passed.
  auto hook = hookStoppedResult(" s1 ", " m ", 2, Object{{"input_tokens", 1}}, Object(), 0.5, {});
  EXPECT_EQ(hook.Subtype, "error_hook_stopped");
  // Only the prefix of the uuid is compared.
  EXPECT_TRUE(hook.UUID.starts_with("query-hook-stopped-"));
  EXPECT_EQ(jsonvalue::Stringify(hook.Raw.Get("model_usage")), R"({"m":{}})");
  EXPECT_EQ(jsonvalue::Stringify(hook.Raw.Get("errors")), R"(["Tool execution stopped by hook"])");
  EXPECT_EQ(jsonvalue::StringValue(hook.Raw.Get("session_id")), "s1");
}

// The notice carries its retry numbers twice, in camel case and in snake case. The retry message
// drops the camel case keys and keeps the others, along with the notice's uuid.
TEST(RecoveryMessagesTest, APIErrorNoticeBecomesRetryNotice) {
  auto notice = Msg(
      R"({"type":"system","subtype":"api_error","uuid":"n1","session_id":"s1","retryAttempt":2,"maxRetries":9,"retryInMs":40,"error_status":500,"attempt":2,"max_retries":9,"retry_delay_ms":40,"error":"server_error"})");
  auto retry = buildAPIRetryMessage(notice);
  EXPECT_EQ(retry.Subtype, "api_retry");
  EXPECT_EQ(retry.UUID, "n1");
  for (const char* key : {"retryAttempt", "maxRetries", "retryInMs"}) {
    EXPECT_FALSE(retry.Raw.Has(key)) << key;
  }
  EXPECT_EQ(jsonvalue::IntValue(retry.Raw.Get("attempt")), 2);
}

}  // namespace
}  // namespace quarn::loop
