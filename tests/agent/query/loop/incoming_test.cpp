/*
 * Feeds messages one by one into a loop over a fake conversation and checks what is recorded,
 * shown, held back or followed by a continuation. Send goes through the fixture's Dispatch, which
 * prepares continuations, applies tombstones and fills emitted as a host would; Handle asks the
 * loop directly and returns the bare decision, so its outcome never reaches emitted. The order of
 * messages matters, because withheld errors, pending tool uses and the current transition carry
 * over from one message to the next. Table tests therefore swap in a new conversation and loop
 * when a case must not see the one before it. The later parts reuse this setup for the task token
 * budget and the structured-output retry limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/query/loop/bookkeeping.h"
#include "agent/query/loop/loop_fixture.h"
#include "agent/query/loop/recovery_rules.h"
#include "protocol/lenient/readers.h"

namespace quarn::loop {
namespace {

// The arguments are spliced into the JSON unescaped. |extra| lands after the closed message
// object, at the top level, so it must start with a comma; |content| must be a whole JSON array.
// The uuid doubles as the id of the inner message.
protocol::ReceivedMessage Assistant(std::string_view uuid, std::string_view extra = "",
                                    std::string_view content = R"([{"type":"text","text":"hi"}])") {
  return Msg(std::string(R"({"type":"assistant","session_id":"s1","uuid":")") + std::string(uuid) +
             R"(","message":{"id":")" + std::string(uuid) + R"(","role":"assistant","content":)" +
             std::string(content) + "}" + std::string(extra) + "}");
}

// Goes through Assistant with the text block swapped for a single tool_use block. A ToolResult
// closes this use only when it is given the same |id|.
protocol::ReceivedMessage ToolUse(std::string_view uuid, std::string_view id,
                                  std::string_view name = "Echo") {
  return Assistant(uuid, "",
                   std::string(R"([{"type":"tool_use","id":")") + std::string(id) +
                       R"(","name":")" + std::string(name) + R"(","input":{}}])");
}

// |id| must repeat the id of the tool use being answered, while |uuid| names this message itself.
// The error flag is written as a bare JSON boolean, not as a string.
protocol::ReceivedMessage ToolResult(std::string_view uuid, std::string_view id, bool isError) {
  return Msg(std::string(R"({"type":"user","session_id":"s1","uuid":")") + std::string(uuid) +
             R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
             std::string(id) + R"(","content":"x","is_error":)" + (isError ? "true" : "false") +
             "}]}}");
}

// The error sits beside the message as a top-level api_error, and the cut text stays in the
// content. Tests recognize this message by its fixed uuid "err".
protocol::ReceivedMessage MaxOutputError() {
  return Assistant("err", R"(,"api_error":"max_output_tokens")",
                   R"([{"type":"text","text":"cut"}])");
}

// The api_error value alone does not say that the prompt was too long; the text does, with 215000
// tokens against a maximum of 200000. The loop is expected to file it under the kind
// "prompt_too_long".
protocol::ReceivedMessage PromptTooLong() {
  return Assistant("ptl", R"(,"api_error":"invalid_request","error_status":400)",
                   R"([{"type":"text","text":"prompt is too long: 215000 tokens > 200000 maximum"}])");
}

// |extra| is added after the usage object, so it too needs a leading comma. Without it the result
// has no uuid.
protocol::ReceivedMessage Result(int64_t outputTokens, std::string_view extra = "") {
  return Msg(R"({"type":"result","subtype":"success","session_id":"s1","result":"done","usage":{"output_tokens":)" +
             std::to_string(outputTokens) + "}" + std::string(extra) + "}");
}

const protocol::ReceivedMessage kBoundary =
    Msg(R"({"type":"system","subtype":"compact_boundary","session_id":"s1","uuid":"b1","compactMetadata":{"trigger":"auto"}})");
const protocol::ReceivedMessage kUser =
    Msg(R"({"type":"user","session_id":"s1","uuid":"u9","message":{"role":"user","content":"go on"}})");

struct IncomingTest : LoopFixture {
  // ASSERT_TRUE returns from this helper only, so a test goes on after a failed Send with the
  // failure already noted.
  void Send(const protocol::ReceivedMessage& message) {
    auto r = Dispatch(message);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Continuations in the returned decision are not prepared and tombstones in Before are not
  // applied, since that is Dispatch's work. The function returns a value, which rules out ASSERT
  // macros; on an error it notes the failure and returns a default decision.
  IncomingDecision Handle(const protocol::ReceivedMessage& message) {
    auto decision = loop->HandleIncoming(message);
    EXPECT_TRUE(decision.has_value());
    return decision ? std::move(*decision) : IncomingDecision{};
  }
  // A new loop over a new conversation with the same model.
  void Fresh(Config config = {}) {
    // The model is read before the conversation is replaced. Otherwise a token budget set in SetUp
    // would be lost with the old conversation.
    const provider::Config model = conversation->Model();
    conversation = std::make_shared<testing::FakeConversation>();
    conversation->SetModel(model);
    emitted.clear();
    continuations.clear();
    // Build comes last because the loop is created over whatever conversation the fixture holds at
    // that moment.
    Build(std::move(config));
  }
  // A user turn "p1" with replays asked for.
  void PromptWithReplay() {
    // Replaying is chosen in the config a loop is created with, so the loop from SetUp has to be
    // replaced before the user turn is prepared.
    Build(Config{.ReplayUserMessages = true});
    auto prepared = loop->PrepareOutbound(
        Obj(R"({"type":"user","session_id":"s1","uuid":"p1","message":{"role":"user","content":"hello"}})"),
        "s1");
    ASSERT_TRUE(prepared.has_value());
  }
  // An empty string means that no transition has been set.
  std::string Reason() {
    auto t = conversation->Snapshot().Transition;
    return t ? t->Reason : "";
  }
  std::vector<std::string> ShownUUIDs() {
    std::vector<std::string> out;
    for (const auto& m : emitted) out.push_back(m.UUID);
    return out;
  }
};

TEST_F(IncomingTest, WithheldOutputLimitErrorIsKeptDroppedOrFlushed) {
  struct Case {
    const char* Name;
    protocol::ReceivedMessage Next;
    std::vector<std::string> Shown;  // uuids
    bool StillWithheld;
  };
  // Each case starts with "err" withheld. The retry notice shows only r1 and leaves the error
  // waiting, the user message shows only u9 and the error is gone for good, and the result shows
  // err first and then itself.
  for (const Case& c : std::vector<Case>{
           {"api_retry keeps it",
            Msg(R"({"type":"system","subtype":"api_retry","uuid":"r1","attempt":1})"), {"r1"}, true},
           {"a user message drops it", kUser, {"u9"}, false},
           {"a result flushes it first",
            Msg(R"({"type":"result","subtype":"error_during_execution","uuid":"res","is_error":true})"),
            {"err", "res"}, false}}) {
    SCOPED_TRACE(c.Name);
    // A withheld error or an attempt count left over from the previous case would change the
    // outcome of this one.
    Fresh();
    // A model whose output limit may be raised: the first cut answer of the
    // turn waits for the raised retry and schedules no continuation.
    provider::Config model;
    model.Model = "zadivo-mezzo-4-5";
    conversation->SetModel(model);
    emitted.clear();
    Send(MaxOutputError());
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(continuations.empty());
    // The transition is already set while the error is still hidden, so the raised retry can be
    // seen from the conversation alone.
    EXPECT_EQ(Reason(), "max_output_tokens_escalate");
    EXPECT_EQ(conversation->Snapshot().Transition->Attempt, 1);
    Send(c.Next);
    EXPECT_EQ(ShownUUIDs(), c.Shown);
    EXPECT_EQ(state().Recover.Withheld.has_value(), c.StillWithheld);
  }
}

TEST_F(IncomingTest, AfterThreeContinuationsTheOutputLimitErrorIsShownAndNothingElseRuns) {
  // No model is set here, so there is no raised retry first, and each error schedules a
  // continuation at once. Three rounds give three continuations and leave the attempt count at 3.
  for (int i = 0; i < 3; ++i) {
    Send(MaxOutputError());
    Send(kUser);  // the continuation's own message drops the withheld error
  }
  ASSERT_EQ(continuations.size(), 3u);
  EXPECT_EQ(Reason(), "max_output_tokens_recovery");
  EXPECT_EQ(conversation->Snapshot().Transition->Attempt, 3);
  emitted.clear();
  // Leaves a tool use open on purpose. If the error below were handled as the end of a turn,
  // toolu_1 would be closed with a synthetic result and vanish from the pending uses.
  Send(ToolUse("a1", "toolu_1"));
  // The fourth error finds the continuations used up, so it is shown like an ordinary answer.
  const auto decision = Handle(MaxOutputError());
  EXPECT_TRUE(decision.Emit);
  EXPECT_TRUE(decision.Before.empty());
  EXPECT_TRUE(decision.Continuations.empty());
  // No missing-tool-result boundary for the shown error.
  EXPECT_TRUE(state().Turn.PendingToolUses.contains("toolu_1"));
}

TEST_F(IncomingTest, PromptTooLongThenCompactBoundaryRetriesOnceWithTombstonesFirst) {
  Send(Assistant("a1"));
  Send(PromptTooLong());
  // Only a1 was shown: the second message is withheld in the hope that compaction repairs it.
  EXPECT_EQ(ShownUUIDs(), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(state().Recover.Withheld->Kind, "prompt_too_long");

  const auto decision = Handle(kBoundary);
  EXPECT_TRUE(decision.Emit);
  // The size is asserted first because the lines below index into the vector. The tombstone takes
  // back a1, the answer shown before the prompt was refused, and being in Before it goes out ahead
  // of the boundary.
  ASSERT_EQ(decision.Before.size(), 1u);
  ASSERT_NE(decision.Before[0].Tombstone(), nullptr);
  EXPECT_EQ(decision.Before[0].Tombstone()->MessageUUID, "a1");
  ASSERT_EQ(decision.Continuations.size(), 1u);
  EXPECT_NE(jsonvalue::Stringify(decision.Continuations[0]).find("compacted to fit"), std::string::npos);
  // Taking the retry also uses up the withheld error, so a later message can no longer flush it.
  EXPECT_EQ(Reason(), "reactive_compact_retry");
  EXPECT_FALSE(state().Recover.Withheld.has_value());
  EXPECT_TRUE(LoopTestPeer::State(*loop).Cache.PostCompaction);

  // A second boundary in the turn schedules nothing; the error never shows.
  Send(PromptTooLong());
  // The retry was spent on the first boundary, so a new prompt error followed by another boundary
  // gets no continuation.
  const auto second = Handle(kBoundary);
  EXPECT_TRUE(second.Continuations.empty());
  for (const auto& m : emitted) EXPECT_NE(m.UUID, "ptl");
}

TEST_F(IncomingTest, ModelFallbackClosesPendingToolUsesAndContinuesOnce) {
  Send(ToolUse("a1", "toolu_1"));
  emitted.clear();
  // The fallback model is named only in the notice's text. The continuation and the turn's model
  // override below must both carry the name taken from there.
  const auto notice = Msg(
      R"({"type":"system","subtype":"informational","uuid":"n1","session_id":"s1","level":"warning","content":"Switched to fallback model zadivo-lite"})");
  const auto decision = Handle(notice);
  EXPECT_TRUE(decision.Emit);
  // The order is fixed: first the tombstone for a1, then a synthetic user message that closes
  // toolu_1. Without the second, the tool use of the abandoned answer would stay open.
  ASSERT_EQ(decision.Before.size(), 2u);
  ASSERT_NE(decision.Before[0].Tombstone(), nullptr);
  EXPECT_EQ(decision.Before[0].Tombstone()->MessageUUID, "a1");
  const auto* user = decision.Before[1].User();
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->IsSynthetic);
  auto closed = protocol::AsToolResultBlock(user->Message.Content.at(0));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->ToolUseID, "toolu_1");
  EXPECT_NE(closed->Content.find(kModelFallbackTriggered), std::string::npos);
  ASSERT_EQ(decision.Continuations.size(), 1u);
  EXPECT_NE(jsonvalue::Stringify(decision.Continuations[0]).find("Fallback model: zadivo-lite"),
            std::string::npos);
  EXPECT_EQ(Reason(), "model_fallback");
  // The switch is kept as an override for the turn.
  EXPECT_EQ(conversation->TurnModelOverride(), "zadivo-lite");
  EXPECT_TRUE(state().Turn.PendingToolUses.empty());
}

TEST_F(IncomingTest, ApiErrorIsRecordedAndShownAsApiRetry) {
  Send(Msg(
      R"({"type":"system","subtype":"api_error","uuid":"e1","session_id":"s1","retryAttempt":2,"maxRetries":10,"retryInMs":500,"error":"overloaded"})"));
  ASSERT_EQ(emitted.size(), 1u);
  // The host sees a changed message, while the transcript keeps the one that came in, as the last
  // check shows.
  EXPECT_EQ(emitted[0].Subtype, "api_retry");
  // The camelCase keys of the incoming message must not leak into the shown one.
  for (const char* key : {"retryAttempt", "maxRetries", "retryInMs"}) {
    EXPECT_FALSE(emitted[0].Raw.Has(key)) << key;
  }
  ASSERT_EQ(Recorded(protocol::kMessageSystem).size(), 1u);
  EXPECT_EQ(Recorded(protocol::kMessageSystem)[0].Subtype, "api_error");
}

TEST_F(IncomingTest, WhatIsShownRecordedOrDropped) {
  struct Case {
    const char* Name;
    protocol::ReceivedMessage Message;
    // Recorded means that the transcript grew by exactly one message; Apply and Emit are compared
    // with the decision's own flags.
    bool Apply, Emit, Recorded;
  };
  const auto status =
      Msg(R"({"type":"system","subtype":"status","session_id":"s1","status":"compacting"})");
  // Makes sure that the decoded notice really has its status record, as that is the one thing
  // setting it apart from the bare notice below.
  ASSERT_NE(status.System()->Status(), nullptr);
  // A status notice built without its record.
  protocol::ReceivedMessage bare;
  bare.Type = protocol::kMessageSystem;
  bare.Subtype = protocol::kSystemStatus;
  bare.SetPayload(protocol::SystemMessage{.Subtype = std::string(protocol::kSystemStatus)});
  // Among the status notices, the one with a payload is passing news and stays out of the
  // transcript, while the bare one is recorded. The other three are recorded but not shown.
  for (const Case& c : std::vector<Case>{
           {"status with payload", status, true, true, false},
           {"status without payload", bare, true, true, true},
           {"stream event", Msg(R"({"type":"stream_event","event":{"type":"ping"}})"), true, false,
            true},
           {"stream request start", Msg(R"({"type":"stream_request_start"})"), true, false, true},
           {"attachment",
            Msg(R"({"type":"attachment","uuid":"t1","attachment":{"type":"hook_success"}})"), true,
            false, true}}) {
    SCOPED_TRACE(c.Name);
    // The cases share one conversation, so each measures growth from its own starting size.
    const size_t before = conversation->Snapshot().Messages.size();
    const auto decision = Handle(c.Message);
    EXPECT_EQ(decision.Apply, c.Apply);
    EXPECT_EQ(decision.Emit, c.Emit);
    EXPECT_EQ(conversation->Snapshot().Messages.size() - before, c.Recorded ? 1u : 0u);
  }

  // A tool result for a use already closed with a synthetic one is dropped;
  // the synthetic result itself never is.
  Send(ToolUse("a1", "toolu_1"));
  // The result ends the turn while toolu_1 has no answer. The loop closes the use itself and
  // remembers the id as discarded.
  Send(Result(0, R"(,"uuid":"r1")"));
  EXPECT_TRUE(state().Turn.DiscardedToolUses.contains("toolu_1"));
  const size_t recorded = conversation->Snapshot().Messages.size();
  const auto late = Handle(ToolResult("u1", "toolu_1", false));
  EXPECT_FALSE(late.Apply);
  EXPECT_FALSE(late.Emit);
  EXPECT_EQ(conversation->Snapshot().Messages.size(), recorded);
  auto synthetic = ToolResult("u2", "toolu_1", true);
  // The payload is copied, marked synthetic and put back. The tool use id is the same as in the
  // dropped message, so the mark is what lets this one through.
  auto user = *synthetic.User();
  user.IsSynthetic = true;
  synthetic.SetPayload(std::move(user));
  EXPECT_TRUE(Handle(synthetic).Emit);
}

TEST_F(IncomingTest, RecordingErrorIsTheOnlyErrorAndChangesNothing) {
  // The failure applies to the next record only, which is the tool use sent below.
  conversation->FailNextRecord("context: disk full");
  auto decision = loop->HandleIncoming(ToolUse("a1", "toolu_1"));
  ASSERT_FALSE(decision.has_value());
  EXPECT_EQ(decision.error().message(), "context: disk full");
  // A message that could not be recorded must not leave a pending tool use behind, since the
  // transcript would hold nothing to match it.
  EXPECT_FALSE(state().Turn.PendingToolUses.contains("toolu_1"));
}

TEST_F(IncomingTest, RecordingRunsWithoutTheLoopsMutex) {
  int records = 0;
  bool free = true;
  conversation->OnRecord([&](const protocol::ReceivedMessage&) {
    ++records;
    std::unique_lock lock(LoopTestPeer::Mu(*loop), std::try_to_lock);
    // The flag is only ever narrowed, so a later free mutex cannot hide an earlier busy one.
    free = free && lock.owns_lock();
  });
  for (const auto& m : {ToolUse("a1", "toolu_1"), ToolResult("u1", "toolu_1", false), Result(5),
                        Msg(R"({"type":"attachment","uuid":"t1","attachment":{"type":"hook_success"}})")}) {
    Send(m);
  }
  // The callback holds references to locals of this test, so it is removed before they go out of
  // scope.
  conversation->OnRecord({});
  // Four messages give four records. Without this count the check below would also pass if the
  // callback had never run.
  EXPECT_EQ(records, 4);
  EXPECT_TRUE(free);
}

TEST_F(IncomingTest, AttachmentsShowWhatTheirHandlingProduces) {
  // A queued command is shown as the user's message, as it came.
  Send(Msg(
      R"({"type":"attachment","uuid":"q1","session_id":"s1","timestamp":"2026-01-02T03:04:05Z","attachment":{"type":"queued_command","prompt":"also fix the tests","source_uuid":"src-1"}})"));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].Type, protocol::kMessageUser);
  // The shown message takes the uuid of the queued command's source, src-1, and not the
  // attachment's own q1.
  EXPECT_EQ(emitted[0].UUID, "src-1");
  EXPECT_TRUE(emitted[0].User()->IsReplay);
  EXPECT_EQ(jsonvalue::StringValue(emitted[0].Raw.Get("message").Get("content")), "also fix the tests");
  EXPECT_EQ(jsonvalue::StringValue(emitted[0].Raw.Get("timestamp")), "2026-01-02T03:04:05Z");

  // Structured output captured by an attachment goes into the next result.
  emitted.clear();
  // Nothing is shown for this attachment; its data waits in the loop until a result comes.
  Send(Msg(R"({"type":"attachment","uuid":"so","attachment":{"type":"structured_output","data":{"answer":42}}})"));
  EXPECT_TRUE(emitted.empty());
  const auto decision = Handle(Result(0));
  // The captured data goes into a replacement message, which is shown in place of the result that
  // came in.
  ASSERT_TRUE(decision.Replacement.has_value());
  EXPECT_EQ(jsonvalue::IntValue(decision.Replacement->Raw.Get("structured_output").Get("answer")), 42);

  // A hook that stopped the turn prevents continuing.
  Send(Msg(R"({"type":"attachment","uuid":"h1","attachment":{"type":"hook_stopped_continuation"}})"));
  EXPECT_TRUE(state().Turn.PreventContinuation);
  EXPECT_EQ(Reason(), "hook_stopped");
}

TEST_F(IncomingTest, ReplayIsReleasedByTheFirstAnswerOnly) {
  PromptWithReplay();
  // Neither a stream event nor a withheld error counts as an answer, so the replay of p1 is still
  // held after both.
  Send(Msg(R"({"type":"stream_event","event":{"type":"ping"}})"));
  Send(MaxOutputError());
  EXPECT_TRUE(emitted.empty());
  Send(Assistant("a1"));
  // One answer brings out two messages, with the user's replayed turn ahead of it. The next answer
  // adds only itself, making three.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].UUID, "p1");
  EXPECT_TRUE(emitted[0].User()->IsReplay);
  EXPECT_EQ(emitted[1].UUID, "a1");
  Send(Assistant("a2"));
  EXPECT_EQ(emitted.size(), 3u);
}

TEST_F(IncomingTest, ReplayKeepsTheErrorItsAnswerFlushes) {
  PromptWithReplay();
  Send(PromptTooLong());
  EXPECT_TRUE(emitted.empty());
  // An answer with an error that cannot be repaired shows the withheld one.
  Send(Assistant("a1", R"(,"api_error":"rate_limit")", R"([{"type":"text","text":"slow down"}])"));
  // One answer releases both held messages. The replay goes first, then the withheld error, then
  // the answer, which is the order in which the turn happened.
  EXPECT_EQ(ShownUUIDs(), (std::vector<std::string>{"p1", "ptl", "a1"}));
}

// --- Task token budget ------------------------------------------------------

struct TokenBudgetIncomingTest : IncomingTest {
  // The base SetUp runs first and builds the loop; the budget belongs to the conversation's model,
  // so it can be set afterwards.
  void SetUp() override {
    IncomingTest::SetUp();
    provider::Config model;
    model.TaskBudget = provider::TaskBudget{.Total = 10000};
    conversation->SetModel(model);
  }
};

TEST_F(TokenBudgetIncomingTest, ContinuesBelowNinetyPercentThenCompletes) {
  // 3,000 of 10,000 tokens is 30 percent, below the limit of 90, so the result is recorded but
  // hidden and a continuation is scheduled in its place.
  const auto first = Handle(Result(3000));
  EXPECT_TRUE(first.Apply);
  EXPECT_FALSE(first.Emit);
  ASSERT_EQ(first.Continuations.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(first.Continuations[0].Get("message").Get("content")),
            "Stopped at 30% of token target (3,000 / 10,000). Keep working \u2014 do not summarize.");
  EXPECT_EQ(Reason(), "token_budget_continuation");
  EXPECT_EQ(Recorded(protocol::kMessageResult).size(), 1u);

  // The stale result of the previous pass stays hidden until the model
  // answers again.
  EXPECT_FALSE(Handle(Result(1)).Apply);
  Send(Assistant("a1"));
  // 3,000 and 6,000 make 9,000 tokens, exactly 90 percent. Reaching the limit is enough: the
  // result is shown and the turn completes after one continuation.
  const auto last = Handle(Result(6000));
  EXPECT_TRUE(last.Emit);
  EXPECT_TRUE(last.Continuations.empty());
  const auto transition = conversation->Snapshot().Transition;
  ASSERT_TRUE(transition.has_value());
  EXPECT_EQ(transition->Reason, "token_budget_completed");
  EXPECT_EQ(transition->Pct, 90);
  EXPECT_EQ(transition->TurnTokens, 9000);
  EXPECT_EQ(transition->Budget, 10000);
  EXPECT_EQ(transition->ContinuationCount, 1);
}

TEST_F(TokenBudgetIncomingTest, ResultsThatNeverContinue) {
  struct Case {
    const char* Name;
    protocol::ReceivedMessage Message;
    std::string AgentType;
    bool PendingToolUse;
  };
  // Apart from the result without tokens, each case stands at 30 percent and would continue if not
  // for the one thing named in it.
  for (const Case& c : std::vector<Case>{
           {"error result",
            Msg(R"({"type":"result","subtype":"error_during_execution","is_error":true,"usage":{"output_tokens":3000}})"),
            "", false},
           {"already checked", Result(3000, R"(,"continuations_checked":true)"), "", false},
           {"no output tokens", Result(0), "", false},
           {"subagent", Result(3000), "reviewer", false},
           {"pending tool use", Result(3000), "", true}}) {
    SCOPED_TRACE(c.Name);
    Fresh();
    // This must follow Fresh, which replaces the conversation that holds these facts.
    conversation->SetBootstrap(BootstrapFacts{.AgentType = c.AgentType});
    if (c.PendingToolUse) {
      // The test writes the loop's state directly, so it takes the loop's mutex. The block
      // releases it before Handle enters the loop.
      std::lock_guard lock(LoopTestPeer::Mu(*loop));
      state().Turn.PendingToolUses["toolu_1"] = PendingToolUse{.ToolUseID = "toolu_1"};
    }
    const auto decision = Handle(c.Message);
    EXPECT_TRUE(decision.Emit);
    EXPECT_TRUE(decision.Continuations.empty());
  }
}

TEST_F(TokenBudgetIncomingTest, TheRuntimeAsksAfterAPass) {
  // The usage key is in camelCase here, unlike the output_tokens of a result message.
  auto usage = Obj(R"({"outputTokens":3000})");
  auto next = loop->MaybeTokenBudgetContinuation("s1", usage);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->Continue);
  EXPECT_EQ(jsonvalue::StringValue(next->Message.Get("type")), "user");
  EXPECT_TRUE(lenient::MessageBool(next->Message.Get("isMeta")) ||
              lenient::MessageBool(next->Message.Get("is_meta")));
  EXPECT_NE(jsonvalue::Stringify(next->Message).find("Stopped at 30%"), std::string::npos);

  // The same usage is asked about again, now for a conversation with an agent type, and no
  // continuation is due.
  conversation->SetBootstrap(BootstrapFacts{.AgentType = "reviewer"});
  next = loop->MaybeTokenBudgetContinuation("s1", usage);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->Continue);
}

// --- Structured-output retry limit ------------------------------------------

struct StructuredOutputLimitTest : IncomingTest {
  // Call i of the structured-output tool and its result.
  void Call(int i, bool isError) {
    // The number ties the three ids together: call 2 uses answer a2, tool use so_2 and result u2.
    // The limit test finds the last result by this uuid.
    const std::string id = "so_" + std::to_string(i);
    Send(ToolUse("a" + std::to_string(i), id, "StructuredOutput"));
    Send(ToolResult("u" + std::to_string(i), id, isError));
  }
  size_t LimitResults() {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. It counts shown messages, so only calls
    // made through Send matter.
    for (const auto& m : emitted) n += m.Subtype == "error_max_structured_output_retries";
    return n;
  }
};

TEST_F(StructuredOutputLimitTest, TheLastFailedCallEndsTheTurn) {
  struct Case {
    const char* Name;
    std::optional<env::Map> Env;
    int Calls;
    bool LastFails;
    bool Limited;
  };
  // Without a setting the limit is 5 failures. "two" does not end the turn within four calls, so
  // it is not taken as a small limit. With "0" the turn ends at the fifth call and not sooner,
  // which is the default again.
  for (const Case& c : std::vector<Case>{
           {"fifth failure", std::nullopt, 5, true, true},
           {"fourth failure", std::nullopt, 4, true, false},
           {"valid fifth call", std::nullopt, 5, false, false},
           {"session limit 2", env::Map{{"MAX_STRUCTURED_OUTPUT_RETRIES", "2"}}, 2, true, true},
           {"bad limit", env::Map{{"MAX_STRUCTURED_OUTPUT_RETRIES", "two"}}, 4, true, false},
           {"zero limit", env::Map{{"MAX_STRUCTURED_OUTPUT_RETRIES", "0"}}, 5, true, true}}) {
    SCOPED_TRACE(c.Name);
    Fresh(Config{.Env = c.Env, .JSONSchema = Obj(R"({"type":"object"})")});
    // Set after Fresh, because the tool is kept by the conversation. The value only has to be
    // present, so that its removal at the limit can be seen.
    conversation->SetStructuredOutputTool(jsonvalue::Value(int64_t{1}));
    // Every call before the last one fails; LastFails decides only the last.
    for (int i = 1; i <= c.Calls; ++i) Call(i, i < c.Calls || c.LastFails);
    ASSERT_EQ(LimitResults(), c.Limited ? 1u : 0u);
    if (!c.Limited) continue;
    // The reference is good only until emitted grows again, so it is read before the later
    // messages are sent.
    const auto& result = emitted.back();
    EXPECT_EQ(result.Subtype, "error_max_structured_output_retries");
    // The failed tool result is still shown, and the limit result comes directly after it.
    EXPECT_EQ(emitted[emitted.size() - 2].UUID, "u" + std::to_string(c.Calls));
    EXPECT_EQ(jsonvalue::StringValue(result.Raw.Get("errors").At(0)),
              "Failed to provide valid structured output after " + std::to_string(c.Calls) +
                  " attempts");
    EXPECT_TRUE(conversation->StructuredOutputTool().IsAbsent());
    EXPECT_TRUE(state().Turn.PreventContinuation);

    // The turn's later messages are neither recorded nor shown, also when
    // the turn loop records them itself.
    const size_t recorded = conversation->Snapshot().Messages.size();
    const size_t shown = emitted.size();
    // Stands in for the turn loop's emitter by sending what it is given back through Dispatch.
    const MessageEmitter emitter = [this](const protocol::ReceivedMessage& m) { return Dispatch(m); };
    ASSERT_TRUE(loop->emitStatefulMessage(emitter, Assistant("late")).has_value());
    Send(Result(10));
    Send(Msg(R"({"type":"attachment","uuid":"t9","attachment":{"type":"hook_success"}})"));
    EXPECT_EQ(conversation->Snapshot().Messages.size(), recorded);
    EXPECT_EQ(emitted.size(), shown);
    // The mutable list is searched as well, since a message kept only there would not show in the
    // transcript's size.
    for (const auto& m : Mutable()) EXPECT_NE(m.UUID, "late");
  }
}

TEST_F(StructuredOutputLimitTest, OnlyResultsOfTheStructuredOutputToolAreChecked) {
  Build(Config{.Env = env::Map{{"MAX_STRUCTURED_OUTPUT_RETRIES", "1"}},
               .JSONSchema = Obj(R"({"type":"object"})")});
  // With a limit of 1, a single failure of so_1 would end the turn. The failure below belongs to
  // the Echo call, so it must not be charged to the structured-output call still open.
  Send(ToolUse("a1", "so_1", "StructuredOutput"));
  Send(ToolUse("a2", "toolu_2", "Echo"));
  Send(ToolResult("u2", "toolu_2", true));
  EXPECT_EQ(LimitResults(), 0u);

  // Without a schema there is no limit at all.
  Fresh(Config{.Env = env::Map{{"MAX_STRUCTURED_OUTPUT_RETRIES", "1"}}});
  Call(1, true);
  Call(2, true);
  EXPECT_EQ(LimitResults(), 0u);
}

TEST_F(StructuredOutputLimitTest, EarlierUserTurnsDoNotCount) {
  Build(Config{.Env = env::Map{{"MAX_STRUCTURED_OUTPUT_RETRIES", "2"}},
               .JSONSchema = Obj(R"({"type":"object"})")});
  Call(1, true);
  // Preparing a real user message starts a new turn and with it a new count. With a limit of 2,
  // call 2 is then the first failure and call 3 the second, which ends the turn.
  auto prepared = loop->PrepareOutbound(
      Obj(R"({"type":"user","session_id":"s1","message":{"role":"user","content":"again"}})"), "s1");
  ASSERT_TRUE(prepared.has_value());
  Call(2, true);
  EXPECT_EQ(LimitResults(), 0u);
  Call(3, true);
  EXPECT_EQ(LimitResults(), 1u);
}

}  // namespace
}  // namespace quarn::loop
