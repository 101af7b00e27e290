/*
 * Follows each tool use from the assistant message that opens it to the result that closes it, or
 * to the moment it is abandoned. observeToolMessagesLocked feeds messages in: assistant messages
 * add pending uses and trail entries, user messages with results apply their side effects and
 * remove both, and messages tied to a tool are remembered by uuid. drainMissingToolResultsLocked
 * ends what is still pending by building error results and marking the ids as discarded, and the
 * two shouldSuppress methods later test messages against those marks. The methods ending in Locked
 * take no lock and expect the caller to hold mu_; the shouldSuppress methods take it themselves.
 * The free functions at the top read or build messages and touch no loop state.
 */
#include "agent/query/loop/bookkeeping.h"

#include "agent/query/loop/loop.h"
#include "agent/query/loop/synthetic.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"
#include "provider/model_alias.h"
#include "tool/values.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

constexpr std::string_view kSkillToolName = "Skill";
constexpr std::string_view kSnipToolName = "Snip";
constexpr std::string_view kSourceToolAssistantUUID = "sourceToolAssistantUUID";

void appendTrimmed(std::vector<std::string>& out, std::string_view id) {
  if (auto trimmed = platform::TrimSpaceView(id); !trimmed.empty()) out.emplace_back(trimmed);
}

// The string elements of the input's "message_ids".
std::vector<std::string> stringSliceInput(const Object& input, std::string_view key) {
  std::vector<std::string> out;
  const Value& value = input.Get(key);
  // A value stored as a typed string list is returned whole. A general list is walked item by
  // item, and items that are not strings are dropped without an error.
  if (const auto* strings = value.AsStringList()) return *strings;
  for (const auto& item : jsonvalue::SliceValue(value)) {
    if (item.IsString()) out.emplace_back(item.AsString());
  }
  return out;
}

std::string stringInput(const Object& input, std::string_view key) {
  const Value& value = input.Get(key);
  return value.IsString() ? platform::TrimSpace(value.AsString()) : std::string();
}

}  // namespace

Object toolUseBlockInput(const protocol::ToolUseBlock& block) {
  // An input that is missing or not an object becomes an empty object, so callers can look up keys
  // without checking first. An object is cloned because the pending record outlives the message it
  // came from.
  const Value input = block.RawPayload().Get("input");
  return input.IsObject() ? jsonvalue::CloneMap(input.AsObject()) : Object::New();
}

// Builds a user message whose single block is an error result for the abandoned use, with the
// reason as its content. The uuid is derived from the tool use id, so the same use gets the same
// uuid each time. is_synthetic matters later: shouldSuppressDiscardedToolResult lets such messages
// through.
protocol::ReceivedMessage buildMissingToolResultMessage(std::string_view reason,
                                                        const PendingToolUse& pending) {
  Object block{{"type", protocol::kBlockToolResult},
               {"tool_use_id", pending.ToolUseID},
               {"content", reason},
               {"is_error", true}};
  Object object{{"type", protocol::kMessageUser},
                {"is_synthetic", true},
                {"tool_use_result", reason},
                {"timestamp", syntheticTimestamp()},
                {"message", Object{{"role", "user"}, {"content", List{Value(std::move(block))}}}},
                {"uuid", std::string(kMissingToolResultPrefix) + pending.ToolUseID}};
  // Session id and assistant uuid are set when known; an unknown one is left out, not written as
  // an empty string.
  if (!pending.SessionID.empty()) object.Set("session_id", pending.SessionID);
  if (!pending.AssistantUUID.empty()) object.Set(kSourceToolAssistantUUID, pending.AssistantUUID);
  return decodeSyntheticMessage(object);
}

// All or nothing: one block that is not a tool result, or one blank id, empties the answer. The
// caller may drop the whole message on the strength of these ids, so a message that also carries
// other content must not qualify. The ids are returned untrimmed.
std::vector<std::string> extractToolResultIDs(const protocol::ReceivedMessage& message) {
  const auto* user = message.User();
  if (!user) return {};
  std::vector<std::string> out;
  for (const auto& block : user->Message.Content) {
    const auto* result = block.Get<protocol::ToolResultBlock>();
    if (!result || platform::TrimSpaceView(result->ToolUseID).empty()) return {};
    out.push_back(result->ToolUseID);
  }
  return out;
}

// The lenient counterpart of extractToolResultIDs: it skips other blocks and blank ids and returns
// the rest trimmed.
std::vector<std::string> extractAllToolResultIDs(const protocol::ReceivedMessage& message) {
  std::vector<std::string> out;
  if (const auto* user = message.User()) {
    for (const auto& block : user->Message.Content) {
      if (const auto* result = block.Get<protocol::ToolResultBlock>()) {
        appendTrimmed(out, result->ToolUseID);
      }
    }
  }
  return out;
}

std::vector<std::string> referencedDiscardableToolUseIDs(const protocol::ReceivedMessage& message) {
  std::vector<std::string> out;
  // The message type picks the place where the tool use id is kept. User and assistant messages
  // match no branch and give an empty list, so they are never linked or suppressed through this
  // function.
  if (message.Type == protocol::kMessageSystem) {
    if (const auto* system = message.System()) {
      if (const auto* info = system->Informational()) appendTrimmed(out, info->ToolUseID);
    }
    if (const auto* task = message.TaskStarted()) appendTrimmed(out, task->ToolUseID);
    if (const auto* task = message.TaskProgress()) appendTrimmed(out, task->ToolUseID);
    if (const auto* task = message.TaskNotification()) appendTrimmed(out, task->ToolUseID);
  } else if (message.Type == protocol::kMessageAttachment) {
    if (const auto* attachment = message.Attachment()) appendTrimmed(out, attachment->ToolUseID);
  } else if (message.Type == protocol::kMessageToolProgress) {
    if (const auto* progress = message.ToolProgress()) appendTrimmed(out, progress->ToolUseID);
  } else if (message.Type == protocol::kMessageToolUseSummary) {
    if (const auto* summary = message.ToolUseSummary()) {
      for (const auto& id : summary->PrecedingToolUseIDs) appendTrimmed(out, id);
    }
  }
  return out;
}

std::vector<std::string> removeStringValue(const std::vector<std::string>& list,
                                           std::string_view value) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    // List items are trimmed for the comparison but kept as written. The value is not trimmed
    // here, so the caller must do that first. Every equal item goes, not just the first.
    if (platform::TrimSpaceView(item) != value) out.push_back(item);
  }
  return out;
}

bool hasAssistantErrorPayload(const Object& raw) {
  if (raw.empty()) return false;
  for (std::string_view key : {"error", "api_error", "apiError", "error_type", "errorType",
                               "error_details", "errorDetails"}) {
    // A key counts when it holds nonblank text, so an empty "error" field does not mark the
    // message as failed.
    if (!jsonvalue::TrimmedStringValue(raw.Get(key)).empty()) return true;
  }
  return false;
}

bool isAssistantTrailCandidate(const protocol::ReceivedMessage& message) {
  const auto* assistant = message.Assistant();
  if (!assistant) return false;
  // An error can be recorded in the decoded message or just in its raw object, so both are
  // checked; a mark in either one disqualifies the message.
  if (assistant->IsAPIError || lenient::MessageBool(message.Raw.Get("is_api_error_message"))) {
    return false;
  }
  if (!platform::TrimSpaceView(assistant->APIError).empty()) return false;
  return !hasAssistantErrorPayload(message.Raw);
}

bool isReadToolName(std::string_view name) {
  const std::string lower = platform::ToLower(platform::TrimSpaceView(name));
  return lower == "read" || lower == "fileread";
}

std::string extractReadToolPath(const protocol::ToolUseBlock& block) {
  if (!isReadToolName(block.Name)) return {};
  const Object input = toolUseBlockInput(block);
  return jsonvalue::FirstNonEmptyTrimmedString(input.Get("file_path"), input.Get("path"),
                                               input.Get("file"));
}

// --- Loop ---------------------------------------------------------------

void Loop::ensureAttemptBaselineLocked() {
  // Later calls keep the first snapshot as long as the flag is set. Taking it again would move the
  // baseline past changes already made by tool results.
  if (state_.Attempt.BaselineCaptured) return;
  state_.Attempt.Baseline = conversation_->SnapshotRecoveryBaseline();
  state_.Attempt.BaselineCaptured = true;
}

void Loop::observeToolMessagesLocked(const protocol::ReceivedMessage& message) {
  state_.Activation.Observe(message);
  trackToolLinkedMutableMessageLocked(message);
  if (message.Type == protocol::kMessageUser) {
    clearToolResultsLocked(message);
  } else if (message.Type == protocol::kMessageAssistant) {
    trackAssistantToolUsesLocked(message);
  }
}

void Loop::trackAssistantToolUsesLocked(const protocol::ReceivedMessage& message) {
  const auto* assistant = message.Assistant();
  if (!assistant) return;
  const bool candidate = isAssistantTrailCandidate(message);
  // Falls back to the provider's message id, so that an error result built later can still name
  // the assistant message it belongs to.
  const std::string assistantUUID = message.UUID.empty() ? assistant->Message.ID : message.UUID;
  LoopTurnState& turn = state_.Turn;
  std::vector<std::string> ids;
  for (const auto& block : assistant->Message.Content) {
    auto use = protocol::AsToolUseBlock(block);
    if (!use || use->ID.empty()) continue;
    ids.push_back(use->ID);
    // A use that is seen again is live again: its discard mark must go or its real result would be
    // suppressed, and the links gathered under the id are dropped so a later drain does not remove
    // those messages.
    turn.DiscardedToolUses.erase(use->ID);
    state_.Attempt.ToolLinkedMutableUUIDs.erase(use->ID);
    // A repeated id keeps its first pending record and is not queued twice. It is already in ids
    // by now, so the trail entry below still lists it.
    if (turn.PendingToolUses.contains(use->ID)) continue;
    turn.PendingToolUses.emplace(use->ID, PendingToolUse{assistantUUID, message.SessionID, use->ID,
                                                         use->Name, toolUseBlockInput(*use),
                                                         extractReadToolPath(*use)});
    turn.PendingToolOrder.push_back(use->ID);
  }
  // A failed assistant message still opens its tool uses above, but it stays out of the trail. So
  // does one with a blank uuid.
  if (candidate && !platform::TrimSpaceView(message.UUID).empty()) {
    turn.CurrentAssistantTrail.push_back(AssistantTrailMessage{
        jsonvalue::CloneMap(message.Raw), message.SessionID, message.UUID, ids});
  }
  if (candidate || !ids.empty()) turn.CurrentHasAssistant = true;
}

void Loop::trackToolLinkedMutableMessageLocked(const protocol::ReceivedMessage& message) {
  const std::string uuid = platform::TrimSpace(message.UUID);
  if (uuid.empty()) return;
  for (const auto& id : referencedDiscardableToolUseIDs(message)) {
    // Kept as a set per tool use, so repeated progress with the same uuid is stored once.
    // drainMissingToolResultsLocked uses these links to remove the messages if the use is
    // abandoned.
    state_.Attempt.ToolLinkedMutableUUIDs[id].insert(uuid);
  }
}

void Loop::clearToolResultsLocked(const protocol::ReceivedMessage& message) {
  const auto* user = message.User();
  if (!user) return;
  for (const auto& block : user->Message.Content) {
    auto result = protocol::AsToolResultBlock(block);
    if (!result || result->ToolUseID.empty()) continue;
    state_.Turn.CurrentHasToolResult = true;
    // Has to run before the pending entry is erased two steps below, because it looks up the
    // tool's name and input there. Erasing first would silently lose the effects of every result.
    applyToolResultStateLocked(*result);
    removeAssistantTrailForToolResultLocked(result->ToolUseID);
    state_.Turn.PendingToolUses.erase(result->ToolUseID);
    // A synthetic result leaves the discard mark in place, so the tool's real result is still
    // suppressed if it arrives late. A real result clears the mark.
    if (!user->IsSynthetic) state_.Turn.DiscardedToolUses.erase(result->ToolUseID);
  }
}

void Loop::removeAssistantTrailForToolResultLocked(std::string_view toolUseID) {
  const std::string_view id = platform::TrimSpaceView(toolUseID);
  if (id.empty()) return;
  auto& trail = state_.Turn.CurrentAssistantTrail;
  std::vector<AssistantTrailMessage> kept;
  kept.reserve(trail.size());
  for (auto& entry : trail) {
    // Entries without tool uses wait for nothing and are always kept. The others leave when their
    // last id is answered: with ids {a, b}, the result for a leaves {b}, and the result for b
    // removes the entry.
    if (entry.ToolUseIDs.empty()) {
      kept.push_back(std::move(entry));
      continue;
    }
    entry.ToolUseIDs = removeStringValue(entry.ToolUseIDs, id);
    if (!entry.ToolUseIDs.empty()) kept.push_back(std::move(entry));
  }
  trail = std::move(kept);
}

void Loop::applyToolResultStateLocked(const protocol::ToolResultBlock& block) {
  auto it = state_.Turn.PendingToolUses.find(block.ToolUseID);
  // A result whose use is not pending, such as a second result for the same id, has no effects and
  // does not capture the baseline.
  if (it == state_.Turn.PendingToolUses.end()) return;
  // Captured before the error check and before any effect below, so the snapshot shows the
  // conversation as it was before this result changed it. A failed result captures it too, then
  // stops.
  ensureAttemptBaselineLocked();
  if (block.IsError) return;
  const PendingToolUse& pending = it->second;
  if (pending.ToolName == kSkillToolName) {
    applySkillToolResultStateLocked(block);
  } else if (pending.ToolName == kSnipToolName) {
    recordSnipBoundaryFromToolResultLocked(pending);
  } else if (isReadToolName(pending.ToolName)) {
    if (auto path = platform::TrimSpace(pending.FilePath); !path.empty()) {
      conversation_->SeedReadState(path, 0);
    }
  }
}

void Loop::applySkillToolResultStateLocked(const protocol::ToolResultBlock& block) {
  const Object output = jsonvalue::MapValue(block.RawPayload().Get("structured_output"));
  if (output.empty()) return;
  // A forked skill changes nothing here: its model, effort and tools are not applied to this
  // conversation.
  if (jsonvalue::TrimmedStringValue(output.Get("status")) == "forked") return;
  // Just an explicit false stops the rest. A missing "success", or one that is not a boolean, is
  // treated as success.
  if (const Value* success = output.Find("success"); success && success->IsBool() && !success->AsBool()) {
    return;
  }
  if (auto model = jsonvalue::TrimmedStringValue(output.Get("model")); !model.empty()) {
    // The alias is resolved against the configured environment, or against an empty one when none
    // is set.
    conversation_->ApplyTurnModelOverride(
        provider::ResolveModelAlias(model, config_.Env.value_or(env::Map{})));
  }
  if (auto effort = jsonvalue::TrimmedStringValue(output.Get("effort")); !effort.empty()) {
    conversation_->ApplyTurnEffort(effort);
  }
  if (const Value* allowed = output.Find("allowedTools")) {
    // Adds to the tools allowed by earlier skills instead of replacing them.
    ctx_.SkillCommandTools =
        tool::AppendUniqueStrings(ctx_.SkillCommandTools, jsonvalue::StringSliceValue(*allowed));
  }
}

void Loop::recordSnipBoundaryFromToolResultLocked(const PendingToolUse& pending) {
  const std::vector<std::string> removed = stringSliceInput(pending.ToolInput, "message_ids");
  const std::string reason = stringInput(pending.ToolInput, "reason");
  // The reason doubles as the summary. Without one the summary is built from the count, so three
  // ids give "Snipped 3 messages", and the metadata then has no "reason" key.
  const std::string summary =
      reason.empty() ? "Snipped " + platform::FormatInt(static_cast<int64_t>(removed.size())) +
                           " messages"
                     : reason;
  const std::string id = platform::TrimSpace(pending.ToolUseID);
  Object metadata{{"removedUuids", Value::StringListOf(removed)}, {"toolUseId", id}};
  if (!reason.empty()) metadata.Set("reason", reason);
  Object raw{{"type", protocol::kMessageSystem},
             {"subtype", protocol::kSystemSnipBoundary},
             {"session_id", pending.SessionID},
             {"uuid", std::string(kSnipPrefix) + id},
             {"summary", summary},
             {"snip_metadata", std::move(metadata)}};
  // The boundary is recorded for the transcript only, never shown.
  (void)conversation_->RecordMessage(decodeSyntheticMessage(raw));
}

std::vector<protocol::ReceivedMessage> Loop::drainMissingToolResultsLocked(std::string_view reason) {
  LoopTurnState& turn = state_.Turn;
  if (turn.PendingToolOrder.empty() || turn.PendingToolUses.empty()) return {};
  std::vector<protocol::ReceivedMessage> out;
  std::vector<std::string> linked;
  // Walking the order list makes the error results come out in the order the uses were first seen.
  // Answered uses are erased from PendingToolUses but not from this list, so ids without a pending
  // entry are expected and skipped. An id that was answered and then used again can stand here
  // twice; the first pass erases it and the second finds nothing.
  for (const auto& id : turn.PendingToolOrder) {
    auto it = turn.PendingToolUses.find(id);
    if (it == turn.PendingToolUses.end()) continue;
    turn.DiscardedToolUses.insert(id);
    if (auto links = state_.Attempt.ToolLinkedMutableUUIDs.find(id);
        links != state_.Attempt.ToolLinkedMutableUUIDs.end()) {
      linked.insert(linked.end(), links->second.begin(), links->second.end());
      state_.Attempt.ToolLinkedMutableUUIDs.erase(links);
    }
    // The message is built from the pending entry, so the erase must come after it.
    out.push_back(buildMissingToolResultMessage(reason, it->second));
    turn.PendingToolUses.erase(it);
  }
  turn.PendingToolOrder.clear();
  // Progress and task messages of abandoned uses leave the context and the
  // transcript; a failure there loses nothing the model needs.
  if (!linked.empty()) (void)conversation_->RemoveMessagesByUUIDs(linked);
  return out;
}

bool Loop::shouldSuppressDiscardedToolResult(const protocol::ReceivedMessage& message) {
  const auto* user = message.User();
  // Synthetic results have to pass: the ones built by the drain carry exactly the ids it has just
  // marked as discarded, and would otherwise be suppressed themselves.
  if (!user || user->IsSynthetic) return false;
  const auto ids = extractToolResultIDs(message);
  // Without this check an empty list would fall through the loop and return true, suppressing
  // messages that hold no tool result.
  if (ids.empty()) return false;
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    // One id that is not discarded keeps the whole message, since a message can't be suppressed in
    // part.
    if (!state_.Turn.DiscardedToolUses.contains(id)) return false;
  }
  return true;
}

bool Loop::shouldSuppressDiscardedToolLinkedMessage(const protocol::ReceivedMessage& message) {
  const auto ids = referencedDiscardableToolUseIDs(message);
  // A message that names no tool use is kept, and this is settled before the lock is taken. As
  // with results, all the ids must be discarded: a summary of uses a and b stays while b is not.
  if (ids.empty()) return false;
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    if (!state_.Turn.DiscardedToolUses.contains(id)) return false;
  }
  return true;
}

}  // namespace quarn::loop
