#pragma once

// The transcript recorder of one session: the operations the conversation
// record and the runtime call. It stamps every entry with its uuid, parent
// link, timestamp and session id, keeps the tail of each chain and appends
// the entries to the session's transcript files.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "session/chain.h"

namespace quarn::session {

inline constexpr std::string_view kErrSessionIDEmpty = "session: session id is empty";
inline constexpr std::string_view kErrRecorderNotInitialized = "session: recorder is not initialized";
inline constexpr std::string_view kErrToolUseIDEmpty = "session: tool_use_id is empty";

struct Config {
  std::string CWD;
  std::string Resume;
  std::string ResumeAt;
  std::string SessionID;
  std::string ConfigDir;
  std::string Title;
  bool DisablePersistence = false;
};

// A copy of the recorder's configuration with its current state.
struct RecorderSnapshot {
  session::Config Config;
  std::string CurrentSessionID;
  std::string LastUUID;
  std::string TranscriptPath;
};

// Where a tool result's content was stored, and its preview.
struct PersistedToolResult {
  std::string Path;
  int64_t Size = 0;
  std::string Preview;
  bool HasMore = false;  // the content is longer than the preview
};

// Writes the transcript of one session. An empty session id given to an
// operation stands for the recorder's current one.
class Recorder {
 public:
  virtual ~Recorder() = default;

  // The current id, else the configured id, else the resume id, else the
  // fallback, each trimmed.
  virtual std::string CurrentSessionID(std::string_view fallback) const = 0;
  virtual std::string SessionID() const = 0;
  virtual std::string ResumeID() const = 0;
  virtual std::string CWD() const = 0;
  virtual RecorderSnapshot Snapshot() const = 0;
  virtual void SetPlanSlugGetter(std::function<std::string(std::string_view)> getter) = 0;
  virtual platform::Result<void> RecordFileCheckpoint(std::string_view sessionID,
                                                      std::string_view messageID, bool existed,
                                                      std::string_view originalContent,
                                                      std::string_view path) = 0;
  // A non-blank id that differs from the current one becomes current.
  virtual platform::Result<void> UpdateSessionID(std::string_view sessionID) = 0;
  virtual std::string TranscriptPath() const = 0;
  virtual platform::Result<void> ReAppendMetadata(std::string_view sessionID) = 0;
  // Only "normal" and "coordinator" are recorded, once per change.
  virtual platform::Result<void> RecordMode(std::string_view sessionID, std::string_view mode) = 0;
  virtual platform::Result<void> RecordAgentSetting(std::string_view sessionID,
                                                    std::string_view setting) = 0;
  // An empty payload gives a null object. Otherwise a copy stamped with
  // "session_id", "uuid", "timestamp" and "parentUuid" where missing.
  virtual platform::Result<jsonvalue::Object> PrepareOutboundPayload(
      const jsonvalue::Object& payload, std::string_view sessionID) = 0;
  virtual platform::Result<void> RecordReceivedMessage(std::string_view fallbackSessionID,
                                                       const protocol::ReceivedMessage& message) = 0;
  virtual platform::Result<void> UpdateReceivedMessage(std::string_view fallbackSessionID,
                                                       const protocol::ReceivedMessage& message) = 0;
  virtual platform::Result<void> RemoveTranscriptMessage(std::string_view sessionID,
                                                         std::string_view uuid) = 0;
  // Whether |uuid| names an entry this recorder wrote or one of the current
  // session's transcript.
  virtual bool HasTranscriptUUID(std::string_view uuid) const {
    (void)uuid;
    return false;
  }
  // A preview size below 1 means 2000.
  virtual platform::Result<PersistedToolResult> PersistToolResultContent(
      std::string_view sessionID, std::string_view toolUseID, const jsonvalue::Value& content,
      int64_t previewSize) = 0;
  virtual platform::Result<void> RecordContentReplacements(
      std::string_view sessionID, std::span<const jsonvalue::Object> replacements) = 0;
};

// The recorder of a session: the working directory cleaned ("." when blank),
// the current id the first non-blank of the configured id and the resume id.
// With DisablePersistence the bookkeeping runs and no file is read or written.
std::shared_ptr<Recorder> NewRecorder(Config config);

// With persistence on, the configured session and resume ids must be able to
// name transcript files (ValidateSessionID).
platform::Result<void> ValidateConfig(const Config& config);

}  // namespace quarn::session
