/*
 * Makes transcript entries out of received messages, reads and edits the links between entries,
 * and prepares entries for disk. A message's raw object is copied, then facts from its typed form
 * are laid over the copy under camelCase keys. The disk step strips the snake_case spellings, so
 * it has to come after the conversion, which still reads some of them. Apart from the two link
 * setters, which edit the object they are given, the functions work on copies and keep no state.
 */
#include "session/entry.h"

#include <array>

#include "platform/text/text.h"
#include "protocol/jsonvalue/value.h"
#include "session/internal.h"

namespace quarn::session {
namespace {

using platform::TrimSpace;

// The camelCase spelling is the one read and written here; the snake_case forms of the two links
// are among the dropped keys below.
constexpr std::string_view kParentUUID = "parentUuid";
constexpr std::string_view kLogicalParentUUID = "logicalParentUuid";
constexpr std::string_view kSessionIDKey = "sessionId";

// Wire keys that never reach the disk form.
constexpr std::array<std::string_view, 24> kDroppedKeys = {
    "session_id",      "is_meta",       "is_compact_summary", "is_visible_in_transcript_only",
    "compact_metadata", "microcompact_metadata", "snip_metadata", "agent_color",
    "agent_id",        "agent_name",    "agent_setting",      "ai_title",
    "custom_title",    "git_branch",    "is_sidechain",       "leaf_uuid",
    "logical_parent_uuid", "message_id", "parent_uuid",       "pr_number",
    "pr_repository",   "pr_url",        "prompt_id",          "user_type"};

// One true spelling is enough: a false under the other key does not cancel it.
bool trueFlag(const jsonvalue::Object& o, std::string_view snake, std::string_view camel) {
  return jsonvalue::BoolValueStrict(o.Get(snake)) || jsonvalue::BoolValueStrict(o.Get(camel));
}

// A copy of the metadata, null when it has no keys.
jsonvalue::Value metadataValue(const jsonvalue::Object& metadata) {
  // Callers store this null, so an entry for an empty boundary still carries its metadata key.
  if (metadata.IsNull() || metadata.empty()) return jsonvalue::Value();
  return jsonvalue::CloneMap(metadata);
}

void setLink(jsonvalue::Object& entry, std::string_view key, std::string_view uuid) {
  // Trimmed into a string of its own before the entry is touched, so |uuid| may even view the
  // value being replaced.
  std::string u = TrimSpace(uuid);
  if (u.empty()) {
    entry.Erase(key);
  } else {
    entry.Set(key, std::move(u));
  }
}

}  // namespace

std::string EntryParentUUID(const jsonvalue::Object& entry) {
  return jsonvalue::TrimmedStringValue(entry.Get(kParentUUID));
}
std::string EntryLogicalParentUUID(const jsonvalue::Object& entry) {
  return jsonvalue::TrimmedStringValue(entry.Get(kLogicalParentUUID));
}
void SetEntryParentUUID(jsonvalue::Object& entry, std::string_view uuid) { setLink(entry, kParentUUID, uuid); }
void SetEntryLogicalParentUUID(jsonvalue::Object& entry, std::string_view uuid) {
  setLink(entry, kLogicalParentUUID, uuid);
}

// The session id has three cases: empty leaves the entry's own id alone, blank text such as "  "
// removes it, and anything else replaces it in trimmed form.
jsonvalue::Object normalizeTranscriptEntry(const jsonvalue::Object& entry, std::string_view sessionID) {
  // An empty entry gives a null object, not an empty one.
  if (entry.IsNull() || entry.empty()) return jsonvalue::Object();
  jsonvalue::Object out = jsonvalue::CloneMap(entry);
  if (sessionID.empty()) return out;
  std::string id = TrimSpace(sessionID);
  if (id.empty()) {
    out.Erase(kSessionIDKey);
  } else {
    out.Set(kSessionIDKey, std::move(id));
  }
  return out;
}

// Types outside these four, and messages without raw content, leave nothing to record.
bool hasTranscriptEntry(const protocol::ReceivedMessage& message) {
  const std::string& type = message.Type;
  if (type != protocol::kMessageUser && type != protocol::kMessageSystem && type != protocol::kMessageAssistant &&
      type != protocol::kMessageAttachment) {
    return false;
  }
  return !message.Raw.IsNull() && !message.Raw.empty();
}

// The message's own id goes first, and the raw one counts only when that is empty. An id of blanks
// is not empty: it gives "" with no fallback, in line with normalizeTranscriptEntry, which then
// erases the key.
std::string transcriptEntrySessionID(const protocol::ReceivedMessage& message) {
  if (message.SessionID.empty()) return jsonvalue::TrimmedStringValue(message.Raw.Get(kSessionIDKey));
  return TrimSpace(message.SessionID);
}

jsonvalue::Object transcriptEntryFromMessage(const protocol::ReceivedMessage& message) {
  // Past this check the raw object has keys, so the normalized entry is a real object that can
  // take the fields set below.
  if (!hasTranscriptEntry(message)) return jsonvalue::Object();
  const std::string& type = message.Type;
  jsonvalue::Object entry = normalizeTranscriptEntry(message.Raw, message.SessionID);
  // The typed values overrule whatever the raw object holds under the same key.
  entry.Set("type", type);
  if (type == protocol::kMessageUser) {
    const protocol::UserMessage* user = message.User();
    // The flags are written when true and otherwise left as the raw copy has them; a false is not
    // added.
    if (user != nullptr && user->IsMeta) entry.Set("isMeta", true);
    if (trueFlag(message.Raw, "is_compact_summary", "isCompactSummary")) entry.Set("isCompactSummary", true);
    if (trueFlag(message.Raw, "is_visible_in_transcript_only", "isVisibleInTranscriptOnly")) {
      entry.Set("isVisibleInTranscriptOnly", true);
    }
  } else if (type == protocol::kMessageSystem) {
    if (!message.Subtype.empty()) entry.Set("subtype", message.Subtype);
    if (const protocol::SystemMessage* sys = message.System()) {
      // Replaces any raw value under this key, with null if the typed metadata is empty.
      if (const auto* b = sys->CompactBoundary()) entry.Set("compactMetadata", metadataValue(b->CompactMetadata));
      if (const auto* b = sys->Microcompact()) {
        entry.Set("microcompactMetadata", metadataValue(b->MicrocompactMetadata));
      }
      if (const auto* b = sys->SnipBoundary()) {
        jsonvalue::Value snip = metadataValue(b->SnipMetadata);
        if (snip.IsObject()) {
          jsonvalue::Object o = snip.AsObject();
          // The key list for disk applies to the top level of an entry, so snake_case keys nested
          // in the metadata must go here. Metadata made up of just these two ends as an empty
          // object, not null, because the emptiness test ran earlier.
          o.Erase("removed_uuids");
          o.Erase("tool_use_id");
          snip = std::move(o);
        }
        entry.Set("snipMetadata", std::move(snip));
      }
    }
  }
  return entry;
}

// True for entries that take part in the parent chain: one of the five types and a non-blank uuid.
bool shouldWriteNullParentUUID(const jsonvalue::Object& entry) {
  std::string type = jsonvalue::TrimmedStringValue(entry.Get("type"));
  if (type != "user" && type != "system" && type != "progress" && type != "assistant" && type != "attachment") {
    return false;
  }
  return !jsonvalue::TrimmedStringValue(entry.Get("uuid")).empty();
}

jsonvalue::Object normalizeTranscriptEntryForDisk(const jsonvalue::Object& entry) {
  if (entry.IsNull()) return jsonvalue::Object();
  jsonvalue::Object out = jsonvalue::CloneMap(entry);
  for (std::string_view key : kDroppedKeys) out.Erase(key);
  // Such an entry states its missing parent as an explicit null. This also brings back, as null, a
  // key that a link setter erased for a blank uuid. A parent that is there is left as it is.
  if (shouldWriteNullParentUUID(out)) {
    const jsonvalue::Value* parent = out.Find(kParentUUID);
    if (parent == nullptr || parent->IsAbsent()) {
      out.Set(kParentUUID, jsonvalue::Value());
    }
  }
  return out;
}

platform::Result<std::string> encodeTranscriptLine(const jsonvalue::Value& entry) {
  return jsonvalue::Encode(entry, kTranscriptWriteOptions);
}

// An agentId on an entry outside a sidechain is ignored and gives "".
std::string sidechainAgentID(const jsonvalue::Object& entry) {
  if (!jsonvalue::BoolValueStrict(entry.Get("isSidechain"))) return {};
  return jsonvalue::TrimmedStringValue(entry.Get("agentId"));
}

}  // namespace quarn::session
