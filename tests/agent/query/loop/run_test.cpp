/*
 * Drives the query loop against a fake provider and checks what it sends, shows, records and
 * returns. A typical test queues scripted replies, adds a prompt, runs the query, and then
 * compares request bodies, emitted messages and the result. Replies are queued in the order the
 * loop will ask for them, so a test's reply list is also its expected call sequence. Emitted
 * messages are what a viewer sees, while recorded ones belong to the conversation, and several
 * tests depend on a message being in one and not the other. Interrupt tests add a tool that blocks
 * until cancelled, plus a promise that orders the tool's own ending against the loop's clean-up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "agent/query/loop/bookkeeping.h"
#include "agent/query/loop/run_fixture.h"
#include "agent/query/loop/synthetic.h"
#include "tool/interrupt.h"

namespace quarn::loop {
namespace {

using jsonvalue::Object;
using testing::SseTurn;

// Scripts a whole text answer. The stop reason is a parameter because it alone steers the loop
// here: "end_turn" finishes, "max_tokens" leads to a retry or continuation, and "pause_turn" asks
// again.
SseTurn TextTurn(std::string id, std::vector<std::string> deltas, std::string stop = "end_turn") {
  SseTurn turn;
  turn.Start(std::move(id), kRunModel).Text(deltas).Stop(std::move(stop));
  return turn;
}

// Scripts an answer with one "Echo" call, so a tool of that name must be registered if it is to
// run. The text is pasted into raw JSON without escaping: "ping" becomes {"text":"ping"}, while a
// quote or backslash would break the input.
SseTurn ToolTurn(std::string id, std::string toolUseID, std::string text = "hi") {
  SseTurn turn;
  turn.Start(std::move(id), kRunModel)
      .ToolUse(std::move(toolUseID), "Echo", {R"({"text":")" + text + R"("})"})
      .Stop("tool_use");
  return turn;
}

// The "role" and block "type"s of each message of a request body.
std::vector<std::string> Shape(const Object& body) {
  std::vector<std::string> out;
  for (const auto& m : jsonvalue::SliceValue(body.Get("messages"))) {
    std::string s = jsonvalue::StringValue(m.Get("role")) + ":";
    const auto& content = m.Get("content");
    // Plain string content gives "user:text" and a text block gives "user:text,". The trailing
    // comma therefore shows that the request used the block form.
    if (content.IsString()) {
      s += "text";
    } else {
      for (const auto& block : jsonvalue::SliceValue(content)) {
        s += jsonvalue::StringValue(block.Get("type")) + ",";
      }
    }
    out.push_back(s);
  }
  return out;
}

// Takes the last message whatever its role is, and returns its content as JSON text. Callers
// search for a phrase in it, so string and block content both work.
std::string LastUserText(const Object& body) {
  auto messages = jsonvalue::SliceValue(body.Get("messages"));
  // Without this check, size() - 1 on an empty list would wrap round to a huge index.
  if (messages.empty()) return {};
  return jsonvalue::Stringify(messages[messages.size() - 1].Get("content"));
}

using RunTest = RunFixture;

// The plain path: one request, one text block, and a result whose text joins the deltas "Hel" and
// "lo".
TEST_F(RunTest, TextAnswerEndsWithResultUsageAndCost) {
  fake.Enqueue(testing::StreamReply(TextTurn("msg_1", {"Hel", "lo"})));
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Result, "Hello");
  EXPECT_EQ(result->NumTurns, 1);
  EXPECT_EQ(Text(result->StopReason), "end_turn");
  EXPECT_FALSE(result->IsError);
  EXPECT_FALSE(result->Stopped);
  EXPECT_EQ(result->Model, kRunModel);
  EXPECT_EQ(jsonvalue::IntValue(result->Usage.Get("input_tokens")), 10);
  EXPECT_EQ(jsonvalue::IntValue(result->Usage.Get("output_tokens")), 5);
  EXPECT_GT(result->TotalCostUSD, 0);
  EXPECT_TRUE(result->ModelUsage.Has(kRunModel));

  ASSERT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(Text(Body(0).Get("model")), kRunModel);
  EXPECT_EQ(Shape(Body(0)), (std::vector<std::string>{"user:text,"}));
  // The stream-request marker first, the stream events recorded (shown only
  // with partial messages), one assistant message recorded and shown.
  const auto recorded = conversation->Snapshot().Messages;
  // Guards the index below, because reading recorded[1] from a shorter list would be undefined.
  ASSERT_GE(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].Type, protocol::kMessageStreamRequestStart);
  // Two text deltas make seven events: message start, block start, the two deltas, block stop, and
  // the two that close the message.
  EXPECT_EQ(Recorded(protocol::kMessageStreamEvent).size(), 7u);
  EXPECT_TRUE(Emitted(protocol::kMessageStreamEvent).empty());
  EXPECT_TRUE(Emitted(protocol::kMessageStreamRequestStart).empty());
  ASSERT_EQ(Emitted(protocol::kMessageAssistant).size(), 1u);
  // The message UUID is the provider's message id with a suffix, here "-1" for the first block.
  // Later tests use the same form to tell answers apart.
  EXPECT_EQ(Mutable().back().UUID, "msg_1-1");
}

// One tool round trip. The second request must carry the prompt, the assistant's call and the tool
// result in that order, with the result tied to the call by its id.
TEST_F(RunTest, ToolAnswerRunsTheToolAndSendsItsResult) {
  AddEcho();
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_1", "toolu_1", "ping")));
  fake.Enqueue(testing::StreamReply(TextTurn("msg_2", {"done"})));
  std::vector<int64_t> prefetchTurns;
  int refreshes = 0;
  options.CollectPrefetchedAttachments = [&](int64_t turn) {
    prefetchTurns.push_back(turn);
    return std::vector<protocol::ReceivedMessage>{};
  };
  options.RefreshTools = [&] { ++refreshes; };
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Result, "done");
  EXPECT_EQ(result->NumTurns, 2);
  // The callback gets a zero-based turn number and runs after the tool round only. The final text
  // answer adds no second entry, and the tool refresh count follows the same pattern.
  EXPECT_EQ(prefetchTurns, (std::vector<int64_t>{0}));
  EXPECT_EQ(refreshes, 1);

  ASSERT_EQ(fake.RequestCount(), 2u);
  EXPECT_TRUE(jsonvalue::SliceValue(Body(0).Get("tools")).size() == 1);
  EXPECT_EQ(Shape(Body(1)),
            (std::vector<std::string>{"user:text,", "assistant:tool_use,", "user:tool_result,"}));
  auto messages = jsonvalue::SliceValue(Body(1).Get("messages"));
  const auto use = jsonvalue::SliceValue(messages[1].Get("content"))[0];
  EXPECT_EQ(Text(use.Get("id")), "toolu_1");
  EXPECT_EQ(Text(use.Get("input").Get("text")), "ping");
  const auto result0 = jsonvalue::SliceValue(messages[2].Get("content"))[0];
  EXPECT_EQ(Text(result0.Get("tool_use_id")), "toolu_1");
  // The content is searched as JSON text, so the check does not depend on whether the tool result
  // is a string or a list of blocks.
  EXPECT_NE(jsonvalue::Stringify(result0.Get("content")).find("echo:ping"), std::string::npos);
}

// With escalation switched off, a cut answer is continued by a follow-up message. The first call
// plus three continuations make four requests, and the fourth cut turns into an error result
// rather than a failed query.
TEST_F(RunTest, CutAnswersAreContinuedThreeTimesThenFailWithTheLimitText) {
  Build(Config{.DisableMaxOutputTokensEscalation = true});
  for (int i = 1; i <= 4; ++i) {
    fake.Enqueue(testing::StreamReply(
        TextTurn("msg_" + std::to_string(i), {"part" + std::to_string(i)}, "max_tokens")));
  }
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::string limit = "API Error: The model's response exceeded the 32000 output token maximum.";
  EXPECT_TRUE(result->IsError);
  EXPECT_EQ(result->Result, limit);
  // Continuations do not count as turns: four requests still report one turn, unlike the
  // pause_turn case, where a second request makes it two.
  EXPECT_EQ(result->NumTurns, 1);
  EXPECT_EQ(Text(result->StopReason), "max_tokens");
  ASSERT_EQ(fake.RequestCount(), 4u);
  // Starts at 1 because the first request holds only the prompt. The other three must end with the
  // resume instruction and keep the 32000 limit.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_NE(LastUserText(Body(i)).find("Output token limit hit. Resume directly"),
              std::string::npos)
        << i;
    EXPECT_EQ(jsonvalue::IntValue(Body(i).Get("max_tokens")), 32000);
  }
  auto assistants = Emitted(protocol::kMessageAssistant);
  ASSERT_FALSE(assistants.empty());
  // Assistant() gives a pointer that can be null, so it is asserted before the error code is read.
  const auto* last = assistants.back().Assistant();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->APIError, "max_output_tokens");
  EXPECT_EQ(jsonvalue::Stringify(assistants.back().Raw.Get("message").Get("content")).find(limit) !=
                std::string::npos,
            true);
}

// With the default configuration the first cut does not add a resume message. The same request is
// sent again with the limit raised from 32000 to 64000, and only the second answer reaches the
// result.
TEST_F(RunTest, FirstCutAnswerIsRetriedOnceWithTheEscalatedLimit) {
  fake.Enqueue(testing::StreamReply(TextTurn("msg_1", {"cut"}, "max_tokens")));
  fake.Enqueue(testing::StreamReply(TextTurn("msg_2", {"whole"})));
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Result, "whole");
  ASSERT_EQ(fake.RequestCount(), 2u);
  EXPECT_EQ(jsonvalue::IntValue(Body(0).Get("max_tokens")), 32000);
  EXPECT_EQ(jsonvalue::IntValue(Body(1).Get("max_tokens")), 64000);
  // The cut answer is dropped from the retried request.
  EXPECT_EQ(Shape(Body(1)), (std::vector<std::string>{"user:text,"}));
  // The conversation state keeps a trace of why the loop went round again.
  ASSERT_TRUE(conversation->Snapshot().Transition.has_value());
}

// The limit is checked after a tool round, against the turn just finished. With a limit of 1, the
// first round ends at turn 1 and may go on, while the second ends at turn 2, which is past the
// limit, so a third call is not made.
TEST_F(RunTest, TurnLimitOneAllowsTwoCallsAndStopsAfterTheSecondToolRound) {
  AddEcho();
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_1", "toolu_1")));
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_2", "toolu_2")));
  options.MaxTurns = 1;
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(fake.RequestCount(), 2u);
  EXPECT_EQ(result->NumTurns, 2);
  EXPECT_TRUE(result->Stopped);
  // The limit notice is stored in the conversation but not shown, hence the empty emitted list
  // next to one recorded attachment.
  EXPECT_TRUE(Emitted(protocol::kMessageAttachment).empty());
  auto attachments = Recorded(protocol::kMessageAttachment);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(Text(attachments[0].Raw.Get("attachment").Get("type")), "max_turns_reached");
  EXPECT_EQ(jsonvalue::IntValue(attachments[0].Raw.Get("attachment").Get("turn_count")), 2);
  EXPECT_EQ(jsonvalue::IntValue(attachments[0].Raw.Get("attachment").Get("max_turns")), 1);
  // The second round's tool is still answered before the stop, so the conversation holds no tool
  // use without a result.
  EXPECT_EQ(ToolResults().size(), 2u);
}

// The first two overload replies are retried on the same model. The third changes the model
// instead, so three failures and one success give four requests but only two retry notices.
TEST_F(RunTest, ThirdOverloadSwitchesToTheFallbackModel) {
  SetModel("model-a", "model-b");
  for (int i = 0; i < 3; ++i) fake.Enqueue(testing::OverloadedReply());
  fake.Enqueue(testing::StreamReply(TextTurn("msg_1", {"ok"})));
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(fake.RequestCount(), 4u);
  // Body(2) is the third attempt, still on the first model. The switch first shows in Body(3).
  EXPECT_EQ(Text(Body(2).Get("model")), "model-a");
  EXPECT_EQ(Text(Body(3).Get("model")), "model-b");
  EXPECT_EQ(Emitted(protocol::kMessageSystem, protocol::kSystemAPIRetry).size(), 2u);
  auto notices = Emitted(protocol::kMessageSystem, protocol::kSystemInformational);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(Text(notices[0].Raw.Get("content")), "Switched to model-b due to high demand for model-a");
  EXPECT_EQ(Text(notices[0].Raw.Get("level")), "warning");
  EXPECT_EQ(result->Model, "model-b");
}

// Two runs on one fixture. The first fails with a 503 and is retried; the second gets a 429 whose
// header says not to retry, and ends at once.
TEST_F(RunTest, ShouldRetryHintIsIgnoredOnlyForServerErrors) {
  fake.Enqueue(testing::ServerErrorReply(503, false));
  fake.Enqueue(testing::StreamReply(TextTurn("msg_1", {"ok"})));
  Prompt();
  auto retried = RunQuery();
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(fake.RequestCount(), 2u);
  auto retries = Emitted(protocol::kMessageSystem, protocol::kSystemAPIRetry);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(jsonvalue::IntValue(retries[0].Raw.Get("attempt")), 1);
  EXPECT_EQ(jsonvalue::IntValue(retries[0].Raw.Get("max_retries")), 10);
  EXPECT_EQ(jsonvalue::IntValue(retries[0].Raw.Get("error_status")), 503);
  EXPECT_EQ(Text(retries[0].Raw.Get("model")), kRunModel);

  // Clears the emitted messages so that the first run's retry notice cannot satisfy or spoil the
  // checks below. The request count is not reset, so the second run's single call brings it from 2
  // to 3.
  emitted.clear();
  auto limited = testing::ErrorReply(429, "rate_limit_error", "slow down");
  limited.headers.emplace_back("x-should-retry", "false");
  fake.Enqueue(limited);
  Prompt();
  auto failed = RunQuery();
  // The query fails as an error value, yet the viewer still gets one assistant message that
  // carries the error kind.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(fake.RequestCount(), 3u);
  EXPECT_TRUE(Emitted(protocol::kMessageSystem, protocol::kSystemAPIRetry).empty());
  auto errors = Emitted(protocol::kMessageAssistant);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Assistant()->Error, "rate_limit");
}

// A stream that is missing (404) or empty leads to a second request with streaming off, without a
// retry notice being needed. A 500 is different: it is tried again as a stream.
TEST_F(RunTest, NotFoundOrEmptyStreamIsAnsweredWithoutStreamingAndServerErrorIsRetried) {
  // A 404 from the stream, and a stream without a single event.
  size_t sent = 0;
  for (auto first : {testing::ErrorReply(404, "not_found_error", "no stream here"),
                     testing::RawStream("")}) {
    SCOPED_TRACE(first.status);
    fake.Enqueue(first);
    fake.Enqueue(testing::CompletionReply(1));
    Prompt();
    auto completed = RunQuery();
    ASSERT_TRUE(completed.has_value()) << completed.error().message();
    EXPECT_EQ(completed->Result, "block 0");
    // Request indexes keep growing across the cases, so "sent" marks where this case begins: its
    // stream request is Body(sent) and the plain one Body(sent + 1).
    ASSERT_EQ(fake.RequestCount(), sent + 2);
    EXPECT_TRUE(jsonvalue::BoolValue(Body(sent).Get("stream")));
    EXPECT_FALSE(jsonvalue::BoolValue(Body(sent + 1).Get("stream")));
    sent += 2;
  }

  fake.Enqueue(testing::ServerErrorReply(500, true));
  fake.Enqueue(testing::StreamReply(TextTurn("msg_2", {"ok"})));
  Prompt();
  auto retried = RunQuery();
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  ASSERT_EQ(fake.RequestCount(), sent + 2);
  EXPECT_TRUE(jsonvalue::BoolValue(Body(sent + 1).Get("stream")));
}

// A text answer that was already shown must be taken back when its stream breaks. The tombstone
// has to come before the retry notice, otherwise the viewer would see a retry while the dead
// answer still stood.
TEST_F(RunTest, DroppedStreamAfterTextIsWithdrawnBeforeTheRetryNotice) {
  // With one delta, four events run up to the end of the text block. The assistant message msg_1-1
  // has then been emitted, but the answer's closing events never arrive.
  fake.Enqueue(testing::DropAfter(TextTurn("msg_1", {"partial"}), 4));
  fake.Enqueue(testing::StreamReply(TextTurn("msg_2", {"again"})));
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Result, "again");
  std::vector<std::string> order;
  for (const auto& m : emitted) {
    // Keeps only the two kinds whose order matters. The retry notice is matched by subtype but
    // stored by type, which is why it appears as "system" in the expected list.
    if (m.Type == protocol::kMessageTombstone || m.Subtype == protocol::kSystemAPIRetry) {
      order.push_back(m.Type);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"tombstone", "system"}));
  EXPECT_EQ(Emitted(protocol::kMessageTombstone)[0].Tombstone()->MessageUUID, "msg_1-1");
  auto retry = Emitted(protocol::kMessageSystem, protocol::kSystemAPIRetry)[0];
  EXPECT_TRUE(retry.UUID.starts_with("provider-transport-retry-"));
  // The withdrawn answer is not sent again.
  EXPECT_EQ(Shape(Body(1)), (std::vector<std::string>{"user:text,"}));
}

// Once a tool use has arrived, a broken stream ends the query instead of being retried. The open
// use still gets a result, so the conversation stays well formed.
TEST_F(RunTest, FailureAfterAToolUseStartedIsNotRetried) {
  AddEcho();
  SseTurn turn;
  turn.Start("msg_1", kRunModel).ToolUse("toolu_1", "Echo", {R"({"text":"x"})"}).Text({"more"});
  // The tool block takes four events (message start, block start, one input delta, block stop).
  // The fifth only opens the text block, so the call is complete when the stream drops.
  fake.Enqueue(testing::DropAfter(turn, 5));
  Prompt();
  auto result = RunQuery();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fake.RequestCount(), 1u);
  EXPECT_TRUE(Emitted(protocol::kMessageSystem, protocol::kSystemAPIRetry).empty());
  EXPECT_EQ(ToolResults().count("toolu_1"), 1u);
  auto assistants = Emitted(protocol::kMessageAssistant);
  ASSERT_FALSE(assistants.empty());
  // Either the parsed flag or the raw field may mark the message as an API error; one of them is
  // enough.
  EXPECT_TRUE(assistants.back().Assistant()->IsAPIError ||
              jsonvalue::BoolValue(assistants.back().Raw.Get("is_api_error_message")));
}

// Ten retries follow the first attempt, which gives 11 requests and 10 retry notices. The eleventh
// failure yields no notice, only the provider error message and a failed query.
TEST_F(RunTest, EleventhFailureGivesUp) {
  // A handler answers each request the same way, so the test does not have to queue a fixed number
  // of replies.
  fake.SetHandler([](const testing::DiredizarRequest&) { return testing::ServerErrorReply(500, true); });
  Prompt();
  auto result = RunQuery();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fake.RequestCount(), 11u);
  EXPECT_EQ(Emitted(protocol::kMessageSystem, protocol::kSystemAPIRetry).size(), 10u);
  EXPECT_NE(result.error().message().find("500"), std::string::npos);
  // The last failure is shown as the provider error message.
  auto errors = Emitted(protocol::kMessageAssistant);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Assistant()->Error, "server_error");
}

// Adds a blocking tool and the signal that can hold it back. AddWaiter creates the promise, and a
// test that holds its waiter must pass emitted messages to NoteClosed, or the waiter sits out its
// full timeout. A test that adds a waiter for a second run must also reset closedNoted, since that
// flag belongs to the previous promise.
struct InterruptTest : RunFixture {
  // A tool that waits for its call to be cancelled. With |holdUntilClosed|
  // it then also waits until the loop has closed it with "Interrupted by
  // user" (seen by NoteClosed), so that its own cancellation result cannot
  // overtake the loop's clean-up.
  void AddWaiter(std::string name = "Echo", bool holdUntilClosed = false) {
    tool::Definition wait;
    wait.Name = std::move(name);
    // OneOfTwoUsesAnsweredGetsNoSecondResult needs another tool to finish while this one is still
    // waiting, which a tool that had to run alone would not allow.
    wait.ConcurrencySafe = true;
    // A promise can be fulfilled only once, so each waiter gets a fresh one. Adding a second
    // waiter replaces the promise that NoteClosed will fulfil.
    closed = std::make_shared<std::promise<void>>();
    // An empty shared_future reports valid() as false, and the tool body uses that to tell the
    // unheld case from the held one.
    std::shared_future<void> released =
        holdUntilClosed ? closed->get_future().share() : std::shared_future<void>();
    // The lambda copies the definition and the future, so the tool does not depend on locals of
    // AddWaiter after it returns.
    tools->AddContextTool(wait, [wait, released](const platform::Context& ctx,
                                                 const tool::Request& request) {
      ctx.Wait();
      // The time limit keeps a run in which the closing message never comes from hanging; the tool
      // then returns and the test's own checks fail.
      if (released.valid()) released.wait_for(std::chrono::seconds(30));
      return platform::Result<tool::ExecutionResult>(
          tool::NewExecution(wait, request, tool::Result{}));
    });
  }

  // Releases a held waiter once |m| closes a use with "Interrupted by user".
  void NoteClosed(const protocol::ReceivedMessage& m) {
    const auto* user = m.User();
    // Besides skipping messages that are not from the user, this stops a second set_value(), which
    // would throw on a promise that is already fulfilled.
    if (!user || closedNoted) return;
    for (const auto& block : user->Message.Content) {
      auto r = protocol::AsToolResultBlock(block);
      // Only a result whose content is exactly the interruption text releases the waiter; results
      // of other tools pass by.
      if (r && jsonvalue::StringValue(r->RawPayload().Get("content")) == kInterruptedByUser) {
        closedNoted = true;
        closed->set_value();
        return;
      }
    }
  }

  std::shared_ptr<std::promise<void>> closed;
  bool closedNoted = false;

  // Collects only text blocks of emitted user messages. Tool results are left out, so an
  // interruption note shows up here but a closed tool use does not.
  std::vector<std::string> UserTexts() const {
    std::vector<std::string> out;
    for (const auto& m : Emitted(protocol::kMessageUser)) {
      for (const auto& block : m.User()->Message.Content) {
        if (auto t = protocol::AsTextBlock(block)) out.push_back(t->Text);
      }
    }
    return out;
  }
};

// Interrupts the answer while its stream is still open, once for a plain cancel and once for a
// submit. Both close the open tool use, but only the plain cancel adds the interruption text to
// the conversation.
TEST_F(InterruptTest, WhileStreamingClosesOpenUsesAndTellsTheModel) {
  for (bool submit : {false, true}) {
    SCOPED_TRACE(submit);
    emitted.clear();
    // Reset together with the new promise that AddWaiter makes; a stale true would make NoteClosed
    // return early and leave the second waiter held.
    closedNoted = false;
    AddWaiter("Echo", true);
    SseTurn turn;
    turn.Start("msg_1", kRunModel).ToolUse("toolu_1", "Echo", {"{}"}).Stop("tool_use");
    // Four events complete the tool block and then the stream stalls. The assistant message is
    // emitted, but the answer has not ended, so the cancel lands while streaming.
    fake.Enqueue(testing::StallAfter(turn, 4));
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    emitter = [&, cancel = cancel](const protocol::ReceivedMessage& m) -> platform::Result<void> {
      emitted.push_back(m);
      NoteClosed(m);
      // Cancelling from inside the emitter fixes the moment of the interrupt: the tool use has
      // been shown and the stream is still stalled.
      if (m.Type == protocol::kMessageAssistant) {
        submit ? cancel(tool::SubmitInterrupt()) : cancel(platform::Error("user-cancel"));
      }
      return {};
    };
    Prompt();
    auto result = RunQuery(ctx);
    // The stalled reply is let go only after the query has returned, which shows that the
    // interrupt did not need the stream to end.
    fake.ReleaseStalls();
    ASSERT_FALSE(result.has_value());
    // The inner quotes are there because ToolResults gives the content as JSON text.
    EXPECT_EQ(ToolResults()["toolu_1"], "\"Interrupted by user\"");
    if (submit) {
      EXPECT_TRUE(UserTexts().empty());
    } else {
      EXPECT_EQ(UserTexts(), (std::vector<std::string>{std::string(kInterruptedText)}));
    }
  }
}

// Here the answer has streamed in full and the loop is waiting for its tool, so the note is the
// "for tool use" variant rather than the one used during streaming.
TEST_F(InterruptTest, DuringTheToolWaitSaysForToolUse) {
  // The post-turn summary still pending at the interrupt is never shown.
  Build(Config{.PostTurnSummaryRunner = [](const platform::Context& ctx,
                                           const PostTurnSummaryRequest&) {
    // Keeps the summary pending until the interrupt cancels it. Its result "late" then exists but
    // must not be emitted.
    ctx.Wait();
    return platform::Result<PostTurnSummaryResult>(PostTurnSummaryResult{.Title = "late"});
  }});
  AddWaiter();
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_1", "toolu_1")));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // The hook runs once the answer has streamed, while the tool still waits.
  options.PostSamplingHook = [cancel = cancel](const platform::Context&,
                                               const PostSamplingHookRequest&) {
    cancel(platform::Error("user-cancel"));
    return platform::Result<void>();
  };
  Prompt();
  auto result = RunQuery(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(UserTexts(), (std::vector<std::string>{std::string(kInterruptedForToolUseText)}));
  // The waiter is not held here, so either its own result or the loop's may close the use. Only
  // the presence of a result is checked, not its wording.
  EXPECT_EQ(ToolResults().count("toolu_1"), 1u);
  EXPECT_TRUE(Emitted(protocol::kMessageSystem, protocol::kSystemPostTurnSummary).empty());
}

// The first run measures what an answer costs, and that figure becomes the budget of the second.
// Reaching the budget exactly is enough to stop, and the test needs no prices of its own.
TEST_F(InterruptTest, CostEqualToTheBudgetStopsBeforeTheAnswersTools) {
  fake.Enqueue(testing::StreamReply(TextTurn("msg_1", {"priced"})));
  Prompt();
  auto priced = RunQuery();
  ASSERT_TRUE(priced.has_value()) << priced.error().message();
  ASSERT_GT(priced->TotalCostUSD, 0);

  // The same usage again, with a tool use that started while streaming.
  AddWaiter();
  SetModel(kRunModel, "", priced->TotalCostUSD);
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_2", "toolu_1")));
  emitted.clear();
  Prompt();
  auto stopped = RunQuery();
  // Running out of budget is a normal, stopped result and not an error value. The reason is in the
  // subtype of the result message.
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_TRUE(stopped->Stopped);
  EXPECT_EQ(stopped->NumTurns, 1);
  auto results = Emitted(protocol::kMessageResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Subtype, "error_max_budget_usd");
  // The tool never ran: the result closes its use with a synthetic one.
  const auto closed = ToolResults();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed.at("toolu_1").find(kToolExecutionDidNotComplete), std::string::npos);
  // One request per run: the stop comes before a tool result could be sent back.
  EXPECT_EQ(fake.RequestCount(), 2u);
}

// With tools disabled, a tool use fails the query and the assistant message is not shown. A cut
// answer fails too, where it would otherwise be retried or continued.
TEST_F(RunTest, DisabledToolsRefuseToolUseAndCutAnswers) {
  AddEcho();
  options.DisableTools = true;
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_1", "toolu_1")));
  Prompt();
  auto refused = RunQuery();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "query: tool use is disabled for this turn");
  EXPECT_TRUE(Emitted(protocol::kMessageAssistant).empty());
  EXPECT_EQ(fake.RequestCount(), 1u);

  fake.Enqueue(testing::StreamReply(TextTurn("msg_2", {"long"}, "max_tokens")));
  Prompt();
  auto cut = RunQuery();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "query: message-only output exceeded token limit");
  EXPECT_TRUE(Emitted(protocol::kMessageResult).empty());
}

// A pause_turn answer makes the loop ask again without any tool round, and this counts as a new
// turn. The result text comes from the second answer alone.
TEST_F(RunTest, PauseTurnRepeatsTheRequestWithTheNextTurnNumber) {
  fake.Enqueue(testing::StreamReply(TextTurn("msg_1", {"thinking"}, "pause_turn")));
  fake.Enqueue(testing::StreamReply(TextTurn("msg_2", {"done"})));
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(fake.RequestCount(), 2u);
  EXPECT_EQ(result->NumTurns, 2);
  EXPECT_EQ(result->Result, "done");
}

// The hook reports its failure when no further pass is left to notice it, so the query still
// succeeds. PostSamplingHookFailingWhileTheQueryRunsEndsItAtTheNextPass covers the opposite
// timing.
TEST_F(RunTest, PostSamplingHookFailingAfterTheLastPassIsIgnored) {
  std::promise<void> ran;
  options.PostSamplingHook = [&](const platform::Context& ctx, const PostSamplingHookRequest& request) {
    EXPECT_EQ(request.SessionID, kRunSession);
    EXPECT_EQ(request.Model, kRunModel);
    EXPECT_EQ(request.AssistantMessages.size(), 1u);
    EXPECT_FALSE(ctx.Cancelable());
    ran.set_value();
    return platform::Result<void>(std::unexpected(platform::Error("hook: refused")));
  };
  fake.Enqueue(testing::StreamReply(TextTurn("msg_1", {"fine"})));
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Result, "fine");
  // RunQuery may return before the hook has run. Waiting makes sure its checks took place and
  // keeps the promise alive while the hook still refers to it.
  ran.get_future().wait();
}

// Extra blocks are added to the request only. The order is prefix blocks, then the user context,
// then the prompt itself.
TEST_F(RunTest, UserContextAndPrefixBlocksRideOnTheFirstUserMessage) {
  options.UserContext = {{"currentDate", "Today's date is 2026-12-15."}};
  // The second block is only spaces and gets dropped, so the total is three texts: one prefix, one
  // context, one prompt.
  options.UserPrefixBlocks = {"<system-reminder>\nrules\n</system-reminder>", "  "};
  fake.Enqueue(testing::StreamReply(TextTurn("msg_1", {"ok"})));
  Prompt();
  ASSERT_TRUE(RunQuery().has_value());
  auto first = jsonvalue::SliceValue(Body(0).Get("messages"))[0];
  std::vector<std::string> texts;
  for (const auto& block : jsonvalue::SliceValue(first.Get("content"))) {
    texts.push_back(Text(block.Get("text")));
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "<system-reminder>\nrules\n</system-reminder>");
  EXPECT_NE(texts[1].find("# currentDate\nToday's date is 2026-12-15."), std::string::npos);
  EXPECT_EQ(texts[2], "hello");
  // The conversation never holds the projected blocks.
  const auto* user = Mutable().front().User();
  ASSERT_NE(user, nullptr);
  // A count of one proves that the extra blocks were not written back into the stored message,
  // where they would pile up or go stale over later requests.
  EXPECT_EQ(user->Message.Content.size(), 1u);
}

// The counterpart of the empty-stream case above: with the plain request switched off, the same
// reply ends the query after one call, with no retry.
TEST_F(RunTest, StreamWithoutEventsFailsWithoutTheFallback) {
  // The no-events error is not retryable: the error result.
  testing::ScopedEnv off("QUARN_DISABLE_NONSTREAMING_FALLBACK", "1");
  fake.Enqueue(testing::RawStream(""));
  Prompt();
  auto failed = RunQuery();
  ASSERT_FALSE(failed.has_value());
  // The error is matched by type rather than by its wording, so a changed message does not break
  // the test.
  EXPECT_NE(failed.error().As<provider::StreamNoEventsError>(), nullptr)
      << failed.error().message();
  EXPECT_EQ(fake.RequestCount(), 1u);
  EXPECT_TRUE(Emitted(protocol::kMessageSystem, protocol::kSystemAPIRetry).empty());
  auto errors = Emitted(protocol::kMessageAssistant);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(jsonvalue::BoolValue(errors[0].Raw.Get("is_api_error_message")));
}

// Runs the same script under several limits. Zero and -1 both mean no limit: three tool answers
// and a text answer give four calls and four turns. A limit of 2 ends after the third tool round,
// at turn 3.
TEST_F(RunTest, TurnLimitCountsToolRoundsAndAllowsOneCallMore) {
  AddEcho();
  struct Case {
    int64_t maxTurns;
    size_t wantCalls;
    int64_t wantTurns;
    bool limited;
    // Turn numbers for which attachments are collected. The round that crosses the limit is not
    // among them, so a limit of 2 gives {0, 1} and not {0, 1, 2}.
    std::vector<int64_t> wantPrefetch;
  };
  // Three answers with tools, then a text answer.
  for (const Case& c : {Case{0, 4, 4, false, {0, 1, 2}}, Case{-1, 4, 4, false, {0, 1, 2}},
                        Case{2, 3, 3, true, {0, 1}}}) {
    SCOPED_TRACE(c.maxTurns);
    emitted.clear();
    // The fake counts requests over the whole test, so each case is measured as a difference from
    // here.
    const size_t before = fake.RequestCount();
    for (int i = 1; i <= 3; ++i) {
      // The cases share one conversation, so ids carry the limit to stay distinct. Adding 10 keeps
      // the minus sign out of tool ids: limits 0, -1 and 2 give 10, 9 and 12.
      fake.Enqueue(testing::StreamReply(
          ToolTurn("msg_" + std::to_string(c.maxTurns) + "_" + std::to_string(i),
                   "toolu_" + std::to_string(c.maxTurns + 10) + "_" + std::to_string(i))));
    }
    // The limited case never asks a fourth time, so a text answer queued for it would be left
    // over.
    if (!c.limited) fake.Enqueue(testing::StreamReply(TextTurn("msg_end", {"done"})));
    std::vector<int64_t> prefetch;
    options.CollectPrefetchedAttachments = [&](int64_t turn) {
      prefetch.push_back(turn);
      return std::vector<protocol::ReceivedMessage>{};
    };
    options.MaxTurns = c.maxTurns;
    Prompt();
    auto result = RunQuery();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(fake.RequestCount() - before, c.wantCalls);
    EXPECT_EQ(result->NumTurns, c.wantTurns);
    EXPECT_EQ(result->Stopped, c.limited);
    EXPECT_EQ(prefetch, c.wantPrefetch);
    // Nothing in the loop body clears the recorded messages, unlike the emitted ones. The limited
    // case is last in the table; placed earlier, its notice could show up in the cases after it.
    auto attachments = Recorded(protocol::kMessageAttachment);
    std::vector<int64_t> limits;
    for (const auto& a : attachments) {
      const auto& body = a.Raw.Get("attachment");
      if (Text(body.Get("type")) != "max_turns_reached") continue;
      limits.push_back(jsonvalue::IntValue(body.Get("max_turns")));
      limits.push_back(jsonvalue::IntValue(body.Get("turn_count")));
    }
    // The pair is the limit followed by the turn that broke it, here 2 and 3.
    EXPECT_EQ(limits, (c.limited ? std::vector<int64_t>{2, 3} : std::vector<int64_t>{}));
  }
}

// A pause normally asks again, but the turn limit wins. The tool round is turn 1 and may continue;
// the paused answer is turn 2, past the limit of 1, so no third request is sent.
TEST_F(RunTest, PauseTurnPastTheLimitEndsWithTheTurnLimit) {
  AddEcho();
  options.MaxTurns = 1;
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_1", "toolu_1")));
  fake.Enqueue(testing::StreamReply(TextTurn("msg_2", {"paused"}, "pause_turn")));
  Prompt();
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(fake.RequestCount(), 2u);
  EXPECT_TRUE(result->Stopped);
  EXPECT_EQ(result->NumTurns, 2);
  EXPECT_EQ(Text(result->StopReason), "pause_turn");
  auto attachments = Recorded(protocol::kMessageAttachment);
  // Calling back() on an empty list would be undefined, so this has to stop the test first.
  ASSERT_FALSE(attachments.empty());
  EXPECT_EQ(jsonvalue::IntValue(attachments.back().Raw.Get("attachment").Get("turn_count")), 2);
}

// A hook error that arrives while the query still has a pass to go ends it with that error. The
// refresh callback waits for background work, so the error is in place before the next request;
// without the wait the outcome would depend on timing.
TEST_F(RunTest, PostSamplingHookFailingWhileTheQueryRunsEndsItAtTheNextPass) {
  AddEcho();
  options.PostSamplingHook = [](const platform::Context&, const PostSamplingHookRequest&) {
    return platform::Result<void>(std::unexpected(platform::Error("hook: refused")));
  };
  // The tool round ends only once the hook has reported.
  options.RefreshTools = [this] { LoopTestPeer::BackgroundTasks(*loop).Wait(); };
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_1", "toolu_1")));
  // Queued but not expected to be used: the request count of one shows that the second call was
  // never made.
  fake.Enqueue(testing::StreamReply(TextTurn("msg_2", {"never asked"})));
  Prompt();
  auto result = RunQuery();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "hook: refused");
  EXPECT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(ToolResults().count("toolu_1"), 1u);
}

// The labels of the conversation and summary messages, in emission order.
std::vector<std::string> SummaryOrder(const std::vector<protocol::ReceivedMessage>& emitted) {
  std::vector<std::string> out;
  for (const auto& m : emitted) {
    if (m.Type == protocol::kMessageAssistant) out.push_back("assistant:" + m.UUID);
    if (m.Type == protocol::kMessageUser) out.push_back("user");
    // System messages of other kinds, such as retry notices, carry no post-turn summary and leave
    // no label.
    if (const auto* s = m.System(); s && s->PostTurnSummary()) {
      out.push_back("post_turn:" + s->PostTurnSummary()->SummarizesUUID);
    }
    if (const auto* t = m.ToolUseSummary()) {
      // The ids are joined without a separator, which stays readable because the test using this
      // has one tool use per round.
      std::string ids;
      for (const auto& id : t->PrecedingToolUseIDs) ids += id;
      out.push_back("tool_use:" + ids + ":" + t->Summary);
    }
  }
  return out;
}

// Fixes where the two kinds of summary appear. A turn's own summary follows its answer and tool
// results, while the summary of a tool round comes only after the next answer. The expected order
// below therefore has tool_use:toolu_1 behind msg_2-1.
TEST_F(RunTest, SummariesFollowTheResultsAndTheNextAnswer) {
  // Guards the two request lists, because the runners may be called from a thread other than the
  // test's.
  std::mutex mu;
  std::vector<ToolUseSummaryRequest> toolRequests;
  std::vector<PostTurnSummaryRequest> turnRequests;
  Build(Config{.PostTurnSummaryRunner = [&](const platform::Context&,
                                            const PostTurnSummaryRequest& request) {
    std::lock_guard lock(mu);
    turnRequests.push_back(request);
    return platform::Result<PostTurnSummaryResult>(
        PostTurnSummaryResult{.StatusCategory = "Failed", .Title = "turn"});
  }});
  options.ToolUseSummaryRunner = [&](const platform::Context&,
                                     const ToolUseSummaryRequest& request) {
    std::lock_guard lock(mu);
    toolRequests.push_back(request);
    // The spaces are there on purpose: the expected label is "echoed", so the loop trims the text
    // before emitting it.
    return platform::Result<ToolUseSummaryResult>(ToolUseSummaryResult{" echoed "});
  };
  AddEcho();
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_1", "toolu_1", "ping")));
  fake.Enqueue(testing::StreamReply(TextTurn("msg_2", {"done"})));
  Prompt("bonjour");
  auto result = RunQuery();
  ASSERT_TRUE(result.has_value()) << result.error().message();

  EXPECT_EQ(SummaryOrder(emitted),
            (std::vector<std::string>{"assistant:msg_1-1", "user", "post_turn:msg_1-1",
                                      "assistant:msg_2-1", "tool_use:toolu_1:echoed",
                                      "post_turn:msg_2-1"}));
  auto summaries = Emitted(protocol::kMessageSystem, protocol::kSystemPostTurnSummary);
  ASSERT_EQ(summaries.size(), 2u);
  // The runner answered "Failed", yet the message says "completed", so the category is not passed
  // through as the runner wrote it.
  EXPECT_EQ(Text(summaries[0].Raw.Get("status_category")), "completed");

  std::lock_guard lock(mu);
  ASSERT_EQ(toolRequests.size(), 1u);
  const auto& request = toolRequests[0];
  EXPECT_EQ(request.SessionID, kRunSession);
  // The language context is the user's prompt, "bonjour", and not something taken from the tool's
  // input or output.
  EXPECT_EQ(request.LanguageContext, "bonjour");
  ASSERT_EQ(request.Tools.size(), 1u);
  EXPECT_EQ(request.Tools[0].Name, "Echo");
  EXPECT_EQ(Text(request.Tools[0].Input.Get("text")), "ping");
  EXPECT_NE(jsonvalue::Stringify(request.Tools[0].Output).find("echo:ping"), std::string::npos);
  ASSERT_EQ(turnRequests.size(), 2u);
  EXPECT_EQ(turnRequests[1].AssistantText, "done");
  EXPECT_EQ(turnRequests[1].Model, kRunModel);
  EXPECT_EQ(turnRequests[1].SummarizesUUID, "msg_2-1");
}

// Neither kind of summary may disturb a query. The post-turn runner fails and leaves no message;
// the tool summary is still pending when the 400 ends the query, and must be cancelled rather than
// awaited.
TEST_F(RunTest, FailingPostTurnSummaryIsSilentAndThePendingToolUseSummaryIsCancelled) {
  Build(Config{.PostTurnSummaryRunner = [](const platform::Context&, const PostTurnSummaryRequest&) {
    return platform::Result<PostTurnSummaryResult>(std::unexpected(platform::Error("summary: no")));
  }});
  // Shared between test and runner, so the promise stays valid even if the runner finishes after
  // the test has stopped early.
  auto cancelled = std::make_shared<std::promise<void>>();
  options.ToolUseSummaryRunner = [cancelled](const platform::Context& ctx,
                                             const ToolUseSummaryRequest&) {
    ctx.Wait();
    cancelled->set_value();
    return platform::Result<ToolUseSummaryResult>(ToolUseSummaryResult{"too late"});
  };
  AddEcho();
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_1", "toolu_1")));
  fake.Enqueue(testing::ErrorReply(400, "invalid_request_error", "bad request"));
  Prompt();
  auto result = RunQuery();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fake.RequestCount(), 2u);
  // The runner gets past its wait only when its context is cancelled, so a ready future proves the
  // cancellation. The time limit turns a missing cancel into a failure instead of a hang.
  ASSERT_EQ(cancelled->get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  EXPECT_TRUE(Emitted(protocol::kMessageSystem, protocol::kSystemPostTurnSummary).empty());
  EXPECT_TRUE(Emitted(protocol::kMessageToolUseSummary).empty());
  EXPECT_EQ(ToolResults().count("toolu_1"), 1u);
}

TEST_F(InterruptTest, ProviderFailureClosesTheOpenUseWithTheErrorText) {
  // The tool still runs when the stream drops; discarding cancels it.
  AddWaiter();
  SseTurn turn;
  turn.Start("msg_1", kRunModel).ToolUse("toolu_1", "Echo", {"{}"}).Text({"more"});
  // As in the Echo variant, five events complete the tool use and open the text block, so the tool
  // is already waiting when the stream drops.
  fake.Enqueue(testing::DropAfter(turn, 5));
  Prompt();
  auto result = RunQuery();
  ASSERT_FALSE(result.has_value());
  std::vector<std::string> texts;
  for (const auto& m : Emitted(protocol::kMessageUser)) {
    for (const auto& block : m.User()->Message.Content) {
      auto r = protocol::AsToolResultBlock(block);
      if (!r || r->ToolUseID != "toolu_1") continue;
      EXPECT_TRUE(jsonvalue::BoolValue(r->RawPayload().Get("is_error")));
      texts.push_back(jsonvalue::StringValue(r->RawPayload().Get("content")));
    }
  }
  // Comparing the whole list checks two things at once: the use was answered exactly once, and
  // with the text of the provider error rather than the waiter's own result.
  EXPECT_EQ(texts, (std::vector<std::string>{result.error().message()}));
  EXPECT_TRUE(Emitted(protocol::kMessageSystem, protocol::kSystemAPIRetry).empty());
}

// Interrupts a round in which one tool has finished and the other still waits. Only the waiting
// use may be closed by the loop; the finished one keeps its real result.
TEST_F(InterruptTest, OneOfTwoUsesAnsweredGetsNoSecondResult) {
  AddEcho();
  AddWaiter("Wait", true);
  SseTurn turn;
  turn.Start("msg_1", kRunModel)
      .ToolUse("toolu_wait", "Wait", {"{}"})
      .ToolUse("toolu_echo", "Echo", {R"({"text":"x"})"})
      .Stop("tool_use");
  fake.Enqueue(testing::StreamReply(turn));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  emitter = [&, cancel = cancel](const protocol::ReceivedMessage& m) -> platform::Result<void> {
    emitted.push_back(m);
    NoteClosed(m);
    // ToolResults must already see the echo result, so the message is stored before this test. The
    // condition stays true afterwards, so cancel is called again for later messages.
    if (ToolResults().count("toolu_echo")) cancel(platform::Error("user-cancel"));
    return {};
  };
  Prompt();
  auto result = RunQuery(ctx);
  ASSERT_FALSE(result.has_value());
  // Counts results by hand, since a lookup by tool id cannot show that the same use was answered
  // twice.
  std::map<std::string, int> counts;
  for (const auto& m : Emitted(protocol::kMessageUser)) {
    for (const auto& block : m.User()->Message.Content) {
      if (auto r = protocol::AsToolResultBlock(block)) counts[r->ToolUseID]++;
    }
  }
  EXPECT_EQ(counts, (std::map<std::string, int>{{"toolu_echo", 1}, {"toolu_wait", 1}}));
  EXPECT_EQ(ToolResults()["toolu_wait"], "\"Interrupted by user\"");
  EXPECT_NE(ToolResults()["toolu_echo"].find("echo:x"), std::string::npos);
}

// The interrupt falls in the round that also exceeds the turn limit. Both must be reported, the
// interruption note first and the limit result last, while the query itself still returns an
// error.
TEST_F(InterruptTest, ToolRoundPastTheLimitAddsTheTurnLimitAfterTheInterruption) {
  AddEcho();
  AddWaiter("Wait");
  SseTurn waiting;
  waiting.Start("msg_2", kRunModel).ToolUse("toolu_2", "Wait", {"{}"}).Stop("tool_use");
  fake.Enqueue(testing::StreamReply(ToolTurn("msg_1", "toolu_1")));
  fake.Enqueue(testing::StreamReply(waiting));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  auto calls = std::make_shared<std::atomic<int>>(0);
  options.PostSamplingHook = [calls, cancel = cancel](const platform::Context&,
                                                      const PostSamplingHookRequest&) {
    // The hook runs once per answer. Acting on the second call places the cancel after msg_2 has
    // streamed, while its "Wait" tool is blocking.
    if (++*calls == 2) cancel(platform::Error("user-cancel"));
    return platform::Result<void>();
  };
  options.MaxTurns = 1;
  Prompt();
  auto result = RunQuery(ctx);
  ASSERT_FALSE(result.has_value());
  std::vector<std::string> tail;
  for (const auto& m : emitted) {
    if (m.Type == protocol::kMessageResult) {
      // The turn count is added to the label, so "error_max_turns:2" shows that the second turn
      // went past the limit of 1.
      tail.push_back(m.Subtype + ":" + std::to_string(jsonvalue::IntValue(m.Raw.Get("num_turns"))));
    }
    if (m.Type != protocol::kMessageUser) continue;
    for (const auto& block : m.User()->Message.Content) {
      if (auto t = protocol::AsTextBlock(block)) tail.push_back(t->Text);
    }
  }
  // The next line reads the last entry but one, so at least two are needed. Only the end of the
  // list is compared, which leaves room for earlier user text.
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], kInterruptedForToolUseText);
  EXPECT_EQ(tail.back(), "error_max_turns:2");
  EXPECT_EQ(ToolResults().count("toolu_2"), 1u);
}

}  // namespace
}  // namespace quarn::loop
