/*
 * Wraps the recorder from session::NewRecorder so a test can see what was asked of it and make
 * chosen operations fail. An operation that returns a platform::Result first goes through log(),
 * which stores a RecorderCall and looks for a failure set by FailOn; only when there is none does
 * inner_ do the work. The plain getters and SetPlanSlugGetter go to inner_ without leaving an
 * entry. mu_ guards calls_, failures_ and hidden_, and is released before inner_ is called.
 */
#include "support/session/recording_recorder.h"

namespace quarn::testing {

namespace {

// Without a directory of the test's own nothing is written to disk.
session::Config inMemoryUnlessGivenADirectory(session::Config config) {
  // A config with a directory keeps whatever DisablePersistence the test chose; one without is
  // forced to true, even if the test had set false.
  if (config.ConfigDir.empty()) config.DisablePersistence = true;
  return config;
}

}  // namespace

RecordingRecorder::RecordingRecorder(session::Config config)
    : inner_(session::NewRecorder(inMemoryUnlessGivenADirectory(std::move(config)))) {}

// The failure stays in force for the life of the recorder, and a second call for the same |op|
// replaces the message. |op| has to equal the literal that the method passes to log(), such as
// "RecordMode"; any other spelling matches nothing.
void RecordingRecorder::FailOn(const std::string& op, std::string message) {
  std::lock_guard lock(mu_);
  failures_[op] = std::move(message);
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<RecorderCall> RecordingRecorder::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecorderCall> RecordingRecorder::CallsOf(const std::string& op) const {
  std::vector<RecorderCall> out;
  // Calls() takes and releases mu_ itself. Locking here as well would deadlock, because std::mutex
  // is not recursive.
  for (auto& c : Calls()) {
    if (c.Op == op) out.push_back(c);
  }
  return out;
}

std::optional<platform::Error> RecordingRecorder::log(RecorderCall call) {
  std::lock_guard lock(mu_);
  // The lookup has to come before the move below, which may leave call.Op empty. Growing calls_
  // does not disturb the iterator, since it points into failures_.
  auto it = failures_.find(call.Op);
  // The entry is added before the failure is decided, so a call that is made to fail still shows
  // up in Calls().
  calls_.push_back(std::move(call));
  if (it == failures_.end()) return std::nullopt;
  return platform::Error(it->second);
}

// Returns from the enclosing method when log() reports a failure, so inner_ never sees that call.
// Callers wrap the RecorderCall in an extra pair of parentheses because the preprocessor would
// otherwise split its braces at the commas into several macro arguments.
#define QUARN_FAIL_IF(call)                     \
  if (auto err = log(call)) return platform::Fail(*err)

std::string RecordingRecorder::CurrentSessionID(std::string_view fallback) const {
  {
    // The inner block ends the lock before inner_ is asked.
    std::lock_guard lock(mu_);
    if (hidden_) return std::string(fallback);
  }
  return inner_->CurrentSessionID(fallback);
}

void RecordingRecorder::HideCurrentSessionID(bool hidden) {
  std::lock_guard lock(mu_);
  hidden_ = hidden;
}
std::string RecordingRecorder::SessionID() const { return inner_->SessionID(); }
std::string RecordingRecorder::ResumeID() const { return inner_->ResumeID(); }
std::string RecordingRecorder::CWD() const { return inner_->CWD(); }
session::RecorderSnapshot RecordingRecorder::Snapshot() const { return inner_->Snapshot(); }
void RecordingRecorder::SetPlanSlugGetter(std::function<std::string(std::string_view)> getter) {
  inner_->SetPlanSlugGetter(std::move(getter));
}
platform::Result<void> RecordingRecorder::RecordFileCheckpoint(std::string_view sessionID,
                                                               std::string_view messageID, bool existed,
                                                               std::string_view original,
                                                               std::string_view path) {
  // Only the two ids are logged; existed, original and path reach inner_ but not the entry.
  QUARN_FAIL_IF((RecorderCall{"RecordFileCheckpoint", std::string(sessionID), std::string(messageID)}));
  return inner_->RecordFileCheckpoint(sessionID, messageID, existed, original, path);
}
platform::Result<void> RecordingRecorder::UpdateSessionID(std::string_view sessionID) {
  QUARN_FAIL_IF((RecorderCall{"UpdateSessionID", std::string(sessionID)}));
  return inner_->UpdateSessionID(sessionID);
}
std::string RecordingRecorder::TranscriptPath() const { return inner_->TranscriptPath(); }
platform::Result<void> RecordingRecorder::ReAppendMetadata(std::string_view sessionID) {
  QUARN_FAIL_IF((RecorderCall{"ReAppendMetadata", std::string(sessionID)}));
  return inner_->ReAppendMetadata(sessionID);
}
platform::Result<void> RecordingRecorder::RecordMode(std::string_view sessionID, std::string_view mode) {
  // The empty string fills the UUID place so that the mode lands in Type. RecordAgentSetting
  // stores its setting the same way.
  QUARN_FAIL_IF((RecorderCall{"RecordMode", std::string(sessionID), "", std::string(mode)}));
  return inner_->RecordMode(sessionID, mode);
}
platform::Result<void> RecordingRecorder::RecordAgentSetting(std::string_view sessionID,
                                                             std::string_view setting) {
  QUARN_FAIL_IF((RecorderCall{"RecordAgentSetting", std::string(sessionID), "", std::string(setting)}));
  return inner_->RecordAgentSetting(sessionID, setting);
}
platform::Result<jsonvalue::Object> RecordingRecorder::PrepareOutboundPayload(
    const jsonvalue::Object& payload, std::string_view sessionID) {
  // Raw holds the payload as it was given, not the one inner_ returns.
  QUARN_FAIL_IF((RecorderCall{"PrepareOutboundPayload", std::string(sessionID), "", "", payload}));
  return inner_->PrepareOutboundPayload(payload, sessionID);
}
platform::Result<void> RecordingRecorder::RecordReceivedMessage(std::string_view fallback,
                                                                const protocol::ReceivedMessage& m) {
  // SessionID in the entry is the fallback passed in, whatever session the message itself may
  // carry.
  QUARN_FAIL_IF((RecorderCall{"RecordReceivedMessage", std::string(fallback), m.UUID, m.Type, m.Raw}));
  return inner_->RecordReceivedMessage(fallback, m);
}
platform::Result<void> RecordingRecorder::UpdateReceivedMessage(std::string_view fallback,
                                                                const protocol::ReceivedMessage& m) {
  QUARN_FAIL_IF((RecorderCall{"UpdateReceivedMessage", std::string(fallback), m.UUID, m.Type, m.Raw}));
  return inner_->UpdateReceivedMessage(fallback, m);
}
platform::Result<void> RecordingRecorder::RemoveTranscriptMessage(std::string_view sessionID,
                                                                  std::string_view uuid) {
  QUARN_FAIL_IF((RecorderCall{"RemoveTranscriptMessage", std::string(sessionID), std::string(uuid)}));
  return inner_->RemoveTranscriptMessage(sessionID, uuid);
}
platform::Result<session::PersistedToolResult> RecordingRecorder::PersistToolResultContent(
    std::string_view sessionID, std::string_view toolUseID, const jsonvalue::Value& content,
    int64_t previewSize) {
  // The tool use id is kept in the entry's UUID field, so tests look for it there.
  QUARN_FAIL_IF((RecorderCall{"PersistToolResultContent", std::string(sessionID), std::string(toolUseID)}));
  return inner_->PersistToolResultContent(sessionID, toolUseID, content, previewSize);
}
platform::Result<void> RecordingRecorder::RecordContentReplacements(
    std::string_view sessionID, std::span<const jsonvalue::Object> replacements) {
  QUARN_FAIL_IF((RecorderCall{"RecordContentReplacements", std::string(sessionID)}));
  return inner_->RecordContentReplacements(sessionID, replacements);
}

#undef QUARN_FAIL_IF

}  // namespace quarn::testing
