#include <gtest/gtest.h>

#include "agent/query/loop/loop_fixture.h"
#include "agent/query/loop/synthetic.h"

namespace quarn::loop {
namespace {

using OutboundTest = LoopFixture;

TEST_F(OutboundTest, NewFillsDefaults) {
  Config config;
  config.Env = env::Map{{"A", "1"}};
  auto empty = Loop::New(conversation, config);
  EXPECT_FALSE(empty->tools().FindTool("Read").has_value());
  EXPECT_EQ(empty->tools().TaskToolMode(), "todo");
  EXPECT_EQ(empty->Config().QuerySource(), "sdk");

  env::Map callerEnv{{"A", "1"}};
  config.Env = callerEnv;
  config.Tools = tools;
  config.ContextWindow = 0;
  auto loop0 = Loop::New(conversation, config);
  EXPECT_EQ(tools->ContextWindow(), 0);
  config.ContextWindow = 150000;
  config.PromptCacheQuerySource = "  repl_main_thread ";
  auto loop1 = Loop::New(conversation, config);
  EXPECT_EQ(tools->ContextWindow(), 150000);
  EXPECT_EQ(loop1->Config().QuerySource(), "repl_main_thread");
  callerEnv["A"] = "2";
  EXPECT_EQ(loop1->Config().Env->at("A"), "1");

  Config blank;
  blank.PromptCacheQuerySource = "   ";
  EXPECT_EQ(blank.QuerySource(), "sdk");
}

TEST_F(OutboundTest, ReplayCopyIsQueuedForUserMessagesOnly) {
  struct Case {
    bool Replay;
    const char* Payload;
    size_t Queued;
  };
  const Case cases[] = {
      {true, R"({"type":"user","uuid":"u1","message":{"role":"user","content":"hi"}})", 1},
      {false, R"({"type":"user","uuid":"u1","message":{"role":"user","content":"hi"}})", 0},
      {true, R"({"type":"attachment","attachment":{"type":"x"}})", 0},
      {true, R"({"message":{"content":"no type"}})", 0},
  };
  for (const auto& c : cases) {
    Config config;
    config.ReplayUserMessages = c.Replay;
    Build(config);
    auto prepared = loop->PrepareOutbound(Obj(c.Payload), "sess");
    ASSERT_TRUE(prepared.has_value()) << c.Payload;
    EXPECT_EQ(jsonvalue::Stringify(*prepared), jsonvalue::Stringify(Obj(c.Payload)));
    ASSERT_EQ(state().Turn.PendingAck.size(), c.Queued) << c.Payload;
    if (c.Queued) {
      const auto& ack = state().Turn.PendingAck[0];
      EXPECT_TRUE(jsonvalue::BoolValue(ack.Raw.Get("is_replay")));
      ASSERT_NE(ack.User(), nullptr);
      EXPECT_TRUE(ack.User()->IsReplay);
    }
    EXPECT_EQ(state().Turn.Attempt, 1);
    EXPECT_EQ(conversation->Snapshot().TurnState.Attempt, 1);
  }
}

TEST_F(OutboundTest, InternalContextIsRecordedBeforeTheMessage) {
  auto prepared = loop->PrepareOutbound(
      Obj(R"({"type":"user","uuid":"u7","quarn_internal_context":" hidden facts ",)"
                  R"("message":{"role":"user","content":"hi"}})"),
      "sess");
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(prepared->Has("quarn_internal_context"));
  const auto messages = conversation->Snapshot().Messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].UUID, "u7-internal-context");
  EXPECT_EQ(messages[0].SessionID, "sess");
  EXPECT_EQ(jsonvalue::StringValue(messages[0].Raw.Get("message").Get("content")), "hidden facts");
  EXPECT_TRUE(jsonvalue::BoolValue(messages[0].Raw.Get("is_meta")));
  EXPECT_EQ(messages[1].UUID, "u7");
}

TEST_F(OutboundTest, FailedTurnStartChangesNothing) {
  state().Turn.Attempt = 4;
  conversation->FailNextBeginTurn("session: prepare failed");
  auto prepared = loop->PrepareOutbound(Obj(R"({"type":"user","message":{"content":"x"}})"), "s");
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message(), "session: prepare failed");
  EXPECT_EQ(state().Turn.Attempt, 4);
}

TEST_F(OutboundTest, ContinuationKeepsAcknowledgementsAndCapturesBaseline) {
  Config config;
  config.ReplayUserMessages = true;
  Build(config);
  ASSERT_TRUE(loop->PrepareOutbound(Obj(R"({"type":"user","message":{"content":"x"}})"), "s"));
  {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    state().Recover.PendingContinue =
        PendingContinuation{.Transition = Transition{.Reason = " max_output_tokens_recovery "}};
    state().Turn.DiscardedToolUses.insert("t-old");
    loop->syncTurnStateLocked();
  }
  auto published = conversation->Snapshot().TurnState;
  EXPECT_TRUE(published.PendingContinuation);
  EXPECT_EQ(published.PendingContinuationKind, "max_output_tokens_recovery");
  EXPECT_EQ(published.RecoveryKind, "max_output_tokens_recovery");

  const int before = conversation->BaselineSnapshots();
  auto prepared = loop->PrepareContinuationOutbound(
      Obj(R"({"type":"user","is_meta":true,"message":{"role":"user","content":"go on"}})"), "s");
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(state().Turn.PendingAck.size(), 1u);
  EXPECT_TRUE(state().Turn.DiscardedToolUses.contains("t-old"));
  EXPECT_TRUE(state().Attempt.BaselineCaptured);
  EXPECT_EQ(conversation->BaselineSnapshots(), before + 1);
  ASSERT_TRUE(state().Recover.PendingContinue.has_value());
  EXPECT_FALSE(state().Recover.PendingContinue->Transition.has_value());
  ASSERT_TRUE(conversation->Snapshot().Transition.has_value());
  EXPECT_EQ(conversation->Snapshot().Transition->Reason, " max_output_tokens_recovery ");
  EXPECT_FALSE(conversation->Snapshot().TurnState.PendingContinuation);
}

TEST_F(OutboundTest, WithheldRecoveryKindWinsAndStaleOrderEntriesAreNotPublished) {
  std::lock_guard lock(LoopTestPeer::Mu(*loop));
  state().Recover.Withheld = WithheldRecovery{"prompt_too_long", {}};
  state().Recover.PendingContinue = PendingContinuation{.Transition = Transition{.Reason = "x"}};
  state().Turn.PendingToolOrder = {"t1", "t2"};
  state().Turn.PendingToolUses["t2"] = PendingToolUse{.ToolUseID = "t2"};
  loop->syncTurnStateLocked();
  const auto published = conversation->Snapshot().TurnState;
  EXPECT_EQ(published.RecoveryKind, "prompt_too_long");
  EXPECT_EQ(published.PendingToolUseIDs, std::vector<std::string>{"t2"});
}

TEST_F(OutboundTest, PostCompactionFlagClearsOnlyWhenCarried) {
  {
    std::lock_guard lock(LoopTestPeer::Mu(*loop));
    loop->markPromptCachePostCompactionLocked();
  }
  provider::Request plain;
  loop->clearPromptCachePostCompactionDispatched(plain);
  plain.PromptCache = provider::PromptCacheConfig{};
  loop->clearPromptCachePostCompactionDispatched(plain);
  EXPECT_TRUE(state().Cache.PostCompaction);
  provider::Request carried;
  carried.PromptCache = provider::PromptCacheConfig{.PostCompaction = true};
  loop->clearPromptCachePostCompactionDispatched(carried);
  EXPECT_FALSE(state().Cache.PostCompaction);
}

TEST_F(OutboundTest, EmittedMessagesAreRecordedOnceAndEmitterMayReenter) {
  const auto assistant = Msg(R"({"type":"assistant","uuid":"msg_1-1","message":{"id":"msg_1",)"
                             R"("role":"assistant","content":[{"type":"text","text":"hi"}]}})");
  int emitted = 0;
  // Incoming handling records the message through the loop while the loop
  // is emitting it.
  MessageEmitter emitter = [&](const protocol::ReceivedMessage& m) -> platform::Result<void> {
    ++emitted;
    EXPECT_FALSE(loop->hasTerminalSyntheticResult());
    loop->recordStatefulMessage(m);
    return {};
  };
  ASSERT_TRUE(loop->emitStatefulMessage(emitter, assistant).has_value());
  ASSERT_TRUE(loop->emitStatefulMessage(emitter, assistant).has_value());
  EXPECT_EQ(emitted, 2);
  EXPECT_EQ(Mutable().size(), 1u);
  EXPECT_TRUE(conversation->Snapshot().TurnState.HasAssistant);

  // Other types are not recorded by this road; an emitter error stops it.
  ASSERT_TRUE(loop->emitStatefulMessage({}, Msg(R"({"type":"system","subtype":"informational"})")));
  ASSERT_TRUE(loop->emitStatefulMessage(
      {}, Msg(R"({"type":"stream_event","event":{"type":"ping"}})")));
  MessageEmitter failing = [](const protocol::ReceivedMessage&) -> platform::Result<void> {
    return platform::Fail("runtime: closed");
  };
  auto failed = loop->emitStatefulMessage(
      failing, Msg(R"({"type":"user","uuid":"u2","message":{"role":"user","content":"x"}})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "runtime: closed");
  EXPECT_EQ(Mutable().size(), 1u);
}

TEST_F(OutboundTest, PendingStructuredOutputIsAddedToResult) {
  const auto result = Msg(R"({"type":"result","subtype":"success","result":"ok"})");
  EXPECT_FALSE(loop->applyPendingAttachmentState(result).has_value());
  conversation->SetStructuredOutputTool(jsonvalue::Object{{"answer", 42}});
  auto patched = loop->applyPendingAttachmentState(result);
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(jsonvalue::IntValue(patched->Raw.Get("structured_output").Get("answer")), 42);
  ASSERT_NE(patched->Result(), nullptr);
  EXPECT_EQ(jsonvalue::IntValue(patched->Result()->StructuredOutput.Get("answer")), 42);
  EXPECT_FALSE(result.Raw.Has("structured_output"));
}

TEST(Transition, KeysLeftOutWhenEmpty) {
  EXPECT_EQ(jsonvalue::Stringify(Transition{}.ToMap()), "{}");
  const Transition t{.Reason = "token_budget_continuation",
                     .Attempt = 2,
                     .ContinuationCount = 1,
                     .Pct = 40,
                     .TurnTokens = 900,
                     .Budget = 5000,
                     .DurationMS = 12};
  EXPECT_EQ(jsonvalue::Stringify(t.ToMap()),
            R"({"attempt":2,"budget":5000,"continuation_count":1,"duration_ms":12,"pct":40,)"
            R"("reason":"token_budget_continuation","turn_tokens":900})");
}

}  // namespace
}  // namespace quarn::loop
