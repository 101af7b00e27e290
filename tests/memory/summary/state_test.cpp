/*
 * Drives State, which decides when a session summary should be extracted and keeps track of the
 * extraction in flight. Messages are decoded from JSON with a chosen token usage and number of
 * tool calls, then passed with a chosen time to TryStartExtraction. A successful start blocks
 * further ones until MarkExtractionCompleted is called or more than a minute has gone by, and
 * RecordExtractionTokenCount sets the baseline from which later growth is measured.
 * WaitForExtraction is tested against the same in-flight state, with real clocks and a second
 * thread.
 */
#include "memory/summary/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/context/compact/token_estimate.h"
#include "quarn/protocol/message.h"
#include "support/json.h"

namespace quarn::summary {
namespace {

using namespace std::chrono_literals;

// A failed decode is recorded and yields an empty message, so the test carries on instead of
// dereferencing a missing value.
protocol::ReceivedMessage decode(const std::string& json) {
  auto decoded = protocol::DecodeMessage(quarn::testing::Obj(json));
  EXPECT_TRUE(decoded.has_value()) << json;
  return decoded ? *decoded : protocol::ReceivedMessage{};
}

// An assistant answer that reports |tokens| of usage and makes |toolCalls|
// tool calls.
protocol::ReceivedMessage assistant(const std::string& uuid, int64_t tokens, int toolCalls = 0) {
  std::string content = R"([{"type":"text","text":"ok"})";
  // Call ids derive from the uuid to stay distinct across messages: "a1" with two calls gives
  // a1-t0 and a1-t1.
  for (int i = 0; i < toolCalls; ++i) {
    content += R"(,{"type":"tool_use","id":")" + uuid + "-t" + std::to_string(i) +
               R"(","name":"Read","input":{}})";
  }
  content += "]";
  return decode(R"({"type":"assistant","uuid":")" + uuid + R"(","message":{"id":"msg-)" + uuid +
                R"(","role":"assistant","content":)" + content + R"(,"usage":{"input_tokens":)" +
                std::to_string(tokens) + "}}}");
}

protocol::ReceivedMessage user(const std::string& uuid) {
  return decode(R"({"type":"user","uuid":")" + uuid + R"(","message":{"role":"user","content":"hi"}})");
}

const platform::Time kStart = platform::FromUnix(1700000000);

// The token count comes from the same messages that are passed in, so one usage figure controls
// the outcome. With now left at its default the start is taken as recent, which the waiting test
// relies on.
std::pair<ExtractionDecision, bool> tryStart(State& state, const std::vector<protocol::ReceivedMessage>& messages,
                                             platform::Time now = {}) {
  const ExtractionDecision decision =
      state.TryStartExtraction(messages, compact::TokenCountWithEstimation(messages), now);
  return {decision, decision.ShouldExtract};
}

TEST(SummaryState, ThresholdsFromTheContextWindow) {
  struct Case {
    int64_t window;
    int64_t init;
    int64_t between;
  };
  // In these rows the growth threshold is a quarter of the initial one but not below 32768: 262144
  // gives 65536, while 65536 would give 16384 and is raised. A zero or negative window gets the
  // values of 200000.
  for (const Case& c : std::vector<Case>{{200000, 65536, 32768},
                                         {400000, 131072, 32768},
                                         {1000000, 262144, 65536},
                                         {0, 65536, 32768},
                                         {-5, 65536, 32768}}) {
    const Config config = DefaultConfigForContextWindow(c.window);
    EXPECT_EQ(config.MinimumMessageTokensToInit, c.init) << c.window;
    EXPECT_EQ(config.MinimumTokensBetweenUpdate, c.between) << c.window;
    EXPECT_EQ(config.ToolCallsBetweenUpdates, 3) << c.window;
  }
}

TEST(SummaryState, SetConfigKeepsZeroAndDefaultsTheRest) {
  State state(Config{100, 200, 5});
  // Zero keeps the current value of 100, the negative number falls back to the default 32768, and
  // the positive 9 is taken as it is.
  state.SetConfig(0, -7, 9);
  const Config config = state.Config();
  EXPECT_EQ(config.MinimumMessageTokensToInit, 100);
  EXPECT_EQ(config.MinimumTokensBetweenUpdate, 32768);
  EXPECT_EQ(config.ToolCallsBetweenUpdates, 9);
  State unset(Config{});
  EXPECT_EQ(unset.Config().MinimumMessageTokensToInit, 65536);
}

TEST(SummaryState, FirstUpdateWaitsForTheInitThresholdAndLaterOnesForGrowth) {
  State state(DefaultConfigForContextWindow(200000));
  EXPECT_FALSE(tryStart(state, {}, kStart).second);

  auto [below, startedBelow] = tryStart(state, {user("u1"), assistant("a1", 65535)}, kStart);
  EXPECT_FALSE(startedBelow);
  EXPECT_EQ(below.CurrentTokenCount, 65535);
  // A refused attempt must not leave a start time behind, or it would block the next one.
  EXPECT_TRUE(state.extractionStarted().IsZero());

  auto [first, started] = tryStart(state, {user("u1"), assistant("a2", 65536)}, kStart);
  ASSERT_TRUE(started);
  EXPECT_TRUE(first.ShouldExtract);
  EXPECT_EQ(first.CurrentTokenCount, 65536);
  EXPECT_EQ(first.LastSafeMessageID, "a2");
  EXPECT_EQ(state.extractionStarted(), kStart);

  // In flight for a minute: the count is filled in, nothing starts.
  auto [busy, startedBusy] =
      tryStart(state, {user("u1"), assistant("a3", 200000)}, kStart.Add(60 * platform::Second));
  // Exactly 60 seconds after the start still counts as in flight, although 200000 tokens are far
  // beyond the threshold.
  EXPECT_FALSE(startedBusy);
  EXPECT_EQ(busy.CurrentTokenCount, 200000);
  EXPECT_EQ(busy.LastSafeMessageID, "");

  // Both calls are needed: recording 65536 sets the baseline for growth, and marking completion
  // clears the start that would otherwise block.
  state.RecordExtractionTokenCount(first.CurrentTokenCount);
  state.MarkExtractionCompleted();
  EXPECT_TRUE(state.extractionStarted().IsZero());
  // The growth threshold is inclusive: 98303 tokens is 32767 above the baseline and one short,
  // 98304 reaches it.
  EXPECT_FALSE(tryStart(state, {user("u1"), assistant("a4", 65536 + 32767)}, kStart).second);
  EXPECT_TRUE(tryStart(state, {user("u1"), assistant("a5", 65536 + 32768)}, kStart).second);
}

TEST(SummaryState, AStartOlderThanAMinuteNoLongerBlocks) {
  State state(Config{1, 1, 3});
  ASSERT_TRUE(tryStart(state, {assistant("a1", 10)}, kStart).second);
  EXPECT_FALSE(tryStart(state, {assistant("a2", 20)}, kStart.Add(60 * platform::Second)).second);
  // The refused attempt at 60 seconds did not renew the start time; otherwise this one would come
  // a second later and be refused too.
  EXPECT_TRUE(tryStart(state, {assistant("a3", 30)}, kStart.Add(61 * platform::Second)).second);
}

TEST(SummaryState, ALastTurnThatCallsToolsNeedsThreeCallsSinceTheLastUpdate) {
  // With token thresholds of 1, the number of tool calls is what decides in this test.
  State state(Config{1, 1, 3});
  // Two calls in all: the last turn calls tools, too few calls.
  auto [few, startedFew] = tryStart(state, {user("u1"), assistant("a1", 10, 1), assistant("a2", 20, 1)}, kStart);
  EXPECT_FALSE(startedFew);
  EXPECT_TRUE(few.LastSafeMessageID.empty());
  auto [enough, started] =
      tryStart(state, {user("u1"), assistant("a1", 10, 2), assistant("a2", 20, 1)}, kStart);
  ASSERT_TRUE(started);
  // An update may start on a turn that calls tools, but no message is then reported as safe.
  EXPECT_TRUE(enough.LastSafeMessageID.empty());
  state.MarkExtractionCompleted();
  state.RecordExtractionTokenCount(enough.CurrentTokenCount);

  // Only calls after the message of the last update count; that one does not.
  std::vector<protocol::ReceivedMessage> later = {user("u1"), assistant("a1", 10, 2), assistant("a2", 20, 1),
                                                  assistant("a3", 30, 2)};
  // Only the two calls of a3 come after a2, the message of the last update. The one call added by
  // a4 makes three.
  EXPECT_FALSE(tryStart(state, later, kStart).second);
  later.push_back(assistant("a4", 40, 1));
  EXPECT_TRUE(tryStart(state, later, kStart).second);
  state.MarkExtractionCompleted();

  // The message of the last update gone (compacted away): no calls count.
  EXPECT_FALSE(tryStart(state, {user("u9"), assistant("b1", 100, 5), assistant("b2", 200, 5)}, kStart).second);
  // A last turn without tool calls starts on growth alone.
  auto [safe, startedSafe] =
      tryStart(state, {user("u9"), assistant("b1", 100, 5), assistant("b3", 300), user("")}, kStart);
  EXPECT_TRUE(startedSafe);
  // The trailing user message has no uuid, and the answer before it is the one reported.
  EXPECT_EQ(safe.LastSafeMessageID, "b3");
}

TEST(SummaryState, LastSummarizedMessageID) {
  State state(Config{});
  EXPECT_EQ(state.LastSummarizedMessageID(), "");
  state.SetLastSummarizedMessageID("m1");
  EXPECT_EQ(state.LastSummarizedMessageID(), "m1");
  state.SetLastSummarizedMessageID("");
  EXPECT_EQ(state.LastSummarizedMessageID(), "");
}

TEST(SummaryState, WaitForExtraction) {
  State idle(Config{1, 1, 3});
  EXPECT_TRUE(idle.WaitForExtraction(platform::Context::Background(), 10ms).has_value());

  // A start over a minute ago no longer holds up the wait.
  State stale(Config{1, 1, 3});
  // The start time is taken from the real clock because the wait is given no time of its own to
  // compare with.
  ASSERT_TRUE(tryStart(stale, {assistant("a1", 10)}, platform::Now().Add(-61 * platform::Second)).second);
  EXPECT_TRUE(stale.WaitForExtraction(platform::Context::Background(), 10s).has_value());

  State running(Config{1, 1, 3});
  ASSERT_TRUE(tryStart(running, {assistant("a1", 10)}).second);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  auto cancelled = running.WaitForExtraction(ctx, 10ms);
  ASSERT_FALSE(cancelled.has_value());

  std::thread finisher([&running] {
    std::this_thread::sleep_for(50ms);
    running.MarkExtractionCompleted();
  });
  const auto begun = std::chrono::steady_clock::now();
  // The 10ms argument is no timeout: the wait outlasts it and succeeds once the other thread marks
  // completion.
  EXPECT_TRUE(running.WaitForExtraction(platform::Context::Background(), 10ms).has_value());
  // The bound is 40ms and not 50ms because the thread may already have slept a little before begun
  // was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 40ms);
  // The thread holds a reference to running, so it must finish before that object goes out of
  // scope.
  finisher.join();
}

}  // namespace
}  // namespace quarn::summary
