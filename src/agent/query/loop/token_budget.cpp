#include "agent/query/loop/token_budget.h"

#include <array>

#include <fmt/format.h>

#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/usage.h"

namespace quarn::loop {

namespace {

// Continuations that each add less than this are not worth another one.
constexpr int64_t kDiminishingDeltaTokens = 500;
constexpr int64_t kDiminishingAfterContinuations = 3;
constexpr double kCompletionFraction = 0.9;

}  // namespace

TokenBudgetDecision checkTokenBudget(TokenBudgetTracker* tracker, int64_t budget, int64_t counted,
                                     platform::Time now) {
  if (tracker == nullptr || budget <= 0 || counted <= 0) return {};
  const bool diminishing = tracker->ContinuationCount >= kDiminishingAfterContinuations &&
                           counted - tracker->LastTurnTokens < kDiminishingDeltaTokens &&
                           tracker->LastDeltaTokens < kDiminishingDeltaTokens;
  // Rounded half up.
  const auto pct = static_cast<int64_t>(static_cast<double>(counted) / static_cast<double>(budget) *
                                            100.0 +
                                        0.5);
  if (!diminishing &&
      static_cast<double>(counted) < kCompletionFraction * static_cast<double>(budget)) {
    tracker->ContinuationCount++;
    tracker->LastDeltaTokens = counted - tracker->LastTurnTokens;
    tracker->LastTurnTokens = counted;
    return {.Action = TokenBudgetAction::Continue,
            .Text = buildTokenBudgetContinuationText(pct, counted, budget),
            .ContinuationCount = tracker->ContinuationCount};
  }
  // The first answer already used most of the budget: nothing to report.
  if (!diminishing && tracker->ContinuationCount <= 0) return {};
  return {.Event = TokenBudgetCompletionEvent{
              .ContinuationCount = tracker->ContinuationCount,
              .Pct = pct,
              .TurnTokens = counted,
              .Budget = budget,
              .DiminishingReturns = diminishing,
              .DurationMS = now.Sub(tracker->StartedAt).Milliseconds()}};
}

int64_t outputTokensFromUsage(const jsonvalue::Object& usage) {
  for (std::string_view key : std::array<std::string_view, 2>{kUsageOutputTokens, "outputTokens"}) {
    const auto* value = usage.Find(key);
    if (value == nullptr) continue;
    if (auto n = jsonvalue::IntValueStrict(*value); n && *n > 0) return *n;
  }
  return 0;
}

std::string buildTokenBudgetContinuationText(int64_t percent, int64_t counted, int64_t budget) {
  return fmt::format(
      "Stopped at {}% of token target ({} / {}). Keep working \u2014 do not summarize.",
      FormatInt(percent), FormatInt(counted), FormatInt(budget));
}

context::Transition tokenBudgetStopTransition(const TokenBudgetCompletionEvent& event) {
  return context::Transition{
      .Reason = std::string(event.DiminishingReturns ? kReasonTokenBudgetDiminishingReturns
                                                     : kReasonTokenBudgetCompleted),
      .ContinuationCount = event.ContinuationCount,
      .Pct = event.Pct,
      .TurnTokens = event.TurnTokens,
      .Budget = event.Budget,
      .DiminishingReturns = event.DiminishingReturns,
      .DurationMS = event.DurationMS};
}

}  // namespace quarn::loop
