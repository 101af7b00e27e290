/*
 * Builds the messages the loop emits when it withdraws an attempt, retries, or ends early. Each
 * builder assembles a JSON object and decodes it, so the result is an ordinary received message
 * with both raw and typed content. Two of the terminal results take usage, denials and stop reason
 * from a conversation snapshot, while the hook result gets its totals as arguments. Tombstones
 * come from the assistant messages of the current turn, which the loop hands over and forgets in
 * one step.
 */
#include "agent/query/loop/recovery.h"

#include "agent/query/loop/loop.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/synthetic.h"
#include "agent/query/loop/usage.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

// "usage", "permission_denials" and "stop_reason" of a snapshot, each only
// when it has something.
void setSnapshotResultFields(Object& object, const ConversationSnapshot& snapshot) {
  // Empty fields are left out altogether, so a reader of the result can take a missing key to mean
  // that there was nothing to report.
  if (!snapshot.TotalUsage.empty()) object.Set("usage", jsonvalue::CloneMap(snapshot.TotalUsage));
  if (auto denials = permissionDenialsPayload(snapshot.PermissionDenials); denials.IsPresent()) {
    object.Set("permission_denials", std::move(denials));
  }
  if (snapshot.LastStopReason.IsPresent()) {
    object.Set("stop_reason", jsonvalue::CloneValue(snapshot.LastStopReason));
  }
}

List oneText(std::string text) {
  List list = List::New(1);
  list.Append(Value(std::move(text)));
  return list;
}

}  // namespace

std::optional<protocol::ReceivedMessage> buildTombstoneMessage(const Object& raw,
                                                               std::string_view sessionID,
                                                               std::string_view uuid) {
  const std::string id = platform::TrimSpace(uuid);
  // The tombstone points at its target by uuid, so without one there is nothing it could withdraw.
  if (id.empty()) return std::nullopt;
  Object withdrawn;
  // With no raw object left, type and uuid are enough to stand for the withdrawn message; the
  // session is added when known. Otherwise a clone of the full message is carried.
  if (raw.empty()) {
    withdrawn = Object{{"type", protocol::kMessageAssistant}, {"uuid", id}};
    if (!sessionID.empty()) withdrawn.Set("session_id", sessionID);
  } else {
    withdrawn = jsonvalue::CloneMap(raw);
  }
  Object tombstone{{"type", protocol::kMessageTombstone},
                   {"message_uuid", id},
                   {"message", std::move(withdrawn)}};
  if (!sessionID.empty()) tombstone.Set("session_id", sessionID);
  // A failed decode gives no message, and the caller drainOrphanedAssistantTombstonesLocked passes
  // over that entry and goes on with the rest.
  auto decoded = protocol::DecodeMessage(tombstone);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

protocol::ReceivedMessage buildMaxTurnsReachedResult(const protocol::ReceivedMessage& attachment,
                                                     const ConversationSnapshot& snapshot) {
  const auto* record = attachment.Attachment();
  // Both numbers survive a message without attachment data: turns and limit are then 0. A negative
  // turn count is also reported as 0.
  const int64_t turns = record && record->TurnCount > 0 ? record->TurnCount : 0;
  const int64_t limit = record ? record->MaxTurns : 0;
  std::string text = "Reached maximum number of turns";
  // The limit is named when it is positive: 8 gives "Reached maximum number of turns (8)", and 0
  // leaves the bare sentence.
  if (limit > 0) text += " (" + FormatInt(limit) + ")";
  Object object{{"type", protocol::kMessageResult},
                {"subtype", "error_max_turns"},
                {"is_error", true},
                {"num_turns", turns},
                {"errors", oneText(std::move(text))}};
  if (!attachment.SessionID.empty()) object.Set("session_id", attachment.SessionID);
  // The result takes over the attachment's own uuid, so the two messages share one; no new id is
  // made here.
  if (!attachment.UUID.empty()) object.Set("uuid", attachment.UUID);
  setSnapshotResultFields(object, snapshot);
  return decodeSyntheticMessage(object);
}

protocol::ReceivedMessage buildStructuredOutputRetryLimitResult(
    std::string_view sessionID, int64_t attempts, const ConversationSnapshot& snapshot) {
  Object object{{"type", protocol::kMessageResult},
                {"subtype", "error_max_structured_output_retries"},
                {"is_error", true},
                {"num_turns", int64_t{0}},
                {"errors", oneText("Failed to provide valid structured output after " +
                                   FormatInt(attempts) + " attempts")}};
  if (!platform::IsBlank(sessionID)) object.Set("session_id", sessionID);
  setSnapshotResultFields(object, snapshot);
  return decodeSyntheticMessage(object);
}

protocol::ReceivedMessage hookStoppedResult(std::string_view sessionID, std::string_view model,
                                            int64_t numTurns, const Object& usage,
                                            const Object& modelUsage, double totalCostUSD,
                                            const std::vector<protocol::PermissionDenial>& denials) {
  Value perModel = modelUsage.IsPresent() ? Value(jsonvalue::CloneMap(modelUsage)) : Value();
  // When a model is named but no usage was gathered for it, the result still lists the model with
  // an empty object: "m" gives {"m": {}}. Existing usage is left as it is, even if the name is not
  // in it.
  if (auto name = platform::TrimSpace(model); !name.empty() && modelUsage.empty()) {
    Object only = Object::New(1);
    only.Set(name, Object::New());
    perModel = Value(std::move(only));
  }
  Object object{{"type", protocol::kMessageResult},
                {"subtype", "error_hook_stopped"},
                {"session_id", platform::TrimSpace(sessionID)},
                {"uuid", std::string(kHookStoppedIDPrefix) + randomQueryID()},
                {"is_error", true},
                {"num_turns", numTurns},
                {"stop_reason", kStopReasonHookStopped},
                {"total_cost_usd", totalCostUSD},
                {"usage", usage.IsPresent() ? Value(jsonvalue::CloneMap(usage)) : Value()},
                {"model_usage", std::move(perModel)},
                {"errors", oneText(std::string(kHookStoppedError))}};
  if (auto list = permissionDenialsPayload(denials); list.IsPresent()) {
    object.Set("permission_denials", std::move(list));
  }
  return decodeSyntheticMessage(object);
}

protocol::ReceivedMessage buildAPIRetryMessage(const protocol::ReceivedMessage& notice) {
  // Starts from a clone of the notice, so fields not named below are carried over into the new
  // form.
  Object raw = notice.Raw.empty() ? Object::New() : jsonvalue::CloneMap(notice.Raw);
  raw.Set("type", protocol::kMessageSystem);
  raw.Set("subtype", protocol::kSystemAPIRetry);
  if (!notice.SessionID.empty()) raw.Set("session_id", notice.SessionID);
  if (!notice.UUID.empty()) raw.Set("uuid", notice.UUID);
  const auto* system = notice.System();
  // The decoded values overwrite what the raw object held under these names. Without decoded retry
  // data the raw values stay.
  if (const auto* retry = system ? system->APIRetry() : nullptr) {
    raw.Set("attempt", retry->Attempt);
    raw.Set("max_retries", retry->MaxRetries);
    raw.Set("retry_delay_ms", retry->RetryDelayMS);
    raw.Set("error", retry->Error);
    if (retry->ErrorStatus) {
      raw.Set("error_status", *retry->ErrorStatus);
    } else {
      // Without this, a status in the cloned raw object would remain although the decoded notice
      // has none.
      raw.Erase("error_status");
    }
  }
  // These other spellings are removed last, whether or not decoded data was present, so that the
  // values appear under one set of names.
  for (std::string_view key : {"retryAttempt", "retry_attempt", "maxRetries", "retryInMs",
                               "retry_in_ms"}) {
    raw.Erase(key);
  }
  return decodeSyntheticMessage(raw);
}

// --- Loop -----------------------------------------------------------------

std::vector<protocol::ReceivedMessage> Loop::drainOrphanedAssistantTombstonesLocked() {
  std::vector<protocol::ReceivedMessage> out;
  for (const auto& entry : state_.Turn.CurrentAssistantTrail) {
    if (auto tombstone = buildTombstoneMessage(entry.Raw, entry.SessionID, entry.UUID)) {
      out.push_back(std::move(*tombstone));
    }
  }
  // The whole trail is cleared, including entries that gave no tombstone, so a second call returns
  // nothing and no message is withdrawn twice.
  state_.Turn.CurrentAssistantTrail.clear();
  return out;
}

}  // namespace quarn::loop
