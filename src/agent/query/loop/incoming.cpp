/*
 * Decides what becomes of one message that comes back to the loop: whether it is recorded and
 * shown, what is shown around it, and whether a further request follows. HandleIncoming filters
 * and records the message, then takes mu_ and passes one IncomingDecision through the helpers,
 * which set its Emit flag and fill its lists. They share state_, where a recoverable error can sit
 * in Recover.Withheld until a later message resolves it or releases it for display. The order of
 * the helpers matters: an older withheld error is settled before a new one can take its slot.
 */
#include "agent/query/loop/incoming.h"

#include "agent/query/loop/bookkeeping.h"
#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/recovery.h"
#include "agent/query/loop/recovery_rules.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/token_budget.h"
#include "agent/query/meta.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::loop {

using jsonvalue::Object;

namespace {

// Status and hook-response acknowledgements are shown and never recorded.
bool isTransientSystemMessage(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageSystem) return false;
  const auto* system = message.System();
  if (!system) return false;
  // The subtype alone is not enough: without its decoded payload the message counts as an ordinary
  // one and is recorded.
  if (message.Subtype == protocol::kSystemStatus) return system->Status() != nullptr;
  if (message.Subtype == protocol::kSystemHookResponseAck) return system->HookResponseAck() != nullptr;
  return false;
}

// |front| followed by the messages already in |list|.
void prepend(std::vector<protocol::ReceivedMessage>& list,
             std::vector<protocol::ReceivedMessage> front) {
  if (front.empty()) return;
  // Old entries move in behind the new ones, so list [c] with front [a, b] ends as [a, b, c].
  front.insert(front.end(), std::make_move_iterator(list.begin()),
               std::make_move_iterator(list.end()));
  list = std::move(front);
}

}  // namespace

platform::Result<IncomingDecision> Loop::HandleIncoming(const protocol::ReceivedMessage& incoming) {
  // Runs before recording, so a suppressed message does not enter the conversation here, and the
  // caller sees Apply false.
  if (shouldSuppressIncoming(incoming)) return IncomingDecision{};
  if (isTransientSystemMessage(incoming)) return IncomingDecision{.Apply = true, .Emit = true};
  prepareRecoveryStateBeforeRecord(incoming);
  // From here on use |message|, not |incoming|: the patched copy, when there is one, is what gets
  // recorded, classified and shown.
  const std::optional<protocol::ReceivedMessage> patched = applyPendingAttachmentState(incoming);
  const protocol::ReceivedMessage& message = patched ? *patched : incoming;
  // A failed recording ends here, before any helper that needs mu_ has run, so the turn state does
  // not reflect a message the conversation lacks.
  if (auto recorded = conversation_->RecordMessage(message); !recorded) {
    return std::unexpected(recorded.error());
  }
  IncomingDecision decision{.Apply = true, .Emit = true};
  if (patched) decision.Replacement = message;
  const RecoveryKind kind = ClassifyRecoveryKind(message);
  applyEmitGating(decision, message);

  // Guards state_ for the rest of the method. The token budget step below therefore calls the
  // Locked variant, since MaybeTokenBudgetContinuation takes mu_ itself.
  std::lock_guard lock(mu_);
  observeToolMessagesLocked(message);
  observeCachedMicrocompactResponseLocked(decision, message);
  // Must come before the withheld error is reconciled, because the same boundary can schedule a
  // retry there, which should start from the restored state.
  if (IsReactiveCompactBoundary(message)) {
    rehydrateRuntimeStateLocked();
    markPromptCachePostCompactionLocked();
  }
  reconcilePendingContinuationLocked(message);
  observeInformationalContinuationGuardLocked(message);
  observeStopHookBlockingMetaUserLocked(message);
  const ModelFallbackOutcome fallback = handleModelFallbackLocked(message);

  // Attachments stay recorded but start out hidden. They return before the withheld error and the
  // pending acknowledgements are looked at, so both wait for a later message of another type.
  if (message.Type == protocol::kMessageAttachment) {
    decision.Emit = false;
    handleAttachmentLocked(message, &decision);
    syncTurnStateLocked();
    return decision;
  }

  // Settles the older error first, since maybeWithholdRecoveryLocked overwrites Withheld when it
  // parks a new one.
  reconcileWithheldRecoveryLocked(decision, kind, message);
  if (maybeWithholdRecoveryLocked(decision, kind, message)) {
    syncTurnStateLocked();
    return decision;
  }
  // The replay goes first and keeps what is already in Before (a flushed
  // error, tombstones): replacing it would lose them.
  if (auto& pending = state_.Turn.PendingAck;
      !pending.empty() && shouldAcknowledgePendingUserMessages(kind, message)) {
    // The exchange empties PendingAck, so each held message is replayed once.
    prepend(decision.Before, std::exchange(pending, {}));
  }
  // Needs the final value of Withheld for this message, so it follows both recovery steps.
  handleMissingToolResultBoundaryLocked(decision, fallback, message);
  // Reaching the retry limit skips the token budget check, so no budget continuation follows it.
  if (auto limit = maybeEmitStructuredOutputRetryLimitLocked(message)) {
    decision.After.push_back(std::move(*limit));
    syncTurnStateLocked();
    return decision;
  }
  if (auto budget = maybeScheduleTokenBudgetContinuationLocked(message);
      budget.Continue && !budget.Decision.Text.empty()) {
    // The result is hidden because the turn goes on, and the count of output limit recoveries
    // starts again from zero for the next pass.
    decision.Emit = false;
    state_.Recover.MaxOutputCount = 0;
    scheduleContinuationLocked(&decision,
                               Transition{.Reason = std::string(kReasonTokenBudgetContinuation)},
                               BuildTokenBudgetContinuationPayload(message.SessionID,
                                                                   budget.Decision.Text),
                               AttemptMode::kAdvance, false, true, true);
  }
  syncTurnStateLocked();
  return decision;
}

bool Loop::shouldSuppressIncoming(const protocol::ReceivedMessage& message) {
  return shouldSuppressDiscardedToolResult(message) ||
         shouldSuppressDiscardedToolLinkedMessage(message) ||
         shouldSuppressIntermediateResult(message) || shouldSuppressTerminalFollowUp(message);
}

// Uses only the message, the configuration and the decision under construction, and runs before
// mu_ is taken. A helper that follows can still change Emit.
void Loop::applyEmitGating(IncomingDecision& decision, const protocol::ReceivedMessage& message) {
  if (isMetaUserMessage(message) && shouldSuppressMetaUser(message)) decision.Emit = false;
  if (message.Type == protocol::kMessageSystem && message.Subtype == protocol::kSystemAPIError) {
    // The raw API error is replaced by a retry message in Before, so something is shown although
    // Emit is off.
    decision.Emit = false;
    decision.Before.push_back(buildAPIRetryMessage(message));
  }
  if (message.Type == protocol::kMessageStreamEvent) decision.Emit = config_.IncludePartialMessages;
  if (message.Type == protocol::kMessageStreamRequestStart) decision.Emit = false;
}

void Loop::rehydrateRuntimeStateLocked() { conversation_->RestoreRuntimeStateFromCompactState(); }

Loop::ModelFallbackOutcome Loop::handleModelFallbackLocked(const protocol::ReceivedMessage& message) {
  if (!ShouldMarkModelFallback(message)) return {};
  // Whether recovery is needed is settled before the model override and the transition below are
  // applied. The outcome is handed on to handleMissingToolResultBoundaryLocked.
  ModelFallbackOutcome out{.NeedsRecovery = shouldContinueModelFallbackLocked(),
                           .FallbackModel = ExtractFallbackModelOverride(message)};
  if (!out.FallbackModel.empty()) {
    stripMutableSignatureBlocksForModelFallback();
    conversation_->ApplyTurnModelOverride(out.FallbackModel);
  }
  recordTransition(Transition{.Reason = std::string(kReasonModelFallback)});
  // With assistant output already in the turn, a continuation is only armed here. Otherwise the
  // turn may be marked as having a stale result, which also blocks token budget continuations.
  if (state_.Turn.CurrentHasAssistant && out.NeedsRecovery) {
    armOrUpdatePendingContinuationLocked(Transition{.Reason = std::string(kReasonModelFallback)},
                                         false, true, false);
  } else if (shouldSuppressStaleResultOnModelFallbackLocked()) {
    state_.Turn.StaleResultSuppressed = true;
  }
  return out;
}

// Compares the parked error with the new message. The error is dropped when the loop has moved
// past it, traded for a retry, flushed into Before for display, or left parked when nothing
// matches. An empty |kind| means the new message is not itself a recoverable error.
void Loop::reconcileWithheldRecoveryLocked(IncomingDecision& decision, std::string_view kind,
                                           const protocol::ReceivedMessage& message) {
  auto& withheld = state_.Recover.Withheld;
  if (!withheld) return;
  LoopRecoveryState& recover = state_.Recover;
  const auto flush = [&] {
    decision.Before.push_back(withheld->Message);
    withheld.reset();
  };
  if (withheld->Kind == kRecoveryMaxOutputTokens) {
    // The answer went on, so the error is discarded unseen. An assistant message that arrives
    // while an escalation is pending also records that transition.
    if (ContinuesAfterWithheldMaxOutputTokens(message)) {
      if (recover.MaxOutputEscalationPending && message.Type == protocol::kMessageAssistant) {
        recordTransition(Transition{.Reason = std::string(kReasonMaxOutputTokensEscalate)});
      }
      recover.MaxOutputEscalationPending = false;
      withheld.reset();
    } else if (kind.empty() && ShouldFlushWithheldMaxOutput(message)) {
      recover.MaxOutputEscalationPending = false;
      flush();
    }
    return;
  }
  if (withheld->Kind != kRecoveryPromptTooLong && withheld->Kind != kRecoveryImageError) return;
  const std::string& sessionID = message.SessionID;
  // Collapse drain applies only to an overlong prompt, while reactive compaction also serves image
  // errors. Each has its own attempted flag, set before scheduling, so the same remedy is not
  // started twice while the flag stands.
  if (withheld->Kind == kRecoveryPromptTooLong && !recover.AttemptedCollapseDrain &&
      IsCollapseDrainRecovery(message)) {
    // Tombstones go ahead of whatever Before already holds, such as the retry message from
    // applyEmitGating.
    prepend(decision.Before, drainOrphanedAssistantTombstonesLocked());
    recover.AttemptedCollapseDrain = true;
    const int64_t committed = CollapseDrainCommitted(message);
    scheduleContinuationLocked(
        &decision,
        Transition{.Reason = std::string(kReasonCollapseDrainRetry), .Committed = committed},
        BuildRecoverableErrorRecoveryPayload(sessionID, kReasonCollapseDrainRetry, committed),
        AttemptMode::kRestart, true, true, true);
    withheld.reset();
  } else if (!recover.AttemptedReactiveCompact && IsReactiveCompactBoundary(message)) {
    prepend(decision.Before, drainOrphanedAssistantTombstonesLocked());
    recover.AttemptedReactiveCompact = true;
    if (withheld->Kind == kRecoveryPromptTooLong) conversation_->CompactState().MarkPromptTooLongRetry();
    scheduleContinuationLocked(
        &decision, Transition{.Reason = std::string(kReasonReactiveCompactRetry)},
        BuildRecoverableErrorRecoveryPayload(sessionID, kReasonReactiveCompactRetry, 0),
        AttemptMode::kRestart, true, true, true);
    withheld.reset();
  } else if (kind.empty() && ContinuesAfterRecoverableAssistantError(message)) {
    withheld.reset();
  } else if (kind.empty() && ShouldFlushWithheldRecoverableError(message)) {
    flush();
  }
}

bool Loop::maybeWithholdRecoveryLocked(IncomingDecision& decision, std::string_view kind,
                                       const protocol::ReceivedMessage& message) {
  if (kind.empty()) return false;
  if (!shouldWithholdRecoveryLocked(kind)) return true;
  decision.Emit = false;
  state_.Recover.Withheld = WithheldRecovery{.Kind = std::string(kind), .Message = message};
  // The other kinds wait for a later boundary to reconcile them. An output limit is acted on at
  // once.
  if (kind != kRecoveryMaxOutputTokens) return false;
  LoopRecoveryState& recover = state_.Recover;
  // Escalation comes before a recovery message and schedules no continuation here.
  // MaxOutputEscalationUsed records that it was spent.
  if (shouldEscalateMaxOutputTokensLocked()) {
    recover.MaxOutputEscalationPending = true;
    recover.MaxOutputEscalationUsed = true;
    recordTransition(Transition{.Reason = std::string(kReasonMaxOutputTokensEscalate), .Attempt = 1});
    return false;
  }
  recover.MaxOutputEscalationPending = false;
  // Counted before scheduling, so a count of 0 gives the first recovery Attempt 1.
  recover.MaxOutputCount++;
  scheduleContinuationLocked(&decision,
                             Transition{.Reason = std::string(kReasonMaxOutputTokensRecovery),
                                        .Attempt = recover.MaxOutputCount},
                             BuildMaxOutputTokensRecoveryPayload(message.SessionID),
                             AttemptMode::kAdvance, true, true, true);
  return false;
}

void Loop::handleMissingToolResultBoundaryLocked(IncomingDecision& decision,
                                                 const ModelFallbackOutcome& fallback,
                                                 const protocol::ReceivedMessage& message) {
  const auto reason = MissingToolResultBoundary(state_.Recover.Withheld.has_value(), message);
  if (!reason) return;
  const bool fallbackBoundary =
      platform::EqualFold(platform::TrimSpaceView(*reason), kModelFallbackTriggered);
  std::vector<protocol::ReceivedMessage> front;
  if (fallbackBoundary) front = drainOrphanedAssistantTombstonesLocked();
  // Tombstones come before the error results. Both then go ahead of the replayed user messages, so
  // Before can read: tombstones, tool results, replay, earlier entries.
  for (auto& result : drainMissingToolResultsLocked(*reason)) front.push_back(std::move(result));
  prepend(decision.Before, std::move(front));
  resetAttemptStateAfterBoundaryLocked(*reason);
  if (fallbackBoundary && fallback.NeedsRecovery) {
    scheduleContinuationLocked(
        &decision, Transition{.Reason = std::string(kReasonModelFallback)},
        BuildModelFallbackRecoveryPayload(message.SessionID, fallback.FallbackModel),
        AttemptMode::kKeep, true, true, true);
  }
}

// Each early return above the addition leaves TurnOutputTokens untouched, so a pass that is not
// eligible does not count towards the budget.
TokenBudgetCheck Loop::maybeTokenBudgetContinuationLocked(std::string_view, const Object& usage) {
  const LoopRecoveryState& recover = state_.Recover;
  if (recover.Withheld || recover.PendingContinue) return {};
  const LoopTurnState& turn = state_.Turn;
  if (turn.StaleResultSuppressed || turn.PreventContinuation || !turn.PendingToolUses.empty()) {
    return {};
  }
  const provider::Config model = conversation_->Model().Clone();
  if (!model.TaskBudget || model.TaskBudget->Total <= 0) return {};
  // Subagents never continue for a budget.
  if (!platform::IsBlank(conversation_->BootstrapSnapshot().AgentType)) return {};
  const int64_t output = outputTokensFromUsage(usage);
  if (output <= 0) return {};
  LoopBudgetState& budget = state_.Budget;
  // The check sees the running sum, not this pass alone: passes of 300 and then 200 output tokens
  // are checked as 500.
  budget.TurnOutputTokens += output;
  TokenBudgetCheck check{
      .Decision = checkTokenBudget(&budget.Tracker, model.TaskBudget->Total, budget.TurnOutputTokens)};
  if (check.Decision.Action == TokenBudgetAction::Continue) {
    // A pass continued for the budget may use reactive compaction again.
    resetReactiveCompactAttemptedLocked();
    check.Continue = true;
  } else if (check.Decision.Event) {
    recordTransition(tokenBudgetStopTransition(*check.Decision.Event));
  }
  return check;
}

TokenBudgetCheck Loop::maybeScheduleTokenBudgetContinuationLocked(
    const protocol::ReceivedMessage& message) {
  const auto* result = message.Type == protocol::kMessageResult ? message.Result() : nullptr;
  if (!result || result->IsError) return {};
  // A result with this mark has had its check already. Checking again would add the same output
  // tokens a second time.
  if (lenient::MessageBool(message.Raw.Get("continuations_checked"))) return {};
  return maybeTokenBudgetContinuationLocked(message.SessionID, result->Usage);
}

// Hands the caller a message to send instead of scheduling one through a decision. A message that
// cannot be built is reported as no continuation, not as an error.
platform::Result<TokenBudgetContinuation> Loop::MaybeTokenBudgetContinuation(
    std::string_view sessionID, const Object& usage) {
  std::lock_guard lock(mu_);
  const TokenBudgetCheck check = maybeTokenBudgetContinuationLocked(sessionID, usage);
  if (!check.Continue) return TokenBudgetContinuation{};
  auto message = query::BuildUserMessage(sessionID, jsonvalue::Value(check.Decision.Text), false,
                                         true, {});
  if (!message) return TokenBudgetContinuation{};
  return TokenBudgetContinuation{.Message = jsonvalue::CloneMap(message->Raw), .Continue = true};
}

}  // namespace quarn::loop
