/*
 * Sends the loop's messages to the emitter and then records them in the conversation and the turn
 * state, so a message whose emission fails is not recorded. An attachment is expanded into context
 * messages, whose uuids are tracked as transient or persistent for the current attempt and whose
 * raw objects go to the compaction state for replay. The methods ending in Locked expect mu_ to be
 * held and call the conversation under it, which is the permitted lock order. A structured output
 * captured on the way is later added to the result message.
 */
#include "agent/query/loop/loop.h"
#include "agent/query/loop/attachment_state.h"
#include "agent/query/loop/attachments.h"
#include "agent/query/skills.h"
#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/recovery.h"
#include "agent/query/loop/synthetic.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::Object;

namespace {

constexpr std::string_view kAttachmentHookStoppedContinuation = "hook_stopped_continuation";
constexpr std::string_view kAttachmentMaxTurnsReached = "max_turns_reached";
constexpr std::string_view kAttachmentStructuredOutput = "structured_output";
constexpr std::string_view kAttachmentQueuedCommand = "queued_command";
constexpr std::string_view kTransitionHookStopped = "hook_stopped";
constexpr std::string_view kTransitionStopHookBlocking = "stop_hook_blocking";

// Attachments whose messages live only for the attempt.
bool isTransientAttachmentType(std::string_view type) {
  return type == "hook_success" || type == "queued_command" || type == "async_hook_response" ||
         type == "hook_blocking_error" || type == "hook_additional_context" ||
         type == kAttachmentHookStoppedContinuation;
}

// The typed payload is preferred; a message without one is judged by its raw object.
std::string attachmentType(const protocol::ReceivedMessage& message) {
  if (const auto* attachment = message.Attachment()) return platform::TrimSpace(attachment->Type);
  return jsonvalue::TrimmedStringValue(message.Raw.Get("attachment").Get("type"));
}

}  // namespace

platform::Result<void> Loop::emitStatefulMessage(const MessageEmitter& emitter,
                                                 const protocol::ReceivedMessage& message) {
  // Without an emitter the message is still recorded.
  if (emitter) {
    if (auto emitted = emitter(message); !emitted) return emitted;
  }
  recordStatefulMessage(message);
  return {};
}

platform::Result<void> Loop::emitStatefulMessages(
    const MessageEmitter& emitter, const std::vector<protocol::ReceivedMessage>& messages) {
  for (const auto& message : messages) {
    // The first failure stops the run; messages before it stay emitted and recorded.
    if (auto emitted = emitStatefulMessage(emitter, message); !emitted) return emitted;
  }
  return {};
}

void Loop::recordStatefulMessage(const protocol::ReceivedMessage& message) {
  if (!isQueryStatefulMessage(message)) return;
  // What incoming handling drops stays out of the conversation here too.
  if (shouldSuppressIncoming(message)) return;
  // A message without a key is not checked for repetition and is appended each time.
  if (const std::string key = queryStatefulMessageKey(message);
      !key.empty() && recordedKeys_.Contains(*conversation_, message, key)) {
    return;
  }
  conversation_->AppendMutableMessage(message);
  std::lock_guard lock(mu_);
  if (message.Type == protocol::kMessageAttachment) {
    handleAttachmentLocked(message);
  } else {
    observeToolMessagesLocked(message);
  }
  // Comes after the handlers, so that the synced turn state includes what they changed.
  syncTurnStateLocked();
}

bool Loop::hasTerminalSyntheticResult() {
  std::lock_guard lock(mu_);
  return state_.Turn.TerminalSuppressed;
}

platform::Result<std::vector<StreamUpdate>> Loop::streamRemainingToolUpdates(
    const platform::Context& ctx, StreamingScheduler* scheduler, const MessageEmitter& emitter) {
  if (!scheduler) return std::vector<StreamUpdate>{};
  auto result = scheduler->StreamRemainingUpdates(
      ctx, [&](const StreamUpdate& update) -> platform::Result<void> {
        // An update without a message type carries nothing to emit.
        if (update.Message.Type.empty()) return {};
        return emitStatefulMessages(emitter, {update.Message});
      });
  // On an error the collected updates are dropped, but messages already emitted stay recorded.
  if (result.Error) return std::unexpected(*result.Error);
  return std::move(result.Updates);
}

void Loop::observeToolStreamUpdates(const std::vector<StreamUpdate>& updates) {
  for (const auto& update : updates) {
    if (!update.Result || !update.Result->PermissionDenial) continue;
    const auto& denial = *update.Result->PermissionDenial;
    // Seeing the same denial twice does no harm: a repeated non-empty tool use id replaces the
    // earlier entry.
    conversation_->RecordPermissionDenial(denial.ToolName, denial.ToolUseID, denial.ToolInput);
  }
}

// Applies one attachment to the loop and the conversation. recordStatefulMessage passes no
// decision; the state changes then still happen, but no max-turns result or queued-command replay
// is put before the message.
void Loop::handleAttachmentLocked(const protocol::ReceivedMessage& message,
                                  IncomingDecision* decision) {
  const protocol::AttachmentMessage* attachment = message.Attachment();
  if (!attachment) return;
  // Must precede the updates below, because a baseline taken after them would already contain this
  // attachment's effects.
  ensureAttemptBaselineLocked();
  updateEngineAttachmentStateLocked(*attachment);
  recordDiscoveredSkillsLocked(*attachment);
  const std::string type = attachmentType(message);
  // The uuids are assigned before tracking and appending, so the tracked ids are those of the
  // messages that enter the conversation.
  const std::vector<protocol::ReceivedMessage> built = AssignInternalMutableMessageUUIDs(
      message.UUID, markReinjectedAttachmentSource(attachment->Type,
                                                   buildMutableMessagesForAttachment(message)));
  const bool transient = isTransientAttachmentType(type);
  if (transient) {
    // The attachment message itself is tracked too, so that a rolled-back
    // attempt leaves none of it behind.
    const auto track = [&](std::string_view uuid) {
      if (auto trimmed = platform::TrimSpace(uuid); !trimmed.empty()) {
        state_.Attempt.TransientMutableUUIDs.insert(std::move(trimmed));
      }
    };
    track(message.UUID);
    for (const auto& m : built) track(m.UUID);
  } else {
    // Has to run before recordAttachmentReplayLocked, which replaces the group that is backed up
    // here.
    trackAttemptPersistentAttachmentStateLocked(type, built, message);
  }
  for (const auto& m : built) conversation_->AppendMutableMessage(m);
  recordAttachmentReplayLocked(type, transient, built);
  if (type == kAttachmentMaxTurnsReached) {
    if (decision) decision->Before.push_back(buildMaxTurnsReachedResult(message, conversation_->Snapshot()));
  } else if (type == kAttachmentStructuredOutput) {
    jsonvalue::Value value = attachment->Data;
    // Content serves when the attachment has no data.
    if (value.IsAbsent()) value = attachment->Content;
    conversation_->SetStructuredOutputTool(jsonvalue::CloneValue(value));
  } else if (type == kAttachmentHookStoppedContinuation && !shouldIgnoreRecoveryHookGuardsLocked()) {
    state_.Turn.PreventContinuation = true;
    // A stop_hook_blocking transition already in place is kept, not overwritten by hook_stopped.
    if (!hasTransitionReasonLocked(kTransitionStopHookBlocking)) {
      recordTransition(Transition{.Reason = std::string(kTransitionHookStopped)});
    }
  } else if (type == kAttachmentQueuedCommand && decision) {
    if (auto replay = BuildQueuedCommandReplay(message)) decision->Before.push_back(std::move(*replay));
  }
}

void Loop::trackAttemptPersistentAttachmentStateLocked(
    std::string_view type, const std::vector<protocol::ReceivedMessage>& built,
    const protocol::ReceivedMessage& message) {
  if (type.empty()) return;
  // The first attachment of a type in an attempt makes the backup. A second one finds the entry
  // and leaves it, since by then the group may hold the first one's messages.
  if (auto& backups = state_.Attempt.AttachmentBackups; backups.find(type) == backups.end()) {
    auto group = conversation_->CompactState().LookupAttachmentGroup(type);
    // The flag tells a group that did not exist from one that was empty. Braced arguments are
    // evaluated left to right, so it is read before the group is moved from.
    backups.emplace(type, AttachmentGroupBackup{group.has_value(), std::move(group).value_or(std::vector<Object>{})});
  }
  const auto add = [&](std::string_view uuid) {
    if (auto trimmed = platform::TrimSpace(uuid); !trimmed.empty()) {
      state_.Attempt.PersistentMutableUUIDs.insert(std::move(trimmed));
    }
  };
  add(message.UUID);
  for (const auto& m : built) add(m.UUID);
}

void Loop::updateEngineAttachmentStateLocked(const protocol::AttachmentMessage& attachment) {
  // Each file the attachment shows is entered as read, with the modification time the attachment
  // gives for it.
  for (const auto& path : extractAttachmentReadPaths(attachment)) {
    conversation_->SeedReadState(path, extractAttachmentReadMTime(attachment, path));
  }
  for (const auto& path : extractAttachmentMemoryPaths(attachment)) {
    conversation_->RegisterLoadedMemoryPath(path);
  }
}

void Loop::recordDiscoveredSkillsLocked(const protocol::AttachmentMessage& attachment) {
  if (attachment.Type != "skill_discovery") return;
  for (const auto& name : query::ExtractSkillDiscoveryNames(attachment)) {
    conversation_->RegisterDiscoveredSkill(name);
  }
}

void Loop::recordAttachmentReplayLocked(std::string_view type, bool transient,
                                        const std::vector<protocol::ReceivedMessage>& built) {
  // The compact state keeps copies of its own.
  std::vector<Object> payloads;
  payloads.reserve(built.size());
  for (const auto& m : built) {
    // A message without a raw object has nothing to replay.
    if (m.Raw.IsNull() || m.Raw.empty()) continue;
    payloads.push_back(m.Raw);
  }
  // With no payloads the stored group stays as it is and is not replaced by an empty one.
  if (payloads.empty()) return;
  compact::State& compactState = conversation_->CompactState();
  // Transient payloads are recorded one by one, while a persistent attachment replaces the whole
  // group of its type, so the latest one stands.
  if (transient) {
    for (const auto& payload : payloads) compactState.RecordTransientReplay(payload);
  } else {
    compactState.ReplaceAttachmentGroup(type, payloads);
  }
}

// Returns a patched copy of a result message, or nothing when the original should be used: it is
// no result, has its own structured output, or none was captured.
std::optional<protocol::ReceivedMessage> Loop::applyPendingAttachmentState(
    const protocol::ReceivedMessage& message) {
  const auto* result = message.Result();
  if (!result || result->StructuredOutput.IsPresent()) return std::nullopt;
  jsonvalue::Value value;
  {
    std::lock_guard lock(mu_);
    value = conversation_->StructuredOutputTool();
  }
  if (value.IsAbsent()) return std::nullopt;
  protocol::ReceivedMessage copy = message;
  protocol::ResultMessage patched = *result;
  patched.StructuredOutput = value;
  copy.SetPayload(std::move(patched));
  // The raw object is cloned before the change so that the caller's message stays untouched.
  // Payload and raw object both get the value, so readers of either see the same output.
  copy.Raw = jsonvalue::CloneMap(message.Raw);
  copy.Raw.Set("structured_output", jsonvalue::CloneValue(value));
  return copy;
}

}  // namespace quarn::loop
