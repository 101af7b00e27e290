#include "session/recorder.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::session {
namespace {

using platform::TrimSpace;

constexpr int64_t kDefaultPreviewSize = 2000;

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

bool missingOrNull(const jsonvalue::Object& o, std::string_view key) {
  const jsonvalue::Value* v = o.Find(key);
  return v == nullptr || v->IsAbsent();
}

// The stand-in: every write is skipped, as with persistence off.
class MemoryRecorder final : public Recorder {
 public:
  explicit MemoryRecorder(Config config) : config_(std::move(config)) {
    config_.CWD = platform::IsBlank(config_.CWD) ? "." : platform::Clean(TrimSpace(config_.CWD));
    current_ = firstNonBlank({config_.SessionID, config_.Resume});
  }

  std::string CurrentSessionID(std::string_view fallback) const override {
    std::shared_lock lock(mu_);
    return currentLocked(fallback);
  }
  std::string SessionID() const override { return TrimSpace(config_.SessionID); }
  std::string ResumeID() const override { return TrimSpace(config_.Resume); }
  std::string CWD() const override { return config_.CWD; }
  RecorderSnapshot Snapshot() const override {
    std::shared_lock lock(mu_);
    return RecorderSnapshot{config_, currentLocked(""), lastUUID_, ""};
  }
  void SetPlanSlugGetter(std::function<std::string(std::string_view)> getter) override {
    std::unique_lock lock(mu_);
    planSlug_ = std::move(getter);
  }
  platform::Result<void> RecordFileCheckpoint(std::string_view, std::string_view, bool,
                                              std::string_view, std::string_view) override {
    return {};
  }
  platform::Result<void> UpdateSessionID(std::string_view sessionID) override {
    std::string id = TrimSpace(sessionID);
    if (id.empty()) return {};
    std::unique_lock lock(mu_);
    current_ = std::move(id);
    return {};
  }
  std::string TranscriptPath() const override { return {}; }
  platform::Result<void> ReAppendMetadata(std::string_view) override { return {}; }
  platform::Result<void> RecordMode(std::string_view sessionID, std::string_view mode) override {
    std::string m = TrimSpace(mode);
    if (m != "normal" && m != "coordinator") return {};
    std::unique_lock lock(mu_);
    modes_[currentLocked(sessionID, true)] = std::move(m);
    return {};
  }
  platform::Result<void> RecordAgentSetting(std::string_view sessionID,
                                            std::string_view setting) override {
    std::string s = TrimSpace(setting);
    if (s.empty()) return {};
    std::unique_lock lock(mu_);
    agentSettings_[currentLocked(sessionID, true)] = std::move(s);
    return {};
  }

  platform::Result<jsonvalue::Object> PrepareOutboundPayload(const jsonvalue::Object& payload,
                                                             std::string_view sessionID) override {
    if (payload.empty()) return jsonvalue::Object();
    jsonvalue::Object out = jsonvalue::CloneMap(payload);
    std::unique_lock lock(mu_);
    std::string id = jsonvalue::TrimmedStringValue(out.Get("session_id"));
    if (id.empty()) id = currentLocked(sessionID);
    if (id.empty()) return platform::Fail(std::string(kErrSessionIDEmpty));
    out.Set("session_id", id);
    if (jsonvalue::TrimmedStringValue(out.Get("uuid")).empty()) {
      auto uuid = platform::NewUUIDv4();
      if (!uuid) {
        return platform::Fail(platform::Error::Wrap("session: generate outbound uuid failed: ", uuid.error()));
      }
      out.Set("uuid", *uuid);
    }
    if (missingOrNull(out, "timestamp")) {
      out.Set("timestamp", platform::FormatRFC3339Nano(platform::Now()));
    }
    if (missingOrNull(out, "parentUuid") && !lastUUID_.empty()) out.Set("parentUuid", lastUUID_);
    current_ = id;
    lastUUID_ = jsonvalue::TrimmedStringValue(out.Get("uuid"));
    return out;
  }

  platform::Result<void> RecordReceivedMessage(std::string_view,
                                               const protocol::ReceivedMessage& message) override {
    std::string uuid = TrimSpace(message.UUID);
    if (uuid.empty()) return {};
    std::unique_lock lock(mu_);
    lastUUID_ = std::move(uuid);
    return {};
  }
  platform::Result<void> UpdateReceivedMessage(std::string_view,
                                               const protocol::ReceivedMessage&) override {
    return {};
  }
  platform::Result<void> RemoveTranscriptMessage(std::string_view, std::string_view uuid) override {
    std::string u = TrimSpace(uuid);
    if (u.empty()) return {};
    std::unique_lock lock(mu_);
    if (lastUUID_ == u) lastUUID_.clear();
    return {};
  }
  platform::Result<PersistedToolResult> PersistToolResultContent(std::string_view sessionID,
                                                                 std::string_view toolUseID,
                                                                 const jsonvalue::Value& content,
                                                                 int64_t previewSize) override {
    if (platform::IsBlank(toolUseID)) return platform::Fail(std::string(kErrToolUseIDEmpty));
    if (CurrentSessionID(sessionID).empty()) return platform::Fail(std::string(kErrSessionIDEmpty));
    if (previewSize < 1) previewSize = kDefaultPreviewSize;
    std::string text = content.IsString() ? std::string(content.AsString()) : jsonvalue::Stringify(content);
    PersistedToolResult out;
    out.Size = static_cast<int64_t>(text.size());
    out.HasMore = out.Size > previewSize;
    out.Preview = text.substr(0, static_cast<size_t>(previewSize));
    return out;
  }
  platform::Result<void> RecordContentReplacements(std::string_view,
                                                   std::span<const jsonvalue::Object>) override {
    return {};
  }

 private:
  // With |ownWhenBlank| a blank id stands for the recorder's own session.
  std::string currentLocked(std::string_view fallback, bool ownWhenBlank = false) const {
    if (ownWhenBlank && !platform::IsBlank(fallback)) return TrimSpace(fallback);
    return firstNonBlank({current_, config_.SessionID, config_.Resume, fallback});
  }

  Config config_;
  mutable std::shared_mutex mu_;
  std::string current_;
  std::string lastUUID_;
  std::function<std::string(std::string_view)> planSlug_;
  std::map<std::string, std::string> modes_;
  std::map<std::string, std::string> agentSettings_;
};

}  // namespace

std::shared_ptr<Recorder> NewRecorder(Config config) {
  return std::make_shared<MemoryRecorder>(std::move(config));
}

std::optional<std::set<std::string>> PreservedSegment::WalkUUIDs(
    const std::function<std::optional<std::string>(const std::string&)>& parentOf) const {
  std::set<std::string> seen;
  std::string at = TrimSpace(TailUUID);
  const std::string head = TrimSpace(HeadUUID);
  while (!at.empty()) {
    if (!seen.insert(at).second) return std::nullopt;
    if (at == head) return seen;
    auto parent = parentOf(at);
    if (!parent) return std::nullopt;
    at = TrimSpace(*parent);
  }
  return std::nullopt;
}

std::optional<PreservedSegment> DecodePreservedSegmentMetadata(const jsonvalue::Object& metadata) {
  const jsonvalue::Value& seg = metadata.Get("preservedSegment");
  PreservedSegment out{jsonvalue::TrimmedStringValue(seg.Get("anchorUuid")),
                       jsonvalue::TrimmedStringValue(seg.Get("headUuid")),
                       jsonvalue::TrimmedStringValue(seg.Get("tailUuid"))};
  if (out.AnchorUUID.empty() || out.HeadUUID.empty() || out.TailUUID.empty()) return std::nullopt;
  return out;
}

void ZeroAssistantUsage(jsonvalue::Object& raw) {
  if (jsonvalue::StringValue(raw.Get("type")) != protocol::kMessageAssistant) return;
  jsonvalue::Object message = raw.Get("message").AsObject();
  if (message.empty()) return;
  jsonvalue::Object usage = jsonvalue::MapValue(message.Get("usage"));
  if (usage.IsNull()) usage = jsonvalue::Object::New();
  for (std::string_view key : {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                               "cache_read_input_tokens"}) {
    usage.Set(key, jsonvalue::Value(0));
  }
  message.Set("usage", std::move(usage));
  raw.Set("message", std::move(message));
}

}  // namespace quarn::session
