#include "agent/context/compact/session_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/context/compact/token_estimate.h"
#include "fixtures.h"

namespace quarn::compact {
namespace {

using protocol::ReceivedMessage;
using testing::Assistant;
using testing::CompactBoundaryMsg;
using testing::ToolResult;
using testing::UserText;

std::vector<std::string> Types(const std::vector<ReceivedMessage>& messages) {
  std::vector<std::string> out;
  for (const ReceivedMessage& m : messages) out.push_back(m.Type);
  return out;
}

// Limits small enough to work with messages of a few dozen tokens each.
constexpr SessionSummaryCompactConfig kSmall{.MinTokens = 1, .MinTextBlockMessages = 2, .MaxTokens = 100000};

TEST(SessionSummaryTail, GrowsBackwardsUntilBothMinimumsAreMet) {
  std::vector<ReceivedMessage> m = {UserText("a"), UserText("b"), UserText("c"), UserText("d")};
  struct Case {
    int64_t last;
    int64_t start;
  };
  const Case cases[] = {
      // An index at the end, beyond it or negative starts with an empty tail.
      {3, 2}, {10, 2}, {-1, 2},
      {2, 2},  // one message grows by one
      {1, 2},  // two text messages: both minimums met
      {0, 1},  // three: kept as they are
  };
  for (const Case& c : cases) {
    SessionSummaryTail t = PlanSessionSummaryCompactTail(m, c.last, kSmall);
    EXPECT_EQ(t.StartIndex, c.start) << c.last;
    const auto kept = static_cast<size_t>(4 - c.start);
    EXPECT_EQ(t.Messages.size(), kept) << c.last;
    EXPECT_EQ(t.TextBlockMessages, static_cast<int64_t>(kept)) << c.last;
    EXPECT_EQ(t.Tokens, static_cast<int64_t>(kept) * EstimateMessageTokens(m[0])) << c.last;
  }
  EXPECT_EQ(PlanSessionSummaryCompactTail({}, 0, {}).StartIndex, 0);
}

TEST(SessionSummaryTail, MaximumStopsGrowthAndFullTailsStay) {
  std::vector<ReceivedMessage> m = {UserText("a"), UserText("b"), UserText("c"), UserText("d")};
  const int64_t one = EstimateMessageTokens(m[0]);
  // Neither limit reached: the tail grows to the start of the list.
  SessionSummaryTail capped = PlanSessionSummaryCompactTail(
      m, 3, {.MinTokens = 100000, .MinTextBlockMessages = 50, .MaxTokens = 100000 + 1});
  EXPECT_EQ(capped.StartIndex, 0);
  // The message that reaches the maximum stays in.
  SessionSummaryTail stop = PlanSessionSummaryCompactTail(
      m, 3, {.MinTokens = 2 * one + 1, .MinTextBlockMessages = 1, .MaxTokens = 2 * one + 1});
  EXPECT_EQ(stop.StartIndex, 1);
  EXPECT_EQ(stop.Tokens, 3 * one);
  // Already above the maximum or past both minimums: not grown.
  EXPECT_EQ(PlanSessionSummaryCompactTail(m, 1, {.MinTokens = 1, .MinTextBlockMessages = 1, .MaxTokens = 1}).StartIndex, 2);
  EXPECT_EQ(PlanSessionSummaryCompactTail(m, 1, {.MinTokens = 1, .MinTextBlockMessages = 2, .MaxTokens = 0}).StartIndex, 2);
}

TEST(SessionSummaryTail, NeverReachesBeforeTheLatestBoundary) {
  std::vector<ReceivedMessage> m = {UserText("a"), CompactBoundaryMsg("b0"), UserText("b"),
                                    CompactBoundaryMsg("b1"), UserText("c"), UserText("d")};
  SessionSummaryTail t = PlanSessionSummaryCompactTail(m, 5, {.MinTokens = 100000});
  EXPECT_EQ(t.StartIndex, 4);
  EXPECT_EQ(Types(t.Messages), (std::vector<std::string>{"user", "user"}));
  // A start on the boundary keeps the boundary out of the kept messages but
  // in the statistics.
  SessionSummaryTail onBoundary = PlanSessionSummaryCompactTail(m, 2, {.MinTokens = 1, .MinTextBlockMessages = 1});
  EXPECT_EQ(onBoundary.StartIndex, 3);
  EXPECT_EQ(Types(onBoundary.Messages), (std::vector<std::string>{"user", "user"}));
  EXPECT_EQ(onBoundary.Tokens, EstimateMessageTokens(m[3]) + EstimateMessageTokens(m[4]) +
                                   EstimateMessageTokens(m[5]));
}

TEST(AdjustSessionSummaryStart, ToolUsesAndSplitResponses) {
  std::vector<ReceivedMessage> m = {
      UserText("go"),                            // 0
      Assistant({{"t1"}}, "", "r1"),             // 1: tool use t1
      UserText("interjection"),                  // 2
      ToolResult("t1"),                          // 3: result of t1
      Assistant({}, "part one", "r2"),           // 4
      UserText("between"),                       // 5
      Assistant({}, "part two", " r2 "),         // 6
      Assistant({}, "part three", "r2", "", "", "synthetic"),  // 7: any model counts
  };
  struct Case {
    int64_t start;
    int64_t want;
  };
  const Case cases[] = {
      {3, 1},   // back to the tool use two messages earlier
      {7, 4},   // back to the first part of the response
      {6, 4},
      {5, 4},   // the tail holds r2's later parts
      {2, 1},   // the result of t1 is still in the tail
      {4, 4},   // nothing missing, the first part already in
      {0, 0},   // below 1: unchanged
      {8, 8},   // at the end: unchanged
      {-3, -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdjustSessionSummaryStartIndex(m, c.start), c.want) << c.start;
  }
  // The tail plan applies the adjustment.
  SessionSummaryTail t = PlanSessionSummaryCompactTail(m, 6, {.MinTokens = 1, .MinTextBlockMessages = 1});
  EXPECT_EQ(t.StartIndex, 4);
  EXPECT_EQ(t.Messages.size(), 4u);
}

}  // namespace
}  // namespace quarn::compact
