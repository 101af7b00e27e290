/*
 * Records a session's messages, settings and file backups, and tracks in memory the session id and
 * the uuid that the next entry should name as its parent. Outbound and received messages follow
 * the same path when persisted: settle the id, adopt the stored tail if none is known, fill in
 * missing fields, append, then advance the tail. The state is guarded by mu_, which helpers ending
 * in "Locked" expect to be held, except advanceUnpersistedLocked, which takes it itself. With
 * persistence disabled, ids and tails still advance but no transcript is written.
 */
#include "session/recorder.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_set>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "environment/filesystem/filesystem.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/recurring.h"
#include "session/internal.h"
#include "session/paths.h"
#include "session/store.h"

namespace quarn::session {
namespace {

using platform::TrimSpace;

// Preview length in bytes, used when the caller asks for less than 1.
constexpr int64_t kDefaultPreviewSize = 2000;
constexpr std::string_view kModeNormal = "normal";
constexpr std::string_view kModeCoordinator = "coordinator";
constexpr std::string_view kErrInboundUUID = "session: generate inbound uuid failed: ";

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

std::string nowTimestamp() { return platform::FormatRFC3339Nano(platform::Now().UTC()); }

// The keys an outbound payload may get here: "session_id", "uuid",
// "timestamp" and "parentUuid".
constexpr size_t kOutboundKeysAdded = 4;

// A copy of |payload| in a node with room for |extra| more keys: the payload
// is kept with its message for the whole session, and a node grown one key
// at a time keeps a larger array besides its own first one.
jsonvalue::Object copyWithRoom(const jsonvalue::Object& payload, size_t extra) {
  const jsonvalue::Object copy = jsonvalue::CloneMap(payload);
  jsonvalue::Object out = jsonvalue::Object::New(copy.size() + extra);
  for (const auto& member : copy) out.Set(member.key, member.value);
  return out;
}

// Progress entries are written to the transcript but do not become the tail, so a later entry is
// not chained to one through it.
bool isProgress(const jsonvalue::Object& entry) {
  return jsonvalue::TrimmedStringValue(entry.Get("type")) == "progress";
}

// The session is part of the key, so one agent id used in two sessions keeps two separate tails:
// "s1" and "7" give "s1::7".
std::string sidechainKey(std::string_view sessionID, std::string_view agentID) {
  return TrimSpace(sessionID) + "::" + TrimSpace(agentID);
}

// Adds every "uuid" value of the file at |path| to |out|. Entries are
// written compactly, so each key stands as the unbroken text "uuid":"; a
// nested object's uuid only makes the set larger, which is harmless.
void collectTranscriptUUIDs(const std::string& path, std::unordered_set<jsonvalue::Text>& out) {
  // The "e" flag opens the file close-on-exec, so child processes do not inherit it. A file that
  // cannot be opened leaves the set as it was.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return;
  constexpr std::string_view kNeedle = "\"uuid\":\"";
  std::string buffer;
  std::string chunk(1 << 16, '\0');
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
    buffer.append(chunk.data(), n);
    size_t consumed = 0;
    size_t at = std::string::npos;
    // After a complete value the search resumes behind its closing quote. When the loop ends by
    // the break, |at| still marks the key whose value is unfinished; when it ends by itself, |at|
    // is npos. The code after the loop relies on that difference.
    while ((at = buffer.find(kNeedle, consumed)) != std::string::npos) {
      const size_t start = at + kNeedle.size();
      const size_t end = buffer.find('"', start);
      if (end == std::string::npos) break;  // the value goes on in the next chunk
      out.emplace(std::string_view(buffer).substr(start, end - start));
      consumed = end + 1;
    }
    // A read of zero bytes means the end of the file or an error. Everything read before has been
    // searched by now, so an unfinished value left in the buffer is dropped.
    if (n == 0) break;
    // A needle cut by the chunk's end stays for the next round.
    if (at != std::string::npos) {
      // Keeps the buffer from the key onwards, so the next round sees the key and its whole value
      // together.
      consumed = at;
    } else if (buffer.size() >= kNeedle.size()) {
      // The key text is 8 bytes, so at most 7 bytes of a cut one can stand at the end. A first
      // chunk of 65536 bytes without a key drops 65529 and keeps 7. The maximum keeps text behind
      // the last finished value from being moved back into the search.
      consumed = std::max(consumed, buffer.size() - (kNeedle.size() - 1));
    }
    buffer.erase(0, consumed);
  }
  std::fclose(f);
}

// Lock order is mu_ first, then uuidsMu_ or projectDirMu_; nothing here takes mu_ while holding
// one of the other two. Keep to that order when adding methods, or two threads can block each
// other.
class FileRecorder final : public Recorder {
 public:
  explicit FileRecorder(Config config) : config_(std::move(config)), store_(config_.ConfigDir) {
    config_.CWD = platform::IsBlank(config_.CWD) ? "." : platform::Clean(config_.CWD);
    // The configured session id wins over the one to resume; with both blank the current id stays
    // empty until a message or an update supplies one.
    current_ = firstNonBlank({config_.SessionID, config_.Resume});
  }

  std::string CurrentSessionID(std::string_view fallback) const override {
    std::shared_lock lock(mu_);
    return effectiveLocked(fallback);
  }
  std::string SessionID() const override {
    std::shared_lock lock(mu_);
    return TrimSpace(config_.SessionID);
  }
  std::string ResumeID() const override {
    std::shared_lock lock(mu_);
    return TrimSpace(config_.Resume);
  }
  std::string CWD() const override {
    std::shared_lock lock(mu_);
    return config_.CWD;
  }
  std::string TranscriptPath() const override {
    std::shared_lock lock(mu_);
    return transcriptPathLocked();
  }
  RecorderSnapshot Snapshot() const override {
    // All parts are copied under one lock, so the ids, the tail and the path belong to the same
    // moment.
    std::shared_lock lock(mu_);
    return RecorderSnapshot{config_, current_, lastUUID_, transcriptPathLocked()};
  }
  // The getter is later called while mu_ is held exclusively, so it must not call back into this
  // recorder: the mutex is not recursive.
  void SetPlanSlugGetter(std::function<std::string(std::string_view)> getter) override {
    std::unique_lock lock(mu_);
    planSlug_ = std::move(getter);
  }

  // Backs up a file before its change, once per path and user message, and
  // appends the snapshot of every tracked file's latest backup.
  platform::Result<void> RecordFileCheckpoint(std::string_view sessionIDArg, std::string_view messageIDArg,
                                              bool existed, std::string_view originalContent,
                                              std::string_view pathArg) override {
    const std::string sessionID = TrimSpace(sessionIDArg), messageID = TrimSpace(messageIDArg);
    const std::string path = platform::Clean(TrimSpace(pathArg));
    // A path that cleans to "." names no file, and without persistence there is nothing to back
    // up; both count as success.
    if (!persist() || sessionID.empty() || messageID.empty() || path == ".") return {};
    std::unique_lock lock(mu_);
    if (auto tracker = fileHistoryTrackerLocked(sessionID); !tracker) return tracker;
    FileHistoryTracker& t = *fileHistory_;
    // A new message keeps the earlier backups, so its snapshot lists every tracked file and not
    // only those this message touches.
    if (messageID != t.MessageID) {
      t.MessageID = messageID;
      t.Backups = cloneBackups(t.Backups);
    }
    // The first backup under a message holds the content from before its changes. Backing up again
    // would store text the same message had already altered.
    if (auto it = t.Backups.find(path); it != t.Backups.end() &&
                                        jsonvalue::TrimmedStringValue(it->second.Get("messageId")) == messageID) {
      return {};
    }
    // The next version lies above every one the log or the disk knows, so an
    // older snapshot's backup is never overwritten.
    const std::string dir = fileHistoryDir(config_.ConfigDir, sessionID);
    const std::string stem = fileHistoryBackupStem(path);
    // With version 3 in the log and 5 on disk the next one is 6. Looking up a path that is not yet
    // tracked creates it with version 0.
    int64_t version = std::max(t.Versions[path], highestFileHistoryVersionOnDisk(dir, stem)) + 1;
    jsonvalue::Object backup{{"backupTime", nowTimestamp()}, {"messageId", messageID}};
    if (existed) {
      if (auto made = platform::MkdirAll(dir, filesystem::PrivateDirectoryMode()); !made) {
        return platform::Fail(platform::Error::Wrap("session: create file history directory failed: ", made.error()));
      }
      // The backup is created exclusively, so a name taken in the meantime is not overwritten: if
      // "@v6" exists, "@v7" is tried. Any other error ends the attempt.
      for (;; ++version) {
        const std::string name = fmt::format("{}@v{}", stem, version);
        auto written = writeFileHistoryBackupExclusive(platform::Join(dir, name), originalContent);
        if (written) {
          backup.Set("backupFileName", name);
          break;
        }
        if (platform::ErrnoOf(written.error()) != EEXIST) {
          return platform::Fail(platform::Error::Wrap("session: write file history backup failed: ", written.error()));
        }
      }
    } else {
      // There was no file, so there is no content to save. The record holds an empty value in
      // place of a name and still uses up a version number.
      backup.Set("backupFileName", jsonvalue::Value());
    }
    backup.Set("version", version);
    t.Versions[path] = version;
    t.Backups[path] = backup;
    jsonvalue::Object tracked = jsonvalue::Object::New();
    for (const auto& [p, b] : cloneBackups(t.Backups)) tracked.Set(p, b);
    jsonvalue::Object entry{{"type", "file-history-snapshot"},
                            {"messageId", messageID},
                            {"isSnapshotUpdate", true},
                            {"snapshot", jsonvalue::Object{{"messageId", messageID},
                                                           {"timestamp", nowTimestamp()},
                                                           {"trackedFileBackups", tracked}}}};
    return store_.appendTranscriptEntry(config_.CWD, sessionID, entry);
  }
  // After a compaction the title, tag and mode go to the end of the
  // transcript again, where a reader starting at the boundary finds them.
  platform::Result<void> ReAppendMetadata(std::string_view sessionID) override {
    std::unique_lock lock(mu_);
    if (!persist()) return {};
    const std::string id = operationIDLocked(sessionID);
    if (!isValidSessionUUID(id)) return {};
    std::string title = TrimSpace(config_.Title);
    std::string mode = modes_.contains(id) ? modes_.at(id) : std::string();
    std::string tag;
    auto log = NewStore(config_.ConfigDir)->LoadLog(id, config_.CWD);
    if (!log) return platform::Fail(log.error());
    if (*log) {
      if (std::string stored = TrimSpace((*log)->CustomTitle); !stored.empty()) title = stored;
      tag = TrimSpace((*log)->Tag);
      if ((*log)->Mode == "normal" || (*log)->Mode == "coordinator") mode = (*log)->Mode;
    }
    auto append = [&](std::string_view type, std::string_view key, const std::string& value) -> platform::Result<void> {
      // A blank value is skipped, so no entry is written that would hide an earlier one with an
      // empty text.
      if (platform::IsBlank(value)) return {};
      return store_.appendTranscriptEntry(config_.CWD, id, jsonvalue::Object{{"type", type}, {key, value}, {"sessionId", id}});
    };
    if (auto r = append("custom-title", "customTitle", title); !r) return r;
    // Marking the title as applied keeps applyCustomTitleLocked from later writing the configured
    // title over a stored one that was just repeated.
    if (!platform::IsBlank(title)) titleApplied_.insert(id);
    if (auto r = append("tag", "tag", tag); !r) return r;
    if (auto r = append("mode", "mode", mode); !r) return r;
    // Lets RecordMode recognize this mode as already written.
    if (!platform::IsBlank(mode)) modes_[id] = mode;
    return {};
  }

  // Switches the session to a new id and takes its transcript along. The common case of an
  // unchanged id is settled under a shared lock, and only a real change takes the exclusive one.
  platform::Result<void> UpdateSessionID(std::string_view sessionID) override {
    const std::string_view given = platform::TrimSpaceView(sessionID);
    if (given.empty()) return {};
    {
      // Every message of a session carries its id: one that is already in
      // place in every slot changes nothing.
      std::shared_lock lock(mu_);
      // A resume id that equals the given one only after trimming, such as " x " for "x", must not
      // stop here: the full path below rewrites it without the spaces.
      if (current_ == given && config_.SessionID == given &&
          (config_.Resume == given || platform::TrimSpaceView(config_.Resume) != given)) {
        return checkIDLocked(given);
      }
    }
    std::string id(given);
    std::unique_lock lock(mu_);
    if (auto valid = checkIDLocked(id); !valid) return valid;
    // Read only now, under the exclusive lock, since another thread may have switched the id after
    // the shared lock was released.
    const std::string old = effectiveLocked("");
    // An id that cannot name a file never had a transcript to move.
    if (persist() && !old.empty() && old != id && ValidateSessionID(old)) {
      // The move comes before the ids change, so a failed move leaves the recorder on the old id
      // with its transcript still in place.
      if (auto moved = store_.moveTranscript(config_.CWD, old, id); !moved) return moved;
    }
    current_ = id;
    config_.SessionID = id;
    // The resume id follows only if it named the session being renamed; one that names another
    // session stays.
    if (TrimSpace(config_.Resume) == old) config_.Resume = id;
    return {};
  }

  platform::Result<void> RecordMode(std::string_view sessionID, std::string_view mode) override {
    std::string m = TrimSpace(mode);
    // Other modes are ignored without an error.
    if (m != kModeNormal && m != kModeCoordinator) return {};
    return recordSettingOnce(sessionID, modes_, m, "mode", "mode");
  }
  platform::Result<void> RecordAgentSetting(std::string_view sessionID, std::string_view setting) override {
    std::string s = TrimSpace(setting);
    if (s.empty()) return {};
    return recordSettingOnce(sessionID, agentSettings_, s, "agent-setting", "agentSetting");
  }

  // Returns the payload completed with its id, uuid, time and parent, while a normalized form of
  // it goes to the transcript. With a tail of "u1", a payload without uuid or parent gets a new
  // uuid, say "u2", and the parent "u1"; the tail then becomes "u2". A null or empty payload
  // returns an empty object and changes nothing.
  platform::Result<jsonvalue::Object> PrepareOutboundPayload(const jsonvalue::Object& payload,
                                                             std::string_view fallback) override {
    if (payload.IsNull() || payload.empty()) return jsonvalue::Object();
    std::unique_lock lock(mu_);
    jsonvalue::Object out = copyWithRoom(payload, kOutboundKeysAdded);
    // An id in the payload itself wins over the recorder's own ids, and those win over |fallback|.
    std::string id = jsonvalue::TrimmedStringValue(out.Get("session_id"));
    if (id.empty()) id = TrimSpace(effectiveLocked(fallback));
    if (id.empty()) return platform::Fail(std::string(kErrSessionIDEmpty));
    if (auto valid = checkIDLocked(id); !valid) return platform::Fail(valid.error());
    const std::string agent = sidechainAgentID(out);
    // Must run before the tail is read below, or the first message of a resumed session would
    // start a new chain without a parent.
    if (auto adopted = adoptTailLocked(id, agent, out); !adopted) return platform::Fail(adopted.error());
    // Every message of the session keeps this id: its text is kept once.
    out.Set("session_id", jsonvalue::RecurringString(id));
    if (jsonvalue::TrimmedStringValue(out.Get("uuid")).empty()) {
      auto uuid = filesystem::NewRandomUUID();
      if (!uuid) return platform::Fail(platform::Error::Wrap("session: generate outbound uuid failed: ", uuid.error()));
      out.Set("uuid", *uuid);
    }
    if (jsonvalue::TrimmedStringValue(out.Get("timestamp")).empty()) out.Set("timestamp", nowTimestamp());
    std::string tail = tailLocked(id, agent);
    if (jsonvalue::TrimmedStringValue(out.Get("parentUuid")).empty() && !tail.empty()) out.Set("parentUuid", tail);
    jsonvalue::Object entry = normalizeTranscriptEntry(out, id);
    applyPlanSlugLocked(entry, id);
    platform::Result<void> title;
    if (persist()) {
      if (auto appended = store_.appendTranscriptEntry(config_.CWD, id, entry); !appended) {
        return platform::Fail(appended.error());
      }
      title = applyCustomTitleLocked(id);
    }
    // The entry is on disk: ids and tail advance even when the title failed.
    current_ = id;
    config_.SessionID = id;
    rememberEntryUUID(out.Get("uuid"));
    if (!isProgress(entry)) setTailLocked(id, agent, jsonvalue::TrimmedStringValue(out.Get("uuid")));
    if (!title) return platform::Fail(title.error());
    return out;
  }

  // Records a received message and follows it when it announces a new session id. A message that
  // yields no entry, or for which no session id can be found, is passed over as a success.
  platform::Result<void> RecordReceivedMessage(std::string_view fallback,
                                               const protocol::ReceivedMessage& message) override {
    if (!persist()) return advanceUnpersistedLocked(fallback, message);
    jsonvalue::Object entry = transcriptEntryFromMessage(message);
    if (entry.IsNull() || entry.empty()) return {};
    std::unique_lock lock(mu_);
    std::string id = entrySessionIDLocked(entry, fallback);
    if (id.empty()) return {};
    if (auto valid = checkIDLocked(id); !valid) return valid;
    const std::string agent = sidechainAgentID(entry);
    if (auto adopted = adoptTailLocked(id, agent, entry); !adopted) return platform::Fail(adopted.error());
    entry.Set("sessionId", id);
    const std::string messageID = TrimSpace(message.SessionID);
    // The message belongs to a session id the recorder has not switched to yet. With "a" current
    // and "b" announced, the transcript of "a" is moved first and the entry is then stamped with
    // "b", so it lands behind the moved entries. A failed move returns before any id changes.
    if (!messageID.empty() && messageID != current_) {
      if (auto valid = checkIDLocked(messageID); !valid) return valid;
      const std::string old = effectiveLocked(fallback);
      if (persist() && ValidateSessionID(old)) {
        if (auto moved = store_.moveTranscript(config_.CWD, old, messageID); !moved) return moved;
      }
      entry.Set("sessionId", messageID);
      current_ = messageID;
      config_.SessionID = messageID;
      id = messageID;
    }
    if (jsonvalue::TrimmedStringValue(entry.Get("uuid")).empty()) {
      auto uuid = filesystem::NewRandomUUID();
      if (!uuid) return platform::Fail(platform::Error::Wrap(kErrInboundUUID, uuid.error()));
      entry.Set("uuid", *uuid);
    }
    if (jsonvalue::TrimmedStringValue(entry.Get("timestamp")).empty()) entry.Set("timestamp", nowTimestamp());
    if (jsonvalue::TrimmedStringValue(entry.Get("parentUuid")).empty()) {
      // An entry that names its source assistant message is attached to that one, even if other
      // entries have moved the tail since. Only without such a name does it follow the tail.
      std::string parent = jsonvalue::TrimmedStringValue(entry.Get("sourceToolAssistantUUID"));
      if (parent.empty()) parent = tailLocked(id, agent);
      if (!parent.empty()) entry.Set("parentUuid", parent);
    }
    applyPlanSlugLocked(entry, id);
    platform::Result<void> title;
    if (persist()) {
      if (auto appended = store_.appendTranscriptEntry(config_.CWD, id, entry); !appended) return appended;
      title = applyCustomTitleLocked(id);
    }
    rememberEntryUUID(entry.Get("uuid"));
    if (!isProgress(entry)) setTailLocked(id, agent, jsonvalue::TrimmedStringValue(entry.Get("uuid")));
    // A title failure is reported only here, after the entry is written and the tail has advanced,
    // so the message itself is not lost from the chain.
    return title;
  }

  // Without persistence no entry is built: only the session id and the tail
  // advance as recording the entry would move them, read from the message
  // where the entry would hold them.
  platform::Result<void> advanceUnpersistedLocked(std::string_view fallback,
                                                  const protocol::ReceivedMessage& message) {
    if (!hasTranscriptEntry(message)) return {};
    std::unique_lock lock(mu_);
    std::string id = transcriptEntrySessionID(message);
    if (id.empty()) id = TrimSpace(effectiveLocked(fallback));
    if (id.empty()) return {};
    const std::string agent = sidechainAgentID(message.Raw);
    // There is no transcript to move and no file to name, so the id is switched without a move or
    // a check.
    if (std::string messageID = TrimSpace(message.SessionID); !messageID.empty() && messageID != current_) {
      current_ = messageID;
      config_.SessionID = messageID;
      id = std::move(messageID);
    }
    std::string uuid = jsonvalue::TrimmedStringValue(message.Raw.Get("uuid"));
    // A uuid is made even though nothing is written: the next message needs a tail to name as its
    // parent.
    if (uuid.empty()) {
      auto generated = filesystem::NewRandomUUID();
      if (!generated) return platform::Fail(platform::Error::Wrap(kErrInboundUUID, generated.error()));
      uuid = std::move(*generated);
    }
    rememberUUID(uuid);
    setTailLocked(id, agent, uuid);
    return {};
  }

  // Answers from memory after at most one scan per transcript path. Uuids recorded later are added
  // as they come, so the file does not have to be read again. Without persistence the path stays
  // empty and only uuids remembered by this recorder count.
  bool HasTranscriptUUID(std::string_view uuidView) const override {
    const std::string uuid = TrimSpace(uuidView);
    if (uuid.empty()) return false;
    std::string path;
    {
      std::shared_lock lock(mu_);
      if (persist()) path = transcriptPathLocked();
    }
    std::lock_guard lock(uuidsMu_);
    // The insert reports true only for a path not asked about before. The path is marked even if
    // its file cannot be opened, so it is not scanned later either.
    if (!path.empty() && uuidFiles_.insert(path).second) collectTranscriptUUIDs(path, uuids_);
    return uuids_.contains(uuid);
  }

  void rememberUUID(std::string_view uuid) {
    if (platform::IsBlank(uuid)) return;
    std::lock_guard lock(uuidsMu_);
    uuids_.insert(jsonvalue::Text(TrimSpace(uuid)));
  }
  // The entry's uuid; its own text when that needs no trimming, so the set
  // holds no second copy of the session's uuids.
  void rememberEntryUUID(const jsonvalue::Value& uuid) {
    const jsonvalue::Text text = jsonvalue::Text::Apart(uuid);
    if (platform::IsBlank(text)) return;
    // This must return before the lock below, because rememberUUID takes uuidsMu_ itself and the
    // mutex is not recursive.
    if (platform::TrimSpaceView(text).size() != text.size()) return rememberUUID(text.view());
    std::lock_guard lock(uuidsMu_);
    uuids_.insert(text);
  }

  // Rewrites the stored entry of a message that was recorded before. Neither the session id nor
  // the tail moves, and an entry without a uuid is left alone since it could not be matched to a
  // stored one.
  platform::Result<void> UpdateReceivedMessage(std::string_view fallback,
                                               const protocol::ReceivedMessage& message) override {
    jsonvalue::Object entry = transcriptEntryFromMessage(message);
    if (entry.IsNull() || entry.empty()) return {};
    std::unique_lock lock(mu_);
    std::string id = entrySessionIDLocked(entry, fallback);
    if (id.empty()) return {};
    entry.Set("sessionId", id);
    applyPlanSlugLocked(entry, id);
    if (jsonvalue::TrimmedStringValue(entry.Get("uuid")).empty() || !persist()) return {};
    return store_.updateTranscriptEntry(config_.CWD, id, entry);
  }

  // Deletes one entry and, if it was the tail of the main chain, finds a new tail so that the next
  // message does not name a removed parent.
  platform::Result<void> RemoveTranscriptMessage(std::string_view sessionID, std::string_view uuidView) override {
    std::string uuid = TrimSpace(uuidView);
    if (uuid.empty()) return {};
    std::unique_lock lock(mu_);
    std::string id = operationIDLocked(sessionID);
    if (id.empty()) return {};
    const bool wasTail = TrimSpace(lastUUID_) == uuid;
    if (!persist()) {
      // Without a transcript there is no earlier uuid to fall back to, so the next message starts
      // without a parent.
      if (wasTail) lastUUID_.clear();
      return {};
    }
    if (auto removed = store_.removeTranscriptMessage(config_.CWD, id, uuid); !removed) return removed;
    if (!wasTail) return {};
    // Read after the removal, so the answer cannot be the entry just deleted.
    auto last = store_.lastTranscriptUUID(config_.CWD, id);
    if (!last) return platform::Fail(last.error());
    lastUUID_ = *last;
    return {};
  }

  // Returns the size and preview of an encoded tool result and, with persistence, stores the whole
  // of it in the session's artifacts directory. Without persistence the preview is still filled in
  // and the path stays empty.
  platform::Result<PersistedToolResult> PersistToolResultContent(std::string_view sessionID,
                                                                 std::string_view toolUseID,
                                                                 const jsonvalue::Value& content,
                                                                 int64_t previewSize) override {
    if (platform::IsBlank(toolUseID)) return platform::Fail(std::string(kErrToolUseIDEmpty));
    std::unique_lock lock(mu_);
    std::string id = operationIDLocked(sessionID);
    if (id.empty()) return platform::Fail(std::string(kErrSessionIDEmpty));
    if (auto valid = checkIDLocked(id); !valid) return platform::Fail(valid.error());
    auto encoded = encodeToolResultContent(content);
    if (!encoded) return platform::Fail(encoded.error());
    if (previewSize < 1) previewSize = kDefaultPreviewSize;
    PersistedToolResult out;
    out.Size = static_cast<int64_t>(encoded->Bytes.size());
    // Sizes are in bytes of the encoded content. For 5000 bytes and a requested size of 0 the
    // preview is the first 2000 bytes and more remains; content of exactly 2000 bytes fits and
    // leaves nothing.
    out.HasMore = previewSize < out.Size;
    out.Preview = encoded->Bytes.substr(0, static_cast<size_t>(previewSize));
    if (!persist()) return out;
    auto path = writeToolResultFile(SessionArtifactsDir(config_.ConfigDir, config_.CWD, id), toolUseID, *encoded);
    if (!path) return platform::Fail(path.error());
    out.Path = std::move(*path);
    return out;
  }

  platform::Result<void> RecordContentReplacements(std::string_view sessionID,
                                                   std::span<const jsonvalue::Object> replacements) override {
    if (replacements.empty()) return {};
    std::unique_lock lock(mu_);
    if (!persist()) return {};
    std::string id = operationIDLocked(sessionID);
    if (id.empty()) return {};
    jsonvalue::List records = jsonvalue::List::New();
    for (const jsonvalue::Object& r : replacements) {
      // Null and empty records are left out; the others are cloned into the entry.
      if (!r.IsNull() && !r.empty()) records.Append(jsonvalue::CloneMap(r));
    }
    jsonvalue::Object entry{{"type", "content-replacement"}, {"sessionId", id}, {"replacements", std::move(records)}};
    return store_.appendTranscriptEntry(config_.CWD, id, entry);
  }

 private:
  // May be read without mu_, since DisablePersistence is not changed after construction.
  bool persist() const { return !config_.DisablePersistence; }

  // The first non-blank of the current, configured and resume ids, else the
  // fallback as given.
  std::string effectiveLocked(std::string_view fallback) const {
    std::string id = firstNonBlank({current_, config_.SessionID, config_.Resume});
    return id.empty() ? std::string(fallback) : id;
  }
  // The entry's own session id, else the effective one with |fallback|.
  std::string entrySessionIDLocked(const jsonvalue::Object& entry, std::string_view fallback) const {
    std::string id = jsonvalue::TrimmedStringValue(entry.Get("sessionId"));
    return id.empty() ? TrimSpace(effectiveLocked(fallback)) : id;
  }
  // An id given by the caller wins. The result is blank only if neither the caller nor the
  // recorder has one, and callers must handle that.
  std::string operationIDLocked(std::string_view sessionID) const {
    std::string id = TrimSpace(sessionID);
    return id.empty() ? TrimSpace(effectiveLocked("")) : id;
  }
  // An id names files only once it is checked; without persistence none does.
  platform::Result<void> checkIDLocked(std::string_view id) const {
    if (!persist()) return {};
    return ValidateSessionID(id);
  }
  std::string transcriptPathLocked() const {
    std::string id = effectiveLocked("");
    // A blank id passes and leads to the default transcript; one that cannot name a file gives an
    // empty path. The check is made directly because checkIDLocked accepts any id when persistence
    // is off.
    if (!ValidateSessionID(id)) return {};
    return platform::Join(projectDirLocked(), sessionIDOrDefault(id, false) + std::string(kTranscriptSuffix));
  }
  // Every snapshot and hook input asks for the transcript's path: the
  // working directory's links are resolved once per directory, not per ask.
  std::string projectDirLocked() const {
    // Callers may hold mu_ only as readers, so several can arrive here together; filling the cache
    // needs a lock of its own.
    std::lock_guard lock(projectDirMu_);
    if (!projectDirFor_ || projectDirFor_->first != config_.ConfigDir || projectDirFor_->second != config_.CWD) {
      projectDir_ = ProjectDir(config_.ConfigDir, config_.CWD);
      projectDirFor_.emplace(config_.ConfigDir, config_.CWD);
    }
    return projectDir_;
  }

  // A blank agent means the main chain, which has a single tail whatever the session id. A
  // sidechain without a tail yet gives an empty text.
  std::string tailLocked(std::string_view sessionID, std::string_view agent) const {
    if (platform::IsBlank(agent)) return TrimSpace(lastUUID_);
    auto it = sidechainTails_.find(sidechainKey(sessionID, agent));
    return it == sidechainTails_.end() ? std::string() : TrimSpace(it->second);
  }
  void setTailLocked(std::string_view sessionID, std::string_view agent, std::string_view uuid) {
    std::string u = TrimSpace(uuid);
    if (platform::IsBlank(agent)) {
      lastUUID_ = std::move(u);
    } else if (u.empty()) {
      // Erasing makes the sidechain count as having no tail, so adoptTailLocked will look on disk
      // for it again.
      sidechainTails_.erase(sidechainKey(sessionID, agent));
    } else {
      sidechainTails_[sidechainKey(sessionID, agent)] = std::move(u);
    }
  }
  // An empty tail continues the chain already on disk (a resumed session, a
  // sidechain after a restart).
  platform::Result<void> adoptTailLocked(std::string_view sessionID, std::string_view agent,
                                         const jsonvalue::Object& entry) {
    // Once a tail is known the disk is not asked again. If the transcript has none either, the
    // tail stays empty and the next entry repeats the lookup.
    if (!persist() || platform::IsBlank(sessionID) || !tailLocked(sessionID, agent).empty()) return {};
    auto last = store_.lastTranscriptUUIDForEntry(config_.CWD, sessionID, entry);
    if (!last) return platform::Fail(last.error());
    setTailLocked(sessionID, agent, *last);
    return {};
  }

  // Without a getter the entry keeps the slug it came with. With one, the getter decides: a blank
  // answer removes the slug, any other replaces it.
  void applyPlanSlugLocked(jsonvalue::Object& entry, std::string_view sessionID) const {
    if (!planSlug_) return;
    std::string slug = TrimSpace(planSlug_(sessionID));
    if (slug.empty()) {
      entry.Erase("slug");
    } else {
      entry.Set("slug", std::move(slug));
    }
  }

  // The configured title is written once per valid session id, right after
  // the session's first recorded entry; a failure is tried again next time.
  platform::Result<void> applyCustomTitleLocked(std::string_view sessionID) {
    const std::string title = TrimSpace(config_.Title);
    if (!persist() || title.empty() || !isValidSessionUUID(sessionID) || titleApplied_.contains(std::string(sessionID))) {
      return {};
    }
    if (auto renamed = NewStore(config_.ConfigDir)->Rename(sessionID, title, config_.CWD); !renamed) return renamed;
    titleApplied_.insert(std::string(sessionID));
    return {};
  }

  // Compares only with the last value recorded for the session: "normal", "normal", "coordinator",
  // "normal" writes three entries, since the second changes nothing. |recorded| is one of the
  // recorder's own maps and is touched only after mu_ is taken.
  platform::Result<void> recordSettingOnce(std::string_view sessionID, std::map<std::string, std::string>& recorded,
                                           const std::string& value, std::string_view type, std::string_view key) {
    std::unique_lock lock(mu_);
    std::string id = operationIDLocked(sessionID);
    if (id.empty()) return {};
    auto it = recorded.find(id);
    if (it != recorded.end() && it->second == value) return {};
    if (persist()) {
      jsonvalue::Object entry{{"type", type}, {key, value}, {"sessionId", id}};
      if (auto appended = store_.appendTranscriptEntry(config_.CWD, id, entry); !appended) return appended;
    }
    // Remembered only after the append succeeded, so a failed write is tried again on the next
    // call.
    recorded[id] = value;
    return {};
  }

  // What the next file snapshot needs: the message being backed up, the latest backup record per
  // path and the highest version handed out per path.
  struct FileHistoryTracker {
    std::map<std::string, jsonvalue::Object> Backups;  // the latest backup of every tracked path
    std::string MessageID;
    std::map<std::string, int64_t> Versions;
  };

  static std::map<std::string, jsonvalue::Object> cloneBackups(const std::map<std::string, jsonvalue::Object>& b) {
    std::map<std::string, jsonvalue::Object> out;
    for (const auto& [path, backup] : b) out.emplace(path, jsonvalue::CloneMap(backup));
    return out;
  }

  // Built on first use from the stored log's last snapshot; kept afterwards.
  platform::Result<void> fileHistoryTrackerLocked(const std::string& sessionID) {
    if (fileHistory_) return {};
    FileHistoryTracker t;
    auto log = NewStore(config_.ConfigDir)->LoadLog(sessionID, config_.CWD);
    if (!log) return platform::Fail(log.error());
    if (*log && !(*log)->FileHistorySnapshots.empty()) {
      const jsonvalue::Object& last = (*log)->FileHistorySnapshots.back();
      t.MessageID = jsonvalue::TrimmedStringValue(last.Get("messageId"));
      const jsonvalue::Value* tracked = last.Find("trackedFileBackups");
      // Both spellings of the key are accepted; the second is read only when the first gives no
      // value.
      if (tracked == nullptr || !tracked->IsPresent()) tracked = last.Find("tracked_file_backups");
      if (tracked != nullptr && tracked->IsObject()) {
        for (const auto& member : tracked->AsObject()) {
          // A path without a usable record is treated as untracked, so its next change is backed
          // up afresh.
          if (!member.value.IsObject() || member.value.AsObject().empty()) continue;
          t.Backups[std::string(member.key)] = jsonvalue::CloneMap(member.value.AsObject());
          const jsonvalue::Value& v = member.value.Get("version");
          const int64_t version = jsonvalue::IntValueLenient(v);
          // The map starts a new path at 0, so a negative version in the log cannot pull the count
          // below that.
          t.Versions[std::string(member.key)] = std::max(t.Versions[std::string(member.key)], version);
        }
      }
    }
    // Stored only when everything has loaded: after a failed load the tracker stays unset and the
    // next checkpoint tries again.
    fileHistory_ = std::move(t);
    return {};
  }

  // Must stay declared before store_: members are initialized in this order, and the constructor
  // builds store_ from config_.ConfigDir.
  Config config_;
  TranscriptLog store_;
  std::optional<FileHistoryTracker> fileHistory_;
  mutable std::shared_mutex mu_;
  std::string current_;
  // The tail of the main chain, named as parent by the next entry that brings none; empty until an
  // entry is recorded or a stored tail is adopted.
  std::string lastUUID_;
  std::function<std::string(std::string_view)> planSlug_;
  // The last value recorded per session id, here and in agentSettings_, so that repeats are not
  // written again.
  std::map<std::string, std::string> modes_;
  std::map<std::string, std::string> agentSettings_;
  // Tail uuids of the subagent chains, keyed by sidechainKey.
  std::map<std::string, std::string> sidechainTails_;
  // Session ids whose title needs no further writing, either because it was applied or because
  // ReAppendMetadata repeated it.
  std::set<std::string> titleApplied_;
  // Every uuid written here or found in a transcript of the session ids in
  // uuidFiles_ (scanned once each, on the first question after a switch).
  mutable std::mutex projectDirMu_;
  mutable std::optional<std::pair<std::string, std::string>> projectDirFor_;  // config dir, cwd
  mutable std::string projectDir_;
  mutable std::mutex uuidsMu_;
  mutable std::unordered_set<jsonvalue::Text> uuids_;
  mutable std::set<std::string> uuidFiles_;
};

}  // namespace

std::shared_ptr<Recorder> NewRecorder(Config config) { return std::make_shared<FileRecorder>(std::move(config)); }

// Without persistence no id names a file, so every configuration passes. Otherwise both ids must
// be usable as file names; blank ones pass, which allows a configuration that names no session
// yet. NewRecorder does not run this check itself.
platform::Result<void> ValidateConfig(const Config& config) {
  if (config.DisablePersistence) return {};
  if (auto valid = ValidateSessionID(config.SessionID); !valid) return valid;
  return ValidateSessionID(config.Resume);
}

}  // namespace quarn::session
