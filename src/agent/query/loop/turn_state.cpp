/*
 * Resets the loop's state at the start of a run, a user turn or a continuation, and condenses it
 * into the TurnState that the conversation holds. A user turn starts afresh, while a continuation
 * carries over selected fields. The methods ending in Locked take no lock themselves, so the
 * caller must hold mu_.
 */
#include "agent/query/loop/loop.h"
#include "platform/text/text.h"

namespace quarn::loop {

void Loop::beginRun() {
  std::lock_guard lock(mu_);
  state_.Turn.PreventContinuation = false;
  state_.Turn.TerminalSuppressed = false;
  syncTurnStateLocked();
}

void Loop::beginUserTurnLocked() {
  LoopTurnState turn;
  turn.Attempt = 1;
  // Only a loop with an output schema reads the count: the others spare the
  // walk over the conversation.
  if (!config_.JSONSchema.empty()) turn.InitialStructuredOutputCalls = countStructuredOutputToolCallsLocked();
  state_.Turn = std::move(turn);
  state_.Recover = LoopRecoveryState{};
  state_.Attempt = LoopAttemptState{};
  // Only these budget fields restart with the turn; the rest of Budget is left as it was.
  state_.Budget.TurnOutputTokens = 0;
  state_.Budget.Tracker.ContinuationCount = 0;
  state_.Budget.Tracker.LastDeltaTokens = 0;
  state_.Budget.Tracker.LastTurnTokens = 0;
  state_.Budget.Tracker.StartedAt = platform::Now();
  ctx_.SkillCommandTools.clear();
}

void Loop::beginContinuationTurnLocked() {
  LoopTurnState turn;
  // Everything to be kept must be taken before state_.Turn is overwritten below. Recover is not
  // reset here, because its pending continuation is still needed.
  turn.Attempt = state_.Turn.Attempt;
  turn.PendingAck = std::move(state_.Turn.PendingAck);
  turn.DiscardedToolUses = std::move(state_.Turn.DiscardedToolUses);
  turn.CurrentHasToolResult = state_.Turn.CurrentHasToolResult;
  turn.InitialStructuredOutputCalls = state_.Turn.InitialStructuredOutputCalls;
  state_.Turn = std::move(turn);
  state_.Attempt = LoopAttemptState{};
  if (auto& pending = state_.Recover.PendingContinue; pending && pending->Transition) {
    conversation_->SetTransition(*pending->Transition);
    // Once handed to the conversation the transition is cleared, so a later sync no longer
    // publishes it as pending.
    pending->Transition.reset();
  }
}

void Loop::syncTurnStateLocked() {
  const LoopTurnState& turn = state_.Turn;
  TurnState published;
  published.Attempt = turn.Attempt;
  published.HasAssistant = turn.CurrentHasAssistant || !turn.CurrentAssistantTrail.empty();
  if (const auto& pending = state_.Recover.PendingContinue; pending && pending->Transition) {
    published.PendingContinuation = true;
    published.PendingContinuationKind = platform::TrimSpace(pending->Transition->Reason);
  }
  // The order list fixes the sequence and the map decides membership: order a, b, c with b gone
  // from the map publishes a, c.
  for (const auto& id : turn.PendingToolOrder) {
    if (turn.PendingToolUses.contains(id)) published.PendingToolUseIDs.push_back(id);
  }
  published.PreventContinuation = turn.PreventContinuation;
  // A withheld error's kind takes precedence over the reason of a pending continuation.
  published.RecoveryKind = state_.Recover.Withheld ? state_.Recover.Withheld->Kind
                                                   : published.PendingContinuationKind;
  published.StructuredOutputActive = conversation_->StructuredOutputTool().IsPresent();
  conversation_->SetTurnState(published);
}

}  // namespace quarn::loop
