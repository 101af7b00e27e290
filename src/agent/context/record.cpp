/*
 * Applies received messages, removals and replacements to the conversation held in memory, then
 * passes them on to the session if there is one. RecordMessage sorts a message by type into the
 * transcript list, the model-context list, the usage counters or the handling of system messages.
 * The lists and counters change under mu_, and methods ending in Locked expect the caller to hold
 * it. The lock is released before the session is called, so removals found under it travel out as
 * a list of targets.
 */
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "agent/context/internal.h"
#include "agent/context/state.h"
#include "agent/context/usage.h"
#include "platform/text/text.h"

namespace quarn::context {
namespace {

using platform::TrimSpace;

constexpr std::string_view kDefaultSessionID = "default";
constexpr int64_t kToolResultPreviewSize = 2000;

bool present(const jsonvalue::Value& v) { return v.IsPresent(); }

struct StreamReading {
  std::string Type;
  jsonvalue::Object Usage;  // null when none
  jsonvalue::Value StopReason;
};

StreamReading readStreamEvent(const protocol::StreamEvent* event) {
  StreamReading out;
  if (event == nullptr) return out;
  jsonvalue::Object ev = jsonvalue::MapValue(event->Event);
  const jsonvalue::Object& data = event->Data;
  const bool useEvent = !ev.empty();
  // The choice between Event and Data is made once and holds for type and usage together, so the
  // two are not mixed. Only the stop reason may fall back further: the event itself, then its
  // delta, then Data. An event {"type":"message_delta","delta":{"stop_reason":"end_turn"}} thus
  // yields end_turn whatever Data holds.
  out.Type = jsonvalue::TrimmedStringValue(useEvent ? ev.Get("type") : data.Get("type"));
  jsonvalue::Object usage = jsonvalue::MapValue(useEvent ? ev.Get("usage") : data.Get("usage"));
  if (!usage.empty()) out.Usage = usage;
  if (useEvent) {
    if (present(ev.Get("stop_reason"))) {
      out.StopReason = ev.Get("stop_reason");
    } else if (present(ev.Get("delta").Get("stop_reason"))) {
      out.StopReason = ev.Get("delta").Get("stop_reason");
    }
  }
  if (!present(out.StopReason)) out.StopReason = data.Get("stop_reason");
  return out;
}

// Trimmed because removeMessagesLocked looks up trimmed uuids in this set: " a ", "a" and ""
// become just "a".
std::set<std::string> trimmedStrings(const jsonvalue::Value& list) {
  std::set<std::string> out;
  for (const std::string& s : jsonvalue::StringSliceValue(list)) {
    std::string t = TrimSpace(s);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

}  // namespace

void State::recordStreamEventLocked(const protocol::ReceivedMessage& message) {
  StreamReading ev = readStreamEvent(message.Stream());
  if (ev.Type == "message_stop") {
    // The flag lets a turn be added to the total once: a second message_stop with no other event
    // in between finds it cleared and adds nothing.
    if (streamUsageActive_) {
      accumulateUsage(totalUsage_, turnUsage_);
      turnUsage_ = jsonvalue::Object::New();
      streamUsageActive_ = false;
    }
  } else {
    if (ev.Type == "message_start") turnUsage_ = jsonvalue::Object::New();
    accumulateUsage(turnUsage_, ev.Usage);
    streamUsageActive_ = true;
    streamUsageSeen_ = true;
  }
  if (present(ev.StopReason)) lastStopReason_ = ev.StopReason;
}

void State::recordResultLocked(const protocol::ResultMessage& result) {
  for (const auto& d : result.PermissionDenials) {
    upsertPermissionDenialLocked(d.ToolName, d.ToolUseID, d.ToolInput);
  }
  // The result's own usage counts only when no stream carried usage.
  if (streamUsageSeen_) {
    // After a message_stop the turn usage is empty and nothing is added here. What is left belongs
    // to a stream that broke off before its stop, and would be lost by the reset below.
    if (!turnUsage_.empty()) accumulateUsage(totalUsage_, turnUsage_);
  } else if (!result.Usage.empty()) {
    accumulateUsage(totalUsage_, result.Usage);
  }
  turnUsage_ = jsonvalue::Object::New();
  streamUsageActive_ = false;
  // Cleared for the next turn, whose result would otherwise have its own usage passed over even if
  // nothing was streamed.
  streamUsageSeen_ = false;
  if (present(result.StopReason)) lastStopReason_ = result.StopReason;
}

// RecordMessage has already put the message in the transcript list, so what is decided here is
// whether the model-context list gets it too. Uuids removed on the way are handed back in targets,
// for the caller to remove from the session once the lock is released.
void State::recordSystemLocked(const MessageList::Shared& stored,
                               std::vector<RemovalTarget>& targets) {
  const protocol::ReceivedMessage& message = *stored;
  const protocol::SystemMessage* sys = message.System();
  if (sys == nullptr || !sys->HasPayload()) {
    mutableMessages_.push_back(stored);
    return;
  }
  if (sys->CompactBoundary() != nullptr) {
    applyCompactBoundaryLocked(message);
    return;
  }
  bool collapseReplayed = false;
  if (const auto* micro = sys->Microcompact()) {
    compactState_->RecordMicrocompactBoundary(*micro);
    auto cleared = trimmedStrings(micro->MicrocompactMetadata.Get("clearedAttachmentUUIDs"));
    if (!cleared.empty()) {
      // The removal and the rebuild come before the boundary is appended at the end of this
      // method, so neither of them sees the boundary in the model-context list.
      targets = removeMessagesLocked(cleared);
      rebuildRuntimeStateForMutableMessagesLocked();
    }
  } else if (const auto* snip = sys->SnipBoundary()) {
    // Appended before the removal, unlike a microcompact boundary, so that a parent link of the
    // boundary to a removed message is mended as well and the rebuild sees the boundary.
    mutableMessages_.push_back(stored);
    compactState_->RecordSnipBoundary(*snip);
    auto removed = trimmedStrings(snip->SnipMetadata.Get("removedUuids"));
    if (!removed.empty()) targets = removeMessagesLocked(removed);
    rebuildRuntimeStateForMutableMessagesLocked();
    return;
  } else if (const auto* collapse = sys->ContextCollapse()) {
    auto replays = compactState_->RecordContextCollapse(*collapse);
    if (!replays.empty()) {
      // The replayed messages take the place of the collapse message, which is therefore not
      // appended to the model-context list.
      for (auto& m : decodePostCompactMessages(replays, message.SessionID, "")) {
        mutableMessages_.push_back(std::move(m));
      }
      collapseReplayed = true;
    }
  }
  if (collapseReplayed) return;
  if (sys->Subtype == "post_turn_summary") return;
  mutableMessages_.push_back(stored);
}

// Memory changes first and the session follows. The first session failure is returned at once: the
// steps after it are skipped, while the change in memory stays.
platform::Result<void> State::RecordMessage(const protocol::ReceivedMessage& message) {
  std::vector<RemovalTarget> targets;
  {
    std::unique_lock lock(mu_);
    const std::string& t = message.Type;
    // One stored copy serves both lists.
    MessageList::Shared stored;
    // Copies the message on first use only, so a stream event, a request start or a result, which
    // enter neither list, costs no copy.
    const auto share = [&] {
      if (!stored) stored = std::make_shared<const protocol::ReceivedMessage>(message);
      return stored;
    };
    // Stream events, request starts and results stay out of the transcript
    // list as they stay out of the transcript file: a long session would
    // otherwise keep every delta it ever streamed and every turn's result
    // (its text, usage and cost), and every snapshot would copy them.
    if (t != protocol::kMessageStreamEvent && t != protocol::kMessageStreamRequestStart &&
        t != protocol::kMessageResult) {
      messages_.push_back(share());
    }
    if (t == protocol::kMessageUser || t == protocol::kMessageAssistant ||
        t == protocol::kMessageAttachment || t == protocol::kMessageToolProgress ||
        t == protocol::kMessageToolUseSummary) {
      mutableMessages_.push_back(share());
    } else if (t == protocol::kMessageResult) {
      if (const auto* r = message.Result()) recordResultLocked(*r);
    } else if (t == protocol::kMessageStreamEvent) {
      recordStreamEventLocked(message);
    } else if (t == protocol::kMessageSystem) {
      recordSystemLocked(share(), targets);
    }
  }
  if (!session_) return {};
  if (!message.SessionID.empty()) {
    if (auto r = session_->UpdateSessionID(message.SessionID); !r) return r;
  }
  // Results do go to the session here, although the transcript list leaves them out.
  if (message.Type != protocol::kMessageStreamEvent &&
      message.Type != protocol::kMessageStreamRequestStart) {
    if (auto r = session_->RecordReceivedMessage(kDefaultSessionID, message); !r) return r;
  }
  return removeTargets(targets);
}

platform::Result<void> State::removeTargets(std::span<const RemovalTarget> targets) {
  if (!session_) return {};
  for (const auto& target : targets) {
    if (auto r = session_->RemoveTranscriptMessage(target.SessionID, target.UUID); !r) return r;
  }
  return {};
}

void State::AppendMutableMessage(const protocol::ReceivedMessage& message) {
  if (message.Type.empty()) return;
  std::unique_lock lock(mu_);
  mutableMessages_.push_back(message);
}

void State::ReplaceMutableMessages(std::span<const protocol::ReceivedMessage> messages) {
  std::unique_lock lock(mu_);
  // The new list has a lineage of its own, so marks taken of the old one no longer match and their
  // readers start again at index 0.
  mutableMessages_ = MessageList(messages);
}

void State::upsertPermissionDenialLocked(std::string_view toolName, std::string_view toolUseID,
                                         const jsonvalue::Object& toolInput) {
  protocol::PermissionDenial d{TrimSpace(toolName), TrimSpace(toolUseID),
                               jsonvalue::CloneMapPreserveTypedSlices(toolInput)};
  if (d.ToolName.empty() && d.ToolUseID.empty() && d.ToolInput.empty()) return;
  // A denial with a known tool use ID replaces the earlier one in its place, so one that is
  // recorded directly and reported again by the result is listed once. Without an ID there is
  // nothing to match, and each is appended.
  if (!d.ToolUseID.empty()) {
    for (auto& existing : permissionDenials_) {
      if (TrimSpace(existing.ToolUseID) == d.ToolUseID) {
        existing = std::move(d);
        return;
      }
    }
  }
  permissionDenials_.push_back(std::move(d));
}

void State::RecordPermissionDenial(std::string_view toolName, std::string_view toolUseID,
                                   const jsonvalue::Object& toolInput) {
  std::unique_lock lock(mu_);
  upsertPermissionDenialLocked(toolName, toolUseID, toolInput);
}

platform::Result<session::PersistedToolResult> State::PersistToolResultContent(
    std::string_view toolUseID, const jsonvalue::Value& content) {
  if (!session_) return platform::Fail(std::string(kErrRecorderNotInitialized));
  return session_->PersistToolResultContent("", toolUseID, content, kToolResultPreviewSize);
}

platform::Result<void> State::RecordContentReplacements(
    std::span<const jsonvalue::Object> replacements) {
  if (!session_ || replacements.empty()) return {};
  return session_->RecordContentReplacements("", replacements);
}

// --- Removal ----------------------------------------------------------------

std::vector<State::RemovalTarget> State::removeMessagesLocked(const std::set<std::string>& uuids) {
  std::vector<RemovalTarget> targets;
  // The uuids must come trimmed, since they are compared with trimmed message uuids.
  if (uuids.empty()) return targets;
  std::map<std::string, std::string> parents;
  std::set<std::string> targeted;
  auto drop = [&](MessageList& list, bool addTargets) {
    MessageList kept;
    kept.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const protocol::ReceivedMessage& m = list[i];
      std::string uuid = TrimSpace(m.UUID);
      if (uuid.empty() || !uuids.contains(uuid)) {
        kept.push_back(list.shared(i));
        continue;
      }
      if (addTargets && targeted.insert(uuid).second) {
        targets.push_back({TrimSpace(m.SessionID), uuid});
      }
      // The first parent seen for a uuid stays, and the transcript list is walked first, so its
      // link wins over that of the model-context list.
      parents.emplace(uuid, m.ParentUUID);
    }
    list = std::move(kept);
  };
  drop(messages_, true);
  drop(mutableMessages_, false);
  // Resolved only after both lists were walked, since a removed message found in just one of them
  // may be a link in the chain. If c has parent b and b has parent a, removing b leaves the entry
  // b to a, and c gets parent a.
  auto resolved = resolveRemovedParentUUIDs(parents);
  messages_ = reparentMessages(messages_, resolved);
  mutableMessages_ = reparentMessages(mutableMessages_, resolved);
  std::vector<std::string> list(uuids.begin(), uuids.end());
  compactState_->RemoveMessagesByUUIDs(list);
  return targets;
}

platform::Result<void> State::RemoveMessagesByUUIDs(std::span<const std::string> uuids) {
  std::vector<std::string> normalized;
  std::set<std::string> set;
  for (const std::string& u : uuids) {
    std::string t = TrimSpace(u);
    if (!t.empty() && set.insert(t).second) normalized.push_back(std::move(t));
  }
  if (normalized.empty()) return {};
  std::vector<RemovalTarget> targets;
  {
    std::unique_lock lock(mu_);
    targets = removeMessagesLocked(set);
  }
  if (!session_) return {};
  std::set<std::string> named;
  for (const auto& t : targets) named.insert(t.UUID);
  // Uuids that the transcript list did not hold still go to the session, with an empty session ID.
  // If only a of a and b was found, the targets are a with its own session ID and b with none.
  for (const auto& u : normalized) {
    if (!named.contains(u)) targets.push_back({"", u});
  }
  return removeTargets(targets);
}

platform::Result<void> State::ApplyTombstone(const protocol::ReceivedMessage& message) {
  const protocol::TombstoneMessage* tomb = message.Tombstone();
  if (tomb == nullptr) return {};
  std::string uuid = TrimSpace(tomb->MessageUUID);
  if (uuid.empty()) return {};
  std::string sessionID = TrimSpace(message.SessionID);
  if (sessionID.empty()) sessionID = TrimSpace(tomb->MessageSessionID);
  std::vector<RemovalTarget> targets;
  {
    std::unique_lock lock(mu_);
    targets = removeMessagesLocked({uuid});
  }
  bool named = false;
  for (const auto& t : targets) named = named || t.UUID == uuid;
  // A message that memory did not hold can be removed from the session only if the tombstone tells
  // which session it is in; without that ID nothing is sent.
  if (!named && !sessionID.empty()) targets.push_back({sessionID, uuid});
  return removeTargets(targets);
}

platform::Result<void> State::ReplaceMessagesByUUID(
    std::span<const protocol::ReceivedMessage> messages) {
  std::map<std::string, MessageList::Shared, std::less<>> replacements;
  std::vector<std::string> order;
  for (const auto& m : messages) {
    std::string uuid(platform::TrimSpaceView(m.UUID));
    if (uuid.empty()) continue;
    auto [it, inserted] = replacements.insert_or_assign(uuid, std::make_shared<const protocol::ReceivedMessage>(m));
    if (inserted) order.push_back(uuid);
  }
  if (replacements.empty()) return {};
  {
    std::unique_lock lock(mu_);
    // The newest message with each uuid is the one being replaced: an
    // earlier one under a repeated provider message id is history.
    for (auto* list : {&messages_, &mutableMessages_}) {
      // The views point at the keys of replacements, which stay put. Views of the uuids in the
      // list could dangle, because set() may free the message they belong to.
      std::set<std::string_view> done;
      for (size_t i = list->size(); i > 0 && done.size() < replacements.size(); --i) {
        auto it = replacements.find(platform::TrimSpaceView((*list)[i - 1].UUID));
        if (it == replacements.end() || !done.insert(it->first).second) continue;
        list->set(i - 1, it->second);
      }
    }
  }
  if (!session_) return {};
  std::string sessionID = TrimSpace(BootstrapSnapshot().SessionID);
  if (sessionID.empty()) sessionID = kDefaultSessionID;
  // The transcript gets the message that memory keeps: the last one given
  // for each uuid, in the order the uuids were first seen.
  for (const auto& uuid : order) {
    // A uuid found in neither list is sent to the session all the same.
    if (auto r = session_->UpdateReceivedMessage(sessionID, *replacements.at(uuid)); !r) return r;
  }
  return {};
}

}  // namespace quarn::context
