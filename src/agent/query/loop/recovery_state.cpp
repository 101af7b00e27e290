#include "agent/query/loop/bookkeeping.h"
#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/recovery_rules.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::Object;

namespace {

constexpr std::string_view kReasonStopHookBlocking = "stop_hook_blocking";


}  // namespace

bool looksLikeStopHookBlockingMetaUser(const protocol::ReceivedMessage& message) {
  const auto* user = message.User();
  if (!user) return false;
  std::string text = jsonvalue::StringValue(user->ToolUseResult);
  for (const auto& block : user->Message.Content) {
    if (auto t = protocol::AsTextBlock(block)) text += " " + t->Text;
  }
  const std::string lower = platform::ToLower(text);
  if (lower.contains("stop hook feedback:") || lower.contains("taskcompleted hook feedback:")) {
    return true;
  }
  return lower.contains("stop hook") &&
         (lower.contains("blocked continuation") || lower.contains("prevent continuation") ||
          lower.contains("preventcontinuation"));
}

bool shouldAcknowledgePendingUserMessages(std::string_view kind,
                                          const protocol::ReceivedMessage& message) {
  if (!kind.empty()) return false;
  if (message.Type == protocol::kMessageUser || message.Type == protocol::kMessageAssistant) {
    const auto* user = message.User();
    return !(user && user->IsMeta);
  }
  return message.Type == protocol::kMessageSystem &&
         message.Subtype == protocol::kSystemCompactBoundary;
}

void Loop::recordTransition(const Transition& transition) { conversation_->SetTransition(transition); }

void Loop::captureAttemptBaseline() {
  std::lock_guard lock(mu_);
  captureAttemptBaselineLocked();
  syncTurnStateLocked();
}

void Loop::captureAttemptBaselineLocked() {
  state_.Attempt.Baseline = conversation_->SnapshotRecoveryBaseline();
  state_.Attempt.BaselineCaptured = true;
}

void Loop::beginRecoveryAttemptLocked(AttemptMode mode) {
  if (mode == AttemptMode::kKeep) return;
  state_.Turn.Attempt++;
  if (mode != AttemptMode::kRestart) return;
  LoopTurnState& turn = state_.Turn;
  turn.CurrentAssistantTrail.clear();
  turn.CurrentHasAssistant = false;
  turn.PendingToolUses.clear();
  turn.PendingToolOrder.clear();

  LoopAttemptState& attempt = state_.Attempt;
  if (attempt.BaselineCaptured) {
    conversation_->RestoreRecoveryBaseline(attempt.Baseline);
  } else {
    conversation_->ResetAttemptScopedState();
  }
  // Removal failures leave stale attempt messages behind; the retry still
  // proceeds with what the conversation holds.
  const auto removeAll = [&](const std::set<std::string, std::less<>>& uuids) {
    if (uuids.empty()) return;
    platform::IgnoreResult(
        conversation_->RemoveMessagesByUUIDs(std::vector<std::string>(uuids.begin(), uuids.end())));
  };
  removeAll(attempt.PersistentMutableUUIDs);
  for (const auto& [group, backup] : attempt.AttachmentBackups) {
    if (backup.Present) {
      conversation_->CompactState().ReplaceAttachmentGroup(group, backup.Messages);
    } else {
      conversation_->CompactState().ReplaceAttachmentGroup(group, {});
    }
  }
  attempt.PersistentMutableUUIDs.clear();
  attempt.AttachmentBackups.clear();

  std::set<std::string, std::less<>> linked;
  for (const auto& [id, uuids] : attempt.ToolLinkedMutableUUIDs) linked.insert(uuids.begin(), uuids.end());
  removeAll(linked);
  attempt.ToolLinkedMutableUUIDs.clear();
  removeAll(attempt.TransientMutableUUIDs);
  attempt.TransientMutableUUIDs.clear();

  turn.PreventContinuation = false;
  state_.Budget.TurnOutputTokens = 0;
  turn.StaleResultSuppressed = false;
  state_.Budget.Tracker = TokenBudgetTracker{.StartedAt = platform::Now()};
  conversation_->CompactState().ClearTransientReplays();
  attempt.Baseline = RecoveryBaseline{};
  attempt.BaselineCaptured = false;
}

void Loop::resetAttemptStateAfterBoundaryLocked(std::string_view reason) {
  if (platform::EqualFold(platform::TrimSpaceView(reason), kModelFallbackTriggered)) {
    beginRecoveryAttemptLocked(AttemptMode::kRestart);
  }
}

bool Loop::hasAttemptedReactiveCompactSnapshot() {
  std::lock_guard lock(mu_);
  return state_.Recover.AttemptedReactiveCompact;
}

void Loop::markReactiveCompactAttempted() {
  std::lock_guard lock(mu_);
  state_.Recover.AttemptedReactiveCompact = true;
}

void Loop::resetReactiveCompactAttempted() {
  std::lock_guard lock(mu_);
  resetReactiveCompactAttemptedLocked();
}

void Loop::resetReactiveCompactAttemptedLocked() { state_.Recover.AttemptedReactiveCompact = false; }

bool Loop::shouldEscalateMaxOutputTokensLocked() const {
  const LoopRecoveryState& recover = state_.Recover;
  if (config_.DisableMaxOutputTokensEscalation) return false;
  if (recover.MaxOutputEscalationUsed || recover.MaxOutputEscalationPending) return false;
  if (recover.MaxOutputCount > 0) return false;
  return conversation_->Model().Clone().SupportsAutomaticMaxOutputEscalation(
      kEscalatedMaxOutputTokens);
}

bool Loop::prepareMaxOutputTokensEscalation(context::MessageView messages) {
  {
    std::lock_guard lock(mu_);
    if (!shouldEscalateMaxOutputTokensLocked()) return false;
    state_.Recover.MaxOutputEscalationPending = false;
    state_.Recover.MaxOutputEscalationUsed = true;
    beginRecoveryAttemptLocked(AttemptMode::kRestart);
    recordTransition(Transition{.Reason = std::string(kReasonMaxOutputTokensEscalate), .Attempt = 1});
    syncTurnStateLocked();
  }
  conversation_->ReplaceMutableMessages(messages.values());
  conversation_->ApplyTurnMaxOutputTokensOverride(kEscalatedMaxOutputTokens);
  return true;
}

bool Loop::shouldWithholdRecoveryLocked(std::string_view kind) const {
  const LoopRecoveryState& recover = state_.Recover;
  if (kind == kRecoveryImageError) return !recover.AttemptedReactiveCompact;
  if (kind == kRecoveryPromptTooLong) {
    return !recover.AttemptedCollapseDrain || !recover.AttemptedReactiveCompact;
  }
  if (kind == kRecoveryMaxOutputTokens) return recover.MaxOutputCount < kMaxOutputContinuations;
  return !kind.empty();
}

void Loop::scheduleContinuationLocked(IncomingDecision* decision, const Transition& transition,
                                      const Object& payload, AttemptMode mode, bool acknowledge,
                                      bool suppressStaleResult, bool suppressMetaUser) {
  if (decision && !payload.empty()) decision->Continuations.push_back(payload);
  beginRecoveryAttemptLocked(mode);
  armPendingContinuationLocked(transition, acknowledge, suppressStaleResult, suppressMetaUser);
  recordTransition(transition);
}

void Loop::armPendingContinuationLocked(const Transition& transition, bool acknowledge,
                                        bool suppressStaleResult, bool suppressMetaUser) {
  state_.Recover.PendingContinue = PendingContinuation{.Transition = transition,
                                                       .RecoveryContinuationAck = acknowledge,
                                                       .SuppressStaleResult = suppressStaleResult,
                                                       .SuppressMetaUser = suppressMetaUser};
}

void Loop::armOrUpdatePendingContinuationLocked(const Transition& transition, bool acknowledge,
                                                bool suppressStaleResult, bool suppressMetaUser) {
  auto& pending = state_.Recover.PendingContinue;
  if (!pending) {
    armPendingContinuationLocked(transition, acknowledge, suppressStaleResult, suppressMetaUser);
    return;
  }
  if (!pending->Transition) pending->Transition = transition;
  pending->RecoveryContinuationAck = pending->RecoveryContinuationAck || acknowledge;
  pending->SuppressStaleResult = pending->SuppressStaleResult || suppressStaleResult;
  pending->SuppressMetaUser = pending->SuppressMetaUser || suppressMetaUser;
}

void Loop::reconcilePendingContinuationLocked(const protocol::ReceivedMessage& message) {
  if (message.Type == protocol::kMessageAssistant) {
    state_.Turn.StaleResultSuppressed = false;
    state_.Recover.PendingContinue.reset();
    return;
  }
  auto& pending = state_.Recover.PendingContinue;
  if (pending && pending->RecoveryContinuationAck && isMetaUserMessage(message)) {
    pending->RecoveryContinuationAck = false;
  }
}

bool Loop::shouldPreventContinuation() {
  std::lock_guard lock(mu_);
  return state_.Turn.PreventContinuation;
}

bool Loop::shouldIgnoreInternalContinuationHookGuardsLocked() const {
  const auto& pending = state_.Recover.PendingContinue;
  return pending && pending->SuppressMetaUser && pending->SuppressStaleResult;
}

bool Loop::shouldIgnoreRecoveryHookGuardsLocked() const {
  if (shouldIgnoreInternalContinuationHookGuardsLocked()) return true;
  if (const auto& withheld = state_.Recover.Withheld;
      withheld && (withheld->Kind == kRecoveryImageError || withheld->Kind == kRecoveryPromptTooLong)) {
    return true;
  }
  if (const auto& pending = state_.Recover.PendingContinue; pending && pending->Transition) {
    const std::string_view reason = platform::TrimSpaceView(pending->Transition->Reason);
    return reason == kReasonCollapseDrainRetry || reason == kReasonReactiveCompactRetry;
  }
  return false;
}

void Loop::observeInformationalContinuationGuardLocked(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageSystem) return;
  const auto* system = message.System();
  const auto* info = system ? system->Informational() : nullptr;
  if (!info || !info->PreventContinuation || shouldIgnoreRecoveryHookGuardsLocked()) return;
  state_.Turn.PreventContinuation = true;
}

void Loop::observeStopHookBlockingMetaUserLocked(const protocol::ReceivedMessage& message) {
  if (!isMetaUserMessage(message) || !looksLikeStopHookBlockingMetaUser(message)) return;
  if (shouldIgnoreRecoveryHookGuardsLocked()) return;
  state_.Turn.PreventContinuation = true;
  recordTransition(Transition{.Reason = std::string(kReasonStopHookBlocking)});
}

bool Loop::hasTransitionReasonLocked(std::string_view reason) const {
  if (platform::IsBlank(reason)) return false;
  const auto transition = conversation_->Snapshot().Transition;
  return transition && transition->Reason == reason;
}

bool Loop::shouldSuppressMetaUser(const protocol::ReceivedMessage& message) {
  if (!isMetaUserMessage(message)) return false;
  std::lock_guard lock(mu_);
  const auto& pending = state_.Recover.PendingContinue;
  return pending && pending->SuppressMetaUser;
}

bool Loop::shouldSuppressIntermediateResult(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageResult) return false;
  std::lock_guard lock(mu_);
  const auto& pending = state_.Recover.PendingContinue;
  return (pending && pending->SuppressStaleResult) || state_.Turn.StaleResultSuppressed;
}

bool Loop::shouldSuppressTerminalFollowUp(const protocol::ReceivedMessage& message) {
  static constexpr std::string_view kTypes[] = {
      protocol::kMessageUser,       protocol::kMessageResult,       protocol::kMessageSystem,
      protocol::kMessageAssistant,  protocol::kMessageAttachment,   protocol::kMessageToolProgress,
      protocol::kMessageToolUseSummary};
  std::lock_guard lock(mu_);
  if (!state_.Turn.TerminalSuppressed) return false;
  for (auto type : kTypes) {
    if (message.Type == type) return true;
  }
  return false;
}

void Loop::prepareRecoveryStateBeforeRecord(const protocol::ReceivedMessage& message) {
  std::lock_guard lock(mu_);
  const auto& withheld = state_.Recover.Withheld;
  if (!withheld) return;
  if (!IsReactiveCompactBoundary(message) && !IsCollapseDrainRecovery(message)) return;
  if (withheld->Kind == kRecoveryImageError || withheld->Kind == kRecoveryPromptTooLong) {
    conversation_->CompactState().ClearTransientReplays();
  }
}

bool Loop::shouldContinueModelFallbackLocked() const {
  if (!state_.Turn.CurrentAssistantTrail.empty() || !state_.Turn.PendingToolUses.empty()) {
    return true;
  }
  for (const auto& [id, uuids] : state_.Attempt.ToolLinkedMutableUUIDs) {
    if (!uuids.empty()) return true;
  }
  return false;
}

bool Loop::shouldSuppressStaleResultOnModelFallbackLocked() const {
  const LoopRecoveryState& recover = state_.Recover;
  const bool hasAssistant =
      state_.Turn.CurrentHasAssistant || !state_.Turn.CurrentAssistantTrail.empty();
  if (hasAssistant && (recover.Withheld || recover.PendingContinue)) return true;
  if (recover.Withheld && recover.Withheld->Kind == kRecoveryMaxOutputTokens) return true;
  if (recover.MaxOutputEscalationPending || recover.MaxOutputCount > 0) return true;
  if (recover.PendingContinue && recover.PendingContinue->Transition) {
    const std::string_view reason = platform::TrimSpaceView(recover.PendingContinue->Transition->Reason);
    return reason == kReasonMaxOutputTokensEscalate || reason == kReasonMaxOutputTokensRecovery;
  }
  return false;
}

void Loop::stripMutableSignatureBlocksForModelFallback() {
  auto [stripped, changed] = StripSignatureBlocksFromMessages(conversation_->MutableMessages());
  if (changed) conversation_->ReplaceMutableMessages(stripped);
}

}  // namespace quarn::loop
