#pragma once

// A transcript recorder for tests: every call is logged and passed on to the
// real recorder, which writes files only when the test gives it a
// ConfigDir (else persistence is off); any operation can be made to fail on
// demand.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/recorder.h"

namespace quarn::testing {

struct RecorderCall {
  std::string Op;         // the operation's name, e.g. "RecordReceivedMessage"
  std::string SessionID;  // the session or fallback id given
  std::string UUID;       // the message uuid, when the call carries one
  std::string Type;       // the message type, when the call carries one
  jsonvalue::Object Raw;  // the message or payload object, when there is one
};

class RecordingRecorder final : public session::Recorder {
 public:
  explicit RecordingRecorder(session::Config config = {.SessionID = "sess"});

  // Makes every later call of |op| fail with |message|.
  void FailOn(const std::string& op, std::string message);
  std::vector<RecorderCall> Calls() const;
  std::vector<RecorderCall> CallsOf(const std::string& op) const;
  // While hidden, CurrentSessionID answers only its fallback, as a recorder
  // that has no session yet.
  void HideCurrentSessionID(bool hidden);

  std::string CurrentSessionID(std::string_view fallback) const override;
  std::string SessionID() const override;
  std::string ResumeID() const override;
  std::string CWD() const override;
  session::RecorderSnapshot Snapshot() const override;
  void SetPlanSlugGetter(std::function<std::string(std::string_view)> getter) override;
  platform::Result<void> RecordFileCheckpoint(std::string_view sessionID, std::string_view messageID,
                                              bool existed, std::string_view original,
                                              std::string_view path) override;
  platform::Result<void> UpdateSessionID(std::string_view sessionID) override;
  std::string TranscriptPath() const override;
  platform::Result<void> ReAppendMetadata(std::string_view sessionID) override;
  platform::Result<void> RecordMode(std::string_view sessionID, std::string_view mode) override;
  platform::Result<void> RecordAgentSetting(std::string_view sessionID,
                                            std::string_view setting) override;
  platform::Result<jsonvalue::Object> PrepareOutboundPayload(const jsonvalue::Object& payload,
                                                             std::string_view sessionID) override;
  platform::Result<void> RecordReceivedMessage(std::string_view fallback,
                                               const protocol::ReceivedMessage& message) override;
  platform::Result<void> UpdateReceivedMessage(std::string_view fallback,
                                               const protocol::ReceivedMessage& message) override;
  platform::Result<void> RemoveTranscriptMessage(std::string_view sessionID,
                                                 std::string_view uuid) override;
  platform::Result<session::PersistedToolResult> PersistToolResultContent(
      std::string_view sessionID, std::string_view toolUseID, const jsonvalue::Value& content,
      int64_t previewSize) override;
  platform::Result<void> RecordContentReplacements(
      std::string_view sessionID, std::span<const jsonvalue::Object> replacements) override;

 private:
  // Logs the call; the configured failure for |op|, if any.
  std::optional<platform::Error> log(RecorderCall call);

  std::shared_ptr<session::Recorder> inner_;
  mutable std::mutex mu_;
  std::vector<RecorderCall> calls_;
  std::map<std::string, std::string> failures_;
  bool hidden_ = false;
};

}  // namespace quarn::testing
