// The compaction engine over the fake conversation and the real Diredizar
// client against the fake server: summary requests, boundaries, the tracking
// record and manual compaction.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/query/loop/compaction.h"
#include "agent/query/loop/run_fixture.h"
#include "memory/summary/text.h"

namespace quarn::loop {
namespace {

using quarn::testing::SseTurn;
using quarn::testing::StreamReply;

// Both values are pasted into the JSON as they are, so they must not hold quotes, backslashes or
// line breaks. The session is fixed to s1.
protocol::ReceivedMessage user(const std::string& uuid, const std::string& text) {
  return Msg(R"({"type":"user","uuid":")" + uuid + R"(","session_id":"s1","message":{"role":"user","content":")" + text +
             R"("}})");
}

// |uuid| names the transcript entry and |id| the provider's answer inside it. Unlike in user(),
// the content is a block list, so both content shapes go through the code under test.
protocol::ReceivedMessage assistant(const std::string& uuid, const std::string& id, const std::string& text) {
  return Msg(R"({"type":"assistant","uuid":")" + uuid + R"(","session_id":"s1","message":{"id":")" + id +
             R"(","role":"assistant","content":[{"type":"text","text":")" + text + R"("}]}})");
}

// |rounds| API rounds: a user message, then per round an answer and a user
// message.
std::vector<protocol::ReceivedMessage> rounds(int n) {
  // The first user message is a round of its own, so the list has 2n - 1 entries: rounds(1) is
  // just u0, rounds(3) is u0, a1, u1, a2, u2.
  std::vector<protocol::ReceivedMessage> out{user("u0", "start")};
  for (int i = 1; i < n; ++i) {
    // Every answer gets its own message id and so opens a new round; the user message after it
    // belongs to the same round.
    out.push_back(assistant("a" + std::to_string(i), "msg_" + std::to_string(i), "answer"));
    out.push_back(user("u" + std::to_string(i), "more"));
  }
  return out;
}

TEST(CompactSummary, MaxTokensPromptAndMedia) {
  // 20000 is the ceiling. Zero and negative values count as not set and also give 20000, while a
  // smaller positive value passes unchanged, up to 19999.
  EXPECT_EQ(compactSummaryMaxTokens(0), 20000);
  EXPECT_EQ(compactSummaryMaxTokens(32000), 20000);
  EXPECT_EQ(compactSummaryMaxTokens(8000), 8000);
  EXPECT_EQ(compactSummaryMaxTokens(19999), 19999);
  EXPECT_EQ(compactSummaryMaxTokens(-1), 20000);

  // Blank instructions count as none, so the section is left out. Real ones are inserted
  // untrimmed, which is why the expected text keeps the spaces around "focus on tests".
  const std::string plain = compactSummaryPrompt("  ");
  const std::string custom = compactSummaryPrompt(" focus on tests ");
  EXPECT_EQ(plain.find("Additional Instructions"), std::string::npos);
  EXPECT_NE(custom.find("\n\nAdditional Instructions:\n focus on tests \n\nREMINDER:"), std::string::npos);
  // Both variants end alike: custom instructions go before the closing reminder and never after
  // it.
  EXPECT_TRUE(plain.ends_with("you will fail the task."));
  EXPECT_TRUE(custom.ends_with("you will fail the task."));
  for (const char* part : {"<analysis>", "<summary>", "Primary Request and Intent", "Optional Next Step",
                           "<example>", "Compact Instructions"}) {
    EXPECT_NE(plain.find(part), std::string::npos) << part;
  }

  // The role is written "User" to show that its case doesn't matter. The content covers a
  // top-level image, plain text, a document nested in a tool result, and a bare number that is no
  // block.
  const auto stripped = stripMediaFromCompactSummaryMessages({
      provider::Message{.Role = "User",
                        .Content = quarn::testing::Parse(
                            R"([{"type":"image"},{"type":"text","text":"t"},{"type":"tool_result","content":[{"type":"document"}]},5])")},
      provider::Message{.Role = "assistant", .Content = quarn::testing::Parse(R"([{"type":"image"}])")},
  });
  // Media become text placeholders at both depths, and the number 5 is dropped. The expected text
  // has its keys in alphabetical order, not in input order.
  EXPECT_EQ(jsonvalue::Stringify(stripped[0].Content),
            R"([{"text":"[image]","type":"text"},{"text":"t","type":"text"},{"content":[{"text":"[document]","type":"text"}],"type":"tool_result"}])");
  // Only user messages are rewritten; the image in the assistant message stays.
  EXPECT_EQ(jsonvalue::Stringify(stripped[1].Content), R"([{"type":"image"}])");

  // Two ways to recognise reinjected context: by its attachment type, or by the opening words of
  // its reminder text when no type is given. Both samples are meta messages; an ordinary user
  // message survives.
  const auto kept = stripReinjectedCompactSummaryMessages({
      Msg(R"({"type":"user","is_meta":true,"source_attachment_type":"skill_listing","message":{"role":"user","content":"x"}})"),
      Msg(R"({"type":"user","is_meta":true,"message":{"role":"user","content":"<system-reminder>\nSkills relevant to your task: a\n</system-reminder>"}})"),
      user("u", "keep"),
  });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].UUID, "u");
}

TEST(CompactSummary, TruncationDropsTheOldestRounds) {
  // 12 rounds lose 2, 3 lose 1; the kept list begins with an answer and gets
  // the retry marker in front.
  const auto twelve = truncateCompactSummaryMessages(rounds(12), std::nullopt);
  // Stops the test before front() and the index below would read an empty list.
  ASSERT_FALSE(twelve.empty());
  EXPECT_TRUE(isCompactPromptTooLongRetryMarkerMessage(twelve.front()));
  EXPECT_EQ(twelve[1].UUID, "a2");
  // rounds(12) has 23 messages. The two dropped rounds are u0 alone and a1 with u1, three messages
  // in all, so 20 remain, plus the marker: 21.
  EXPECT_EQ(twelve.size(), 1u + rounds(12).size() - 3);
  const auto three = truncateCompactSummaryMessages(rounds(3), std::nullopt);
  // Only u0 is dropped here, so the marker is followed by a1, u1, a2 and u2.
  EXPECT_EQ(three[1].UUID, "a1");
  EXPECT_EQ(three.size(), 1u + 4u);
  // A marker at the front is set aside and not kept; a new one is added.
  const auto again = truncateCompactSummaryMessages(three, std::nullopt);
  // The input is the marker and two rounds. Without the marker, dropping one round leaves a2 and
  // u2, and the new marker makes three. Were the old marker counted as a round, a1 would still be
  // here.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_TRUE(isCompactPromptTooLongRetryMarkerMessage(again[0]));
  EXPECT_EQ(again[1].UUID, "a2");
  // A known gap drops rounds until their estimate reaches it: a huge one
  // keeps only the newest round.
  const auto gap = truncateCompactSummaryMessages(rounds(6), int64_t{1000000});
  // The marker, a5 and u5: even a gap that no amount of dropping can cover leaves one round to
  // summarize.
  EXPECT_EQ(gap.size(), 3u);
  // One round cannot be shortened.
  const auto single = rounds(1);
  // This check is what ends the retries: with no progress, the same request would only overflow
  // again.
  EXPECT_FALSE(compactSummaryRetryMadeProgress(single, truncateCompactSummaryMessages(single, std::nullopt)));
}

TEST(CompactBoundary, MetadataAndParent) {
  // The padded arguments show that the model, the summary and the parent's uuid are trimmed. The
  // empty trigger falls back to "auto", and the empty reason is left out of the metadata.
  const auto boundary = compactBoundaryMessage(" s1 ", " m ", " S ", {user("u1", "a"), user(" u2 ", "b")}, "", "");
  ASSERT_TRUE(isCompactBoundaryMessage(boundary));
  EXPECT_TRUE(boundary.UUID.starts_with("auto-compact-boundary-"));
  // The uuid is the prefix followed by 16 generated characters, so its length can be checked but
  // not its value.
  EXPECT_EQ(boundary.UUID.size(), std::string("auto-compact-boundary-").size() + 16);
  const jsonvalue::Object metadata = boundary.Raw.Get("compact_metadata").AsObject();
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("trigger")), "auto");
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("model")), "m");
  EXPECT_EQ(jsonvalue::IntValue(metadata.Get("messagesSummarized")), 2);
  EXPECT_GT(jsonvalue::IntValue(metadata.Get("preTokens")), 0);
  EXPECT_FALSE(metadata.Has("reason"));
  // The logical parent is the last message summarized, which ties the boundary to the conversation
  // before it.
  EXPECT_EQ(jsonvalue::StringValue(boundary.Raw.Get("logicalParentUuid")), "u2");
  EXPECT_EQ(jsonvalue::StringValue(boundary.Raw.Get("summary")), "S");
  EXPECT_EQ(jsonvalue::StringValue(boundary.Raw.Get("content")), "Conversation compacted");

  // With nothing to summarize the counts are written as zero, but the parent link is absent, not
  // empty.
  const auto empty = compactBoundaryMessage("s1", "m", "", {}, "manual", "manual_compact");
  const jsonvalue::Object emptyMetadata = empty.Raw.Get("compact_metadata").AsObject();
  EXPECT_EQ(jsonvalue::IntValue(emptyMetadata.Get("preTokens")), 0);
  EXPECT_EQ(jsonvalue::IntValue(emptyMetadata.Get("messagesSummarized")), 0);
  EXPECT_EQ(jsonvalue::StringValue(emptyMetadata.Get("trigger")), "manual");
  EXPECT_EQ(jsonvalue::StringValue(emptyMetadata.Get("reason")), "manual_compact");
  EXPECT_FALSE(empty.Raw.Has("logicalParentUuid"));

  // Parts are trimmed, blank ones are dropped, and the rest are joined by an empty line in the
  // order given.
  EXPECT_EQ(mergeCompactInstructions({"  mine  ", " "}), "mine");
  EXPECT_EQ(mergeCompactInstructions({"a", "b"}), "a\n\nb");
  // It has to be the same boundary: some other boundary in the history doesn't count as recorded.
  EXPECT_TRUE(compactBoundaryAlreadyRecorded({boundary}, boundary));
  EXPECT_FALSE(compactBoundaryAlreadyRecorded({empty}, boundary));
}

// Adds to the run fixture a request of chosen size, a queued summary answer and a short view of
// the emitted system messages.
struct CompactionTest : RunFixture {
  // The texts are one letter each, so |inputTokens|, reported as the answer's usage, decides
  // whether the request looks full. |maxTokens| of 0 stands for no limit set.
  provider::Request Request(int64_t inputTokens, int64_t maxTokens = 0) {
    provider::Request r;
    r.Model = kRunModel;
    r.MaxTokens = maxTokens;
    r.Messages = {provider::Message{.Role = "user", .Content = quarn::testing::Parse(R"([{"type":"text","text":"q"}])")},
                  provider::Message{.Role = "assistant",
                                    .Content = quarn::testing::Parse(R"([{"type":"text","text":"a"}])"),
                                    .Usage = jsonvalue::Object{{"input_tokens", inputTokens}}}};
    return r;
  }
  // Queues a single reply. The fake server hands replies out in order, so this has to come before
  // the call that sends the summary request.
  void Summary(const std::string& text) { fake.Enqueue(StreamReply(SseTurn::TextTurn({text}))); }
  // Reduces the emitted system messages to one word each, so that a single comparison checks both
  // their presence and their order. Other message types and subtypes are passed over.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const auto& m : emitted) {
      if (m.Type != "system") continue;
      // The closing status carries no value. Writing "null" for it keeps it apart from an empty
      // string.
      if (m.Subtype == "status") out.push_back(m.Raw.Get("status").IsAbsent() ? "null" : jsonvalue::StringValue(m.Raw.Get("status")));
      if (m.Subtype == "compact_boundary") out.push_back("boundary");
      if (m.Subtype == "informational") out.push_back("hook");
    }
    return out;
  }
};

TEST_F(CompactionTest, ThreeFailedSummariesStopAutomaticCompactionUntilAManualOne) {
  Record(user("u1", "hello"));
  Record(assistant("a1", "msg_1", "hi"));
  // Three failures for four calls: the fourth has no reply waiting because it must not reach the
  // server.
  for (int i = 0; i < 3; ++i) fake.Enqueue(quarn::testing::ServerErrorReply(500, false));
  for (int i = 0; i < 4; ++i) {
    auto compacted = loop->maybeAutoCompact(platform::Context::Background(), emitter, options, Request(190000));
    // A failed automatic summary is not an error for the caller: the result holds false, so the
    // turn can go on without compaction.
    ASSERT_TRUE(compacted.has_value()) << compacted.error().message();
    EXPECT_FALSE(*compacted);
  }
  // One request for each of the first three calls and none for the fourth, which also shows that a
  // failed summary isn't sent again within a call.
  EXPECT_EQ(fake.RequestCount(), 3u);
  EXPECT_EQ(state().AutoCompactTracking.ConsecutiveFailures, 3);
  // Each failed attempt closes its "compacting" status. The fourth call is turned away before any
  // status goes out, so there are three pairs and not four.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"compacting", "null", "compacting", "null", "compacting", "null"}));

  // Drops the earlier statuses, so the list below holds only those of the manual run.
  emitted.clear();
  Summary("<summary>M</summary>");
  // The failure count holds back only automatic compaction; a manual request goes through in spite
  // of it.
  ASSERT_TRUE(loop->ManualCompact(platform::Context::Background(), " keep tests ", emitter, options).has_value());
  // The boundary is emitted while the status is still "compacting"; the status is cleared last.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"compacting", "boundary", "null"}));
  // Bodies are numbered from 0, so 0 to 2 are the failed attempts and 3 is this request.
  const auto summaryRequest = Body(3);
  EXPECT_EQ(jsonvalue::StringValue(summaryRequest.Get("metadata").Get("source")), "manual_compact");
  const jsonvalue::List messages = summaryRequest.Get("messages").AsList();
  // The prompt is the last message of the request, after the conversation being summarized.
  const std::string prompt = jsonvalue::StringValue(messages.At(messages.size() - 1).Get("content").AsList().At(0).Get("text"));
  // Manual compaction trims the instructions before building the prompt, so the spaces of " keep
  // tests " are gone, though compactSummaryPrompt() alone would keep them.
  EXPECT_NE(prompt.find("Additional Instructions:\nkeep tests\n\nREMINDER"), std::string::npos);
  // A manual success clears the count, and this is what lets the automatic call further down run.
  EXPECT_EQ(state().AutoCompactTracking.ConsecutiveFailures, 0);
  ASSERT_EQ(Recorded("system").size(), 1u);
  const jsonvalue::Object metadata = Recorded("system")[0].Raw.Get("compact_metadata").AsObject();
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("trigger")), "manual");
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("reason")), "manual_compact");
  EXPECT_TRUE(state().Cache.PostCompaction);

  // Automatic compaction is possible again.
  Summary("<summary>A</summary>");
  // The same request size was refused in the fourth call above; only the cleared count makes the
  // difference.
  auto again = loop->maybeAutoCompact(platform::Context::Background(), emitter, options, Request(190000));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_TRUE(state().AutoCompactTracking.Compacted);
  EXPECT_EQ(state().AutoCompactTracking.TurnID.size(), 16u);
  // Below the threshold, or for a query source that never compacts: nothing.
  EXPECT_FALSE(*loop->maybeAutoCompact(platform::Context::Background(), emitter, options, Request(1000)));
  // The size stays at 190000, which compacted a moment ago, so only the query source can be the
  // reason for the refusal. The source is part of the configuration, hence the rebuild.
  Config compactSource;
  compactSource.PromptCacheQuerySource = "compact";
  Build(compactSource);
  EXPECT_FALSE(*loop->maybeAutoCompact(platform::Context::Background(), emitter, options, Request(190000)));
}

TEST_F(CompactionTest, ManualCompactionErrors) {
  auto empty = loop->ManualCompact(platform::Context::Background(), "", emitter, options);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "query: conversation has no context to compact");
  // An empty conversation is turned down before any status is emitted or request sent, so there is
  // no "compacting" left to clear.
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(fake.RequestCount(), 0u);

  // The conversation is still empty here, yet the errors name the provider and the emitter: those
  // two are checked before the messages.
  RunOptions none = options;
  none.Provider = nullptr;
  EXPECT_EQ(loop->ManualCompact(platform::Context::Background(), "", emitter, none).error().message(),
            "query: provider is required for manual compact");
  EXPECT_EQ(loop->ManualCompact(platform::Context::Background(), "", nullptr, options).error().message(),
            "query: message emitter is required for manual compact");

  // A failed manual summary is its error, framed by the statuses.
  Record(user("u1", "hello"));
  fake.Enqueue(quarn::testing::ServerErrorReply(500, false));
  EXPECT_FALSE(loop->ManualCompact(platform::Context::Background(), "", emitter, options).has_value());
  // The status is cleared after a failure too, and no boundary appears, since nothing was
  // compacted.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"compacting", "null"}));
}

TEST_F(CompactionTest, HookMessagesGoBeforeTheBoundaryAndIntoItsMetadata) {
  Record(user("u1", "hello"));
  std::vector<PreCompactHookRequest> calls;
  // The hook records its requests in |calls| by reference, so |calls| has to outlive every
  // compaction that uses these options.
  options.PreCompactHook = [&calls](const platform::Context&, const PreCompactHookRequest& request) {
    calls.push_back(request);
    PreCompactHookResult result;
    result.CustomInstructions = " from hook ";
    result.Messages.push_back(Msg(R"({"type":"system","subtype":"informational","content":"hooked","uuid":"h1"})"));
    return platform::Result<PreCompactHookResult>(result);
  };
  Summary("<summary>H</summary>");
  ASSERT_TRUE(loop->ManualCompact(platform::Context::Background(), "mine", emitter, options).has_value());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Trigger, "manual");
  // The hook gets the user's own instructions, before its additions are merged in.
  EXPECT_EQ(jsonvalue::StringValue(calls[0].CustomInstructions), "mine");
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"compacting", "hook", "boundary", "null"}));
  const jsonvalue::List messages = Body(0).Get("messages").AsList();
  const std::string prompt = jsonvalue::StringValue(messages.At(messages.size() - 1).Get("content").AsList().At(0).Get("text"));
  // The user's instructions come first, then the hook's, trimmed and set apart by an empty line.
  EXPECT_NE(prompt.find("Additional Instructions:\nmine\n\nfrom hook\n\nREMINDER"), std::string::npos);
  const auto boundary = Recorded("system");
  ASSERT_FALSE(boundary.empty());
  // The last system entry is taken because the hook's message is of type system as well and goes
  // ahead of the boundary.
  EXPECT_EQ(jsonvalue::StringValue(boundary.back().Raw.Get("compact_metadata").Get("hookResults").AsList().At(0).Get("uuid")), "h1");
  // Recording again is a no-op: the boundary is already there.
  ASSERT_TRUE(loop->recordCompactBoundaryMessage(boundary.back()).has_value());
  EXPECT_EQ(Recorded("system").size(), boundary.size());
}

TEST_F(CompactionTest, SummaryRequestRetriesAndErrors) {
  // A single round cannot be shortened: one try, the overflow error.
  Record(user("u1", "hello"));
  // Only one reply is queued, because a second try is not expected.
  fake.Enqueue(quarn::testing::PromptTooLongReply());
  auto single = loop->generateCompactSummaryWithPromptTooLongRetry(platform::Context::Background(), Mutable(),
                                                                   kCompactSourceAuto, options, Request(10), "");
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(fake.RequestCount(), 1u);

  // Twelve rounds: the retry drops the oldest ones and starts with the
  // marker; the answer is formatted.
  fake.Enqueue(quarn::testing::PromptTooLongReply());
  Summary("<analysis>x</analysis><summary>Done</summary>");
  auto retried = loop->generateCompactSummaryWithPromptTooLongRetry(platform::Context::Background(), rounds(12),
                                                                    kCompactSourceAuto, options, Request(10), "");
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  // The analysis is removed and the summary tags give way to a plain heading.
  EXPECT_EQ(retried->Text, "Summary:\nDone");
  // |Summarized| is the shortened list that was really sent, not the twelve rounds passed in.
  EXPECT_TRUE(isCompactPromptTooLongRetryMarkerMessage(retried->Summarized.front()));
  // Body 0 belongs to the single round, 1 to the overflow and 2 to the retry.
  const jsonvalue::List second = Body(2).Get("messages").AsList();
  EXPECT_NE(jsonvalue::Stringify(second.At(0)).find("[earlier conversation truncated for compaction retry]"),
            std::string::npos);

  // An answer without text, or none at all.
  SseTurn toolOnly;
  // The stream itself succeeds; the answer fails only because it holds a tool call and no text.
  toolOnly.Start().ToolUse("t1", "Read", {"{}"}).Stop("tool_use");
  fake.Enqueue(StreamReply(toolOnly));
  EXPECT_EQ(loop->generateCompactSummaryRequest(platform::Context::Background(), Mutable(), kCompactSourceAuto,
                                                options, Request(10), "")
                .error()
                .message(),
            "query: auto compact summary is empty");
  SseTurn windowExceeded;
  // Here the overflow arrives as the stop reason of a successful stream, not as a failed request,
  // and still has to become the window error.
  windowExceeded.Start().Stop("model_context_window_exceeded");
  fake.Enqueue(StreamReply(windowExceeded));
  auto overflow = loop->generateCompactSummaryRequest(platform::Context::Background(), Mutable(), kCompactSourceAuto,
                                                      options, Request(10, 8000), "");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_NE(overflow.error().message().find(kContextWindowExceededError), std::string::npos);
  const jsonvalue::Object body = Body(4);
  // 8000 is below the ceiling of 20000, so it reaches the server unchanged.
  EXPECT_EQ(jsonvalue::IntValue(body.Get("max_tokens")), 8000);
  EXPECT_EQ(jsonvalue::StringValue(body.Get("metadata").Get("client")), "quarn-agent-sdk-core");
}

}  // namespace
}  // namespace quarn::loop

namespace quarn::loop {
namespace {

// Starts each test with eight question and answer pairs, 16 messages from u1 to a8, and compacts
// from a stored session summary instead of asking the model.
struct SessionSummaryCompactionTest : CompactionTest {
  void SetUp() override {
    CompactionTest::SetUp();
    for (int i = 1; i <= 8; ++i) {
      Record(user("u" + std::to_string(i), "question " + std::to_string(i)));
      Record(assistant("a" + std::to_string(i), "msg_" + std::to_string(i), "answer " + std::to_string(i)));
    }
  }
  // Only builds a summary record and writes nothing to the conversation. Declaring it hides the
  // inherited Record(), so the using-declaration below is needed for SetUp() to compile.
  SessionSummaryCompaction Record(std::string content, std::string last = "") {
    return SessionSummaryCompaction{.Content = std::move(content),
                                    .LastSummarizedMessageID = std::move(last),
                                    .SummaryPath = "/s/summary.md",
                                    .TranscriptPath = "/s/t.jsonl"};
  }
  using CompactionTest::Record;
  std::optional<protocol::ReceivedMessage> Boundary(std::optional<SessionSummaryCompaction> record,
                                                    int64_t maxTokens = 0) {
    // |record| is moved from here, so the call below has to read it back from the options.
    options.SessionSummary = std::move(record);
    return loop->sessionSummaryCompactBoundary(Mutable(), {}, options, options.SessionSummary, Request(10, maxTokens));
  }
};

TEST_F(SessionSummaryCompactionTest, FallbacksAndTheBoundary) {
  // Three reasons to give no boundary: no record, a summary that is still the untouched template,
  // and a last summarized message that isn't in the conversation.
  EXPECT_FALSE(Boundary(std::nullopt).has_value());
  EXPECT_FALSE(Boundary(Record(std::string(summary::BuiltinTemplate()))).has_value());
  EXPECT_FALSE(Boundary(Record("# Current State\nworking", "no-such-uuid")).has_value());
  // A summary too large for the window, even with its sections cut, falls
  // back to the model.
  std::string large;
  // 120 sections of 7900 letters are 948000 bytes, about 237000 tokens at four bytes each.
  for (int i = 0; i < 120; ++i) large += "# Section " + std::to_string(i) + "\n" + std::string(7900, 'z') + "\n";
  EXPECT_FALSE(Boundary(Record(large)).has_value());

  auto boundary = Boundary(Record("# Current State\nworking", "a4"));
  ASSERT_TRUE(boundary.has_value());
  const jsonvalue::Object metadata = boundary->Raw.Get("compact_metadata").AsObject();
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("trigger")), "auto");
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("reason")), "session_memory");
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("source")), "session_memory");
  EXPECT_EQ(metadata.Get("suppressFollowUpQuestions"), jsonvalue::Value(true));
  EXPECT_EQ(metadata.Get("recentMessagesPreserved"), jsonvalue::Value(true));
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("sessionMemoryPath")), "/s/summary.md");
  EXPECT_EQ(jsonvalue::StringValue(metadata.Get("transcriptPath")), "/s/t.jsonl");
  // All 16 messages are counted, not just the eight up to a4.
  EXPECT_EQ(jsonvalue::IntValue(metadata.Get("messagesSummarized")), 16);
  const jsonvalue::Object segment = metadata.Get("preservedSegment").AsObject();
  // The anchor is a generated id, while the tail is the newest message of the conversation.
  EXPECT_TRUE(jsonvalue::StringValue(segment.Get("anchorUuid")).starts_with("session-memory-summary-"));
  EXPECT_EQ(jsonvalue::StringValue(segment.Get("tailUuid")), "a8");
  EXPECT_EQ(jsonvalue::StringValue(boundary->Raw.Get("summary")), "# Current State\nworking");

  // A cut summary says so and names the summary file.
  std::string body;
  // 100 lines of 100 bytes put 10000 bytes into one section, enough for it to be cut.
  for (int i = 0; i < 100; ++i) body += std::string(99, 'q') + "\n";
  auto cut = Boundary(Record("# Worklog\n" + body, "a4"));
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(jsonvalue::StringValue(cut->Raw.Get("summary"))
                  .ends_with("Some session summary sections were truncated for length. The full session summary "
                             "can be viewed at: /s/summary.md"));
}

}  // namespace
}  // namespace quarn::loop
