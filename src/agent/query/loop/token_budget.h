#pragma once

// The task token budget rule: whether a turn that ended well short of its
// output-token target goes on, and why it stopped when it does not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/context/state.h"
#include "agent/query/loop/loop_state.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::loop {

inline constexpr std::string_view kReasonTokenBudgetContinuation = "token_budget_continuation";
inline constexpr std::string_view kReasonTokenBudgetCompleted = "token_budget_completed";
inline constexpr std::string_view kReasonTokenBudgetDiminishingReturns =
    "token_budget_diminishing_returns";

// Why the turn stopped after continuing, or because continuing stopped paying.
struct TokenBudgetCompletionEvent {
  int64_t ContinuationCount = 0;
  int64_t Pct = 0;
  int64_t TurnTokens = 0;
  int64_t Budget = 0;
  bool DiminishingReturns = false;
  int64_t DurationMS = 0;
  bool operator==(const TokenBudgetCompletionEvent&) const = default;
};

enum class TokenBudgetAction { Stop, Continue };

struct TokenBudgetDecision {
  TokenBudgetAction Action = TokenBudgetAction::Stop;
  std::string Text;                // for Continue
  int64_t ContinuationCount = 0;   // for Continue
  std::optional<TokenBudgetCompletionEvent> Event;
};

// The answer of the rule for one pass: continue with the decision's text, or
// not.
struct TokenBudgetCheck {
  TokenBudgetDecision Decision;
  bool Continue = false;
};

// Applies the rule to |counted| tokens against |budget|; on Continue the
// tracker's counters advance. A null tracker never continues.
TokenBudgetDecision checkTokenBudget(TokenBudgetTracker* tracker, int64_t budget, int64_t counted,
                                     platform::Time now);
inline TokenBudgetDecision checkTokenBudget(TokenBudgetTracker* tracker, int64_t budget,
                                            int64_t counted) {
  return checkTokenBudget(tracker, budget, counted, platform::Now());
}

// The first of "output_tokens" and "outputTokens" that is a positive integer;
// else 0.
int64_t outputTokensFromUsage(const jsonvalue::Object& usage);

// "Stopped at P% of token target (T / B). Keep working — do not summarize."
std::string buildTokenBudgetContinuationText(int64_t percent, int64_t counted, int64_t budget);

// The transition recorded when the turn stops with |event|.
context::Transition tokenBudgetStopTransition(const TokenBudgetCompletionEvent& event);

}  // namespace quarn::loop
