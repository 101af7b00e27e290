/*
 * Checks the decision whether an answer that stopped early should go on working towards a token
 * target. checkTokenBudget compares the tokens counted so far with the budget and keeps its memory
 * in a TokenBudgetTracker, which a continuation updates. Later calls measure growth against that
 * memory, so they have to come in order and pass the running total. A stop that follows a
 * continuation carries an event, which tokenBudgetStopTransition turns into the loop's transition.
 * The last test covers outputTokensFromUsage, which reads a count out of a usage object.
 */
#include "agent/query/loop/token_budget.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace quarn::loop {
namespace {

using quarn::testing::Obj;

// A fixed instant instead of the clock, so that the duration in an event can be compared exactly.
const platform::Time kStart = platform::FromUnix(1700000000);

// The tracker starts at zero, so the first delta equals the whole count of 3000.
TEST(TokenBudget, ContinuesBelowNinetyPercentWithTheContinuationText) {
  TokenBudgetTracker tracker{.StartedAt = kStart};
  const auto decision = checkTokenBudget(&tracker, 10000, 3000, kStart);
  EXPECT_EQ(decision.Action, TokenBudgetAction::Continue);
  EXPECT_EQ(decision.Text,
            "Stopped at 30% of token target (3,000 / 10,000). Keep working \u2014 do not summarize.");
  EXPECT_EQ(decision.ContinuationCount, 1);
  EXPECT_FALSE(decision.Event);
  EXPECT_EQ(tracker.ContinuationCount, 1);
  EXPECT_EQ(tracker.LastDeltaTokens, 3000);
  EXPECT_EQ(tracker.LastTurnTokens, 3000);
}

TEST(TokenBudget, CompletesAtNinetyPercentAfterAContinuation) {
  TokenBudgetTracker tracker{.StartedAt = kStart};
  ASSERT_EQ(checkTokenBudget(&tracker, 10000, 3000, kStart).Action, TokenBudgetAction::Continue);
  // 9000 of 10000 is exactly 90%, and that already stops. The time moves 1234 ms past StartedAt,
  // which becomes the event's DurationMS.
  const auto decision = checkTokenBudget(&tracker, 10000, 9000, kStart.Add(1234 * platform::Millisecond));
  EXPECT_EQ(decision.Action, TokenBudgetAction::Stop);
  ASSERT_TRUE(decision.Event);
  // The parentheses around the expected value keep the commas inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(*decision.Event, (TokenBudgetCompletionEvent{.ContinuationCount = 1,
                                                          .Pct = 90,
                                                          .TurnTokens = 9000,
                                                          .Budget = 10000,
                                                          .DiminishingReturns = false,
                                                          .DurationMS = 1234}));
  EXPECT_EQ(tracker.ContinuationCount, 1);  // a stop leaves the counters alone

  const auto transition = tokenBudgetStopTransition(*decision.Event);
  EXPECT_EQ(transition, (context::Transition{.Reason = "token_budget_completed",
                                             .ContinuationCount = 1,
                                             .Pct = 90,
                                             .TurnTokens = 9000,
                                             .Budget = 10000,
                                             .DurationMS = 1234}));
}

// At 95% with no continuation before it, the check has no continued run to report, so the stop
// comes without an event.
TEST(TokenBudget, FirstAnswerOverNinetyPercentStopsWithoutEvent) {
  TokenBudgetTracker tracker{.StartedAt = kStart};
  const auto decision = checkTokenBudget(&tracker, 10000, 9500, kStart);
  EXPECT_EQ(decision.Action, TokenBudgetAction::Stop);
  EXPECT_FALSE(decision.Event);
}

TEST(TokenBudget, NothingToCheckStops) {
  TokenBudgetTracker tracker{.StartedAt = kStart};
  // Only the first pair spells out its type, which settles the type of the whole list. One tracker
  // serves the four rows, and the count checked at the end shows that none of them was taken for a
  // continuation.
  for (auto [budget, counted] : {std::pair<int64_t, int64_t>{0, 100}, {-5, 100}, {10000, 0}, {10000, -1}}) {
    const auto decision = checkTokenBudget(&tracker, budget, counted, kStart);
    EXPECT_EQ(decision.Action, TokenBudgetAction::Stop) << budget << " " << counted;
    EXPECT_FALSE(decision.Event);
  }
  // A null tracker is accepted and stops, although 100 of 10000 would otherwise leave room to
  // continue.
  EXPECT_EQ(checkTokenBudget(nullptr, 10000, 100, kStart).Action, TokenBudgetAction::Stop);
  EXPECT_EQ(tracker.ContinuationCount, 0);
}

TEST(TokenBudget, DiminishingReturnsStopFarBelowTheTarget) {
  TokenBudgetTracker tracker{.StartedAt = kStart};
  // Three continuations, the last adding only 400 tokens.
  for (int64_t counted : {1000, 2000, 2400}) {
    ASSERT_EQ(checkTokenBudget(&tracker, 100000, counted, kStart).Action, TokenBudgetAction::Continue);
  }
  EXPECT_EQ(tracker.LastDeltaTokens, 400);
  // This call adds 400 again, so the last two deltas are both small and three continuations lie
  // behind it. It stops at 2800 of 100000, which is 2.8% and is reported as 3.
  const auto decision = checkTokenBudget(&tracker, 100000, 2800, kStart);
  EXPECT_EQ(decision.Action, TokenBudgetAction::Stop);
  ASSERT_TRUE(decision.Event);
  EXPECT_TRUE(decision.Event->DiminishingReturns);
  EXPECT_EQ(decision.Event->ContinuationCount, 3);
  EXPECT_EQ(decision.Event->Pct, 3);
  const auto transition = tokenBudgetStopTransition(*decision.Event);
  EXPECT_EQ(transition.Reason, "token_budget_diminishing_returns");
  EXPECT_TRUE(transition.DiminishingReturns);
  EXPECT_EQ(transition.TurnTokens, 2800);
}

TEST(TokenBudget, SmallGrowthNeedsBothDeltasAndThreeContinuations) {
  {  // last continuation added 1000: growth of 100 alone is not enough
    TokenBudgetTracker tracker{.StartedAt = kStart};
    // These calls build up the tracker: three continuations with a delta of 1000 each.
    for (int64_t counted : {1000, 2000, 3000}) checkTokenBudget(&tracker, 100000, counted, kStart);
    EXPECT_EQ(checkTokenBudget(&tracker, 100000, 3100, kStart).Action, TokenBudgetAction::Continue);
  }
  {  // only two continuations so far
    TokenBudgetTracker tracker{.StartedAt = kStart};
    // The deltas are 1000 and 100, and the checked call adds 100 more. Both recent deltas are
    // small, but two continuations are too few to stop on them.
    for (int64_t counted : {1000, 1100}) checkTokenBudget(&tracker, 100000, counted, kStart);
    EXPECT_EQ(checkTokenBudget(&tracker, 100000, 1200, kStart).Action, TokenBudgetAction::Continue);
  }
}

TEST(TokenBudget, PercentRoundsHalfUp) {
  struct Case {
    int64_t Counted, Budget;
    std::string Text;
  };
  // 4950 of 10000 is 49.5% and shows as 50, and 1 of 200 is 0.5% and shows as 1, while 49.49%
  // stays at 49.
  for (const auto& c : std::vector<Case>{
           {4950, 10000, "Stopped at 50% of token target (4,950 / 10,000)."},
           {1, 200, "Stopped at 1% of token target (1 / 200)."},
           {4949, 10000, "Stopped at 49% of token target (4,949 / 10,000)."},
           {1234567, 2000000, "Stopped at 62% of token target (1,234,567 / 2,000,000)."},
       }) {
    // A new tracker for each row makes every call a first one, so no delta or count from an
    // earlier row can affect the decision.
    TokenBudgetTracker tracker{.StartedAt = kStart};
    const auto decision = checkTokenBudget(&tracker, c.Budget, c.Counted, kStart);
    EXPECT_EQ(decision.Text, c.Text + " Keep working \u2014 do not summarize.");
  }
}

TEST(TokenBudget, OutputTokensFromUsage) {
  struct Case {
    const char* Usage;
    int64_t Want;
  };
  // output_tokens is taken first and the camel-case key is the fallback. A zero or a fraction such
  // as 1.5 falls through to it, a string of digits is read as a number, and a negative count or a
  // boolean ends as 0. checkTokenBudget stops on such a 0.
  for (const auto& c : std::vector<Case>{
           {R"({"output_tokens":3000})", 3000},
           {R"({"outputTokens":42})", 42},
           {R"({"output_tokens":0,"outputTokens":7})", 7},
           {R"({"output_tokens":"12","outputTokens":7})", 12},
           {R"({"output_tokens":1.5,"outputTokens":7})", 7},
           {R"({"output_tokens":-3})", 0},
           {R"({"output_tokens":true})", 0},
           {R"({"input_tokens":10})", 0},
       }) {
    EXPECT_EQ(outputTokensFromUsage(Obj(c.Usage)), c.Want) << c.Usage;
  }
  EXPECT_EQ(outputTokensFromUsage(jsonvalue::Object()), 0);
}

}  // namespace
}  // namespace quarn::loop
