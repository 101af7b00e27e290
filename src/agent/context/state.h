#pragma once

// The conversation record of one agent session: the transcript list, the
// model-context list from which the next request is built, model settings of
// the session and the turn, usage totals, attempt-scoped state and the
// runtime references of the context.
//
// One reader-writer lock guards the record. It is taken before the
// compaction state's lock, and held across the recorder call only at turn
// start; every other transcript write happens after it is released.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/compact/state.h"
#include "agent/context/message_list.h"
#include "agent/runtime/bootstrap/state.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/config.h"
#include "quarn/protocol/message.h"
#include "session/recorder.h"

namespace quarn::mcpclient {
class Registry;
}
namespace quarn::workspace {
class Registry;
}

namespace quarn::context {

inline constexpr std::string_view kErrRecorderNotInitialized =
    "conversation: session recorder is not initialized";

using ReadFileState = std::map<std::string, int64_t>;

// The turn as the loop reports it. Keys "attempt", "has_assistant",
// "pending_continuation", "pending_continuation_kind", "pending_tool_use_ids",
// "prevent_continuation", "recovery_kind", "structured_output_active", each
// left out when empty.
struct TurnState {
  int64_t Attempt = 0;
  bool HasAssistant = false;
  bool PendingContinuation = false;
  std::string PendingContinuationKind;
  std::vector<std::string> PendingToolUseIDs;
  bool PreventContinuation = false;
  std::string RecoveryKind;
  bool StructuredOutputActive = false;

  jsonvalue::Object ToMap() const;
  bool operator==(const TurnState&) const = default;
};
TurnState DecodeTurnState(const jsonvalue::Object& object);

// The loop's last transition. Keys "reason", "attempt", "committed",
// "continuation_count", "pct", "turn_tokens", "budget",
// "diminishing_returns", "duration_ms", each left out when empty.
struct Transition {
  std::string Reason;
  int64_t Attempt = 0;
  int64_t Committed = 0;
  int64_t ContinuationCount = 0;
  int64_t Pct = 0;
  int64_t TurnTokens = 0;
  int64_t Budget = 0;
  bool DiminishingReturns = false;
  int64_t DurationMS = 0;

  jsonvalue::Object ToMap() const;
  bool operator==(const Transition&) const = default;
};
Transition DecodeTransition(const jsonvalue::Object& object);

// What one model attempt changes.
struct AttemptScopedState {
  jsonvalue::Value LastStopReason;
  bool OrphanedPermissionSet = false;
  std::vector<protocol::PermissionDenial> PermissionDenials;
  bool StreamUsageActive = false;
  bool StreamUsageSeen = false;
  jsonvalue::Object TurnUsage;  // null when empty
};

// What a retried attempt returns to.
struct RecoveryBaseline {
  AttemptScopedState AttemptState;
  std::vector<std::string> DiscoveredSkillNames;  // sorted
  std::vector<std::string> LoadedMemoryPaths;     // sorted
  context::ReadFileState ReadFileState;
  jsonvalue::Value StructuredOutputTool;
};

// A copy of the record. Messages are shared values: never change their
// payloads or raw objects.
struct ConversationSnapshot {
  std::optional<std::vector<std::string>> DiscoveredSkillNames;  // sorted; absent when empty
  jsonvalue::Value LastStopReason;
  std::optional<std::vector<std::string>> LoadedMemoryPaths;  // sorted; absent when empty
  std::vector<protocol::ReceivedMessage> Messages;
  std::vector<protocol::ReceivedMessage> MutableMessages;
  bool OrphanedPermissionSet = false;
  std::vector<protocol::PermissionDenial> PermissionDenials;
  context::ReadFileState ReadFileState;
  std::optional<context::Transition> Transition;
  context::TurnState TurnState;
  jsonvalue::Object TotalUsage;  // null when empty
  jsonvalue::Object TurnUsage;   // null when empty
};

struct Config {
  std::shared_ptr<bootstrap::State> Bootstrap;
  std::shared_ptr<mcpclient::Registry> MCP;
  std::shared_ptr<compact::State> CompactState;  // a new one when null
  provider::Config Model;
  std::shared_ptr<workspace::Registry> Project;
  std::shared_ptr<session::Recorder> Session;
};

class State {
 public:
  explicit State(Config config);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // --- Turns -------------------------------------------------------------

  // Starts a user turn: full reset, the payload prepared by the recorder,
  // each typed extra message into the model-context list, then the decoded
  // payload into both lists. A null result without error: no payload.
  platform::Result<jsonvalue::Object> BeginTurn(const jsonvalue::Object& payload,
                                                std::string_view sessionID,
                                                std::span<const protocol::ReceivedMessage> extra = {});
  // Continues the same turn: keeps the turn's overrides, skills and denials.
  platform::Result<jsonvalue::Object> BeginContinuationTurn(const jsonvalue::Object& payload,
                                                            std::string_view sessionID);
  platform::Result<void> BeginLocalTurn(std::string_view sessionID);
  void ResetAttemptScopedState();
  RecoveryBaseline SnapshotRecoveryBaseline() const;
  void RestoreRecoveryBaseline(const RecoveryBaseline& baseline);
  ConversationSnapshot Snapshot() const;
  // Calls |visit| on each API-context message in order, under the read lock,
  // until it returns false; |visit| must not call back into the state. Spares
  // the copy of both lists that Snapshot makes.
  void VisitMutableMessages(const std::function<bool(const protocol::ReceivedMessage&)>& visit) const;
  // As VisitMutableMessages, newest message first.
  void VisitMutableMessagesNewestFirst(
      const std::function<bool(const protocol::ReceivedMessage&)>& visit) const;
  // The same over the transcript list.
  void VisitMessagesNewestFirst(const std::function<bool(const protocol::ReceivedMessage&)>& visit) const;
  // Calls |visit| with the index of each API-context message from the first
  // that may differ from the list |mark| was taken of (all for a new mark),
  // under the read lock, and returns that index; |mark| is then the list as
  // visited. |visit| must not call back into the state.
  size_t VisitMutableMessagesSince(
      MessageList::Mark& mark,
      const std::function<void(size_t, const protocol::ReceivedMessage&)>& visit) const;
  // Whether |uuid| names a message of the record or an entry of the
  // session's transcript.
  bool HasMessageUUID(std::string_view uuid) const;
  // Copies of one part of the snapshot, for callers that need no more.
  std::vector<protocol::ReceivedMessage> MutableMessages() const;
  // The API-context list sharing the record's messages: a pointer a message.
  MessageList MutableMessageList() const;
  std::vector<protocol::PermissionDenial> PermissionDenials() const;
  void SetTransition(const std::optional<context::Transition>& transition);
  void SetTurnState(const context::TurnState& state);

  // --- Model settings ------------------------------------------------------

  provider::Config Model() const;
  void ApplyModelSelection(std::string_view model, std::string_view planModel);
  void ApplyTurnModelOverride(std::string_view model);
  void ApplyTurnEffort(std::string_view effort);
  void ApplyTurnMaxOutputTokensOverride(int64_t n);
  void ResetTurnMaxOutputTokensOverride();
  bootstrap::Snapshot BootstrapSnapshot() const;
  const std::shared_ptr<compact::State>& CompactState() const { return compactState_; }
  void MarkPromptTooLongRetry() { compactState_->MarkPromptTooLongRetry(); }

  // --- Recording -------------------------------------------------------------

  platform::Result<void> RecordMessage(const protocol::ReceivedMessage& message);
  void AppendMutableMessage(const protocol::ReceivedMessage& message);
  void ReplaceMutableMessages(std::span<const protocol::ReceivedMessage> messages);
  void RecordPermissionDenial(std::string_view toolName, std::string_view toolUseID,
                              const jsonvalue::Object& toolInput);
  platform::Result<session::PersistedToolResult> PersistToolResultContent(
      std::string_view toolUseID, const jsonvalue::Value& content);
  platform::Result<void> RecordContentReplacements(std::span<const jsonvalue::Object> replacements);

  // --- Removal and replacement ----------------------------------------------

  platform::Result<void> RemoveMessagesByUUIDs(std::span<const std::string> uuids);
  platform::Result<void> ApplyTombstone(const protocol::ReceivedMessage& message);
  platform::Result<void> ReplaceMessagesByUUID(std::span<const protocol::ReceivedMessage> messages);

  // --- Collapse projection ----------------------------------------------------

  // Drops the collapsed messages from the model-context list; true when any
  // was dropped.
  bool ProjectContextCollapses();

  // --- Runtime references -------------------------------------------------------

  void SeedReadState(const std::string& path, int64_t timestamp);
  jsonvalue::Value StructuredOutputTool() const;
  void SetStructuredOutputTool(const jsonvalue::Value& value);
  void RegisterLoadedMemoryPath(const std::string& path);
  void RegisterDiscoveredSkill(std::string_view name);
  void RestoreRuntimeStateFromCompactState();
  void SeedLoadedMessages(std::span<const protocol::ReceivedMessage> messages);

 private:
  struct RemovalTarget {
    std::string SessionID;
    std::string UUID;
  };

  platform::Result<jsonvalue::Object> beginTurn(const jsonvalue::Object& payload,
                                                std::string_view sessionID, bool full,
                                                std::span<const protocol::ReceivedMessage> extra);
  void resetTurnStateLocked(bool full);
  AttemptScopedState attemptScopedStateLocked() const;
  void applyAttemptScopedStateLocked(const AttemptScopedState& state);
  void upsertPermissionDenialLocked(std::string_view toolName, std::string_view toolUseID,
                                    const jsonvalue::Object& toolInput);
  void recordStreamEventLocked(const protocol::ReceivedMessage& message);
  void recordResultLocked(const protocol::ResultMessage& result);
  void recordSystemLocked(const MessageList::Shared& stored, std::vector<RemovalTarget>& targets);
  std::vector<RemovalTarget> removeMessagesLocked(const std::set<std::string>& uuids);
  void applyCompactBoundaryLocked(const protocol::ReceivedMessage& message);
  void rebuildRuntimeStateForMutableMessagesLocked();
  void restoreRuntimeStateFromCompactStateLocked();
  void pruneInterruptedResumePromptLocked(const protocol::ReceivedMessage& prompt);
  platform::Result<void> removeTargets(std::span<const RemovalTarget> targets);

  std::shared_ptr<bootstrap::State> bootstrap_;
  std::shared_ptr<mcpclient::Registry> mcp_;
  std::shared_ptr<compact::State> compactState_;
  provider::Config baseModel_;
  provider::Config model_;
  std::shared_ptr<workspace::Registry> project_;
  std::shared_ptr<session::Recorder> session_;

  mutable std::shared_mutex mu_;
  std::set<std::string> discoveredSkillNames_;
  jsonvalue::Value lastStopReason_;
  std::set<std::string> loadedMemoryPaths_;
  MessageList messages_;
  MessageList mutableMessages_;
  bool orphanedPermissionSet_ = false;
  std::vector<protocol::PermissionDenial> permissionDenials_;
  context::ReadFileState readFileState_;
  jsonvalue::Value structuredOutputTool_;
  bool streamUsageActive_ = false;
  bool streamUsageSeen_ = false;
  std::optional<context::Transition> transition_;
  context::TurnState turnState_;
  jsonvalue::Object totalUsage_ = jsonvalue::Object::New();
  jsonvalue::Object turnUsage_ = jsonvalue::Object::New();
};

std::shared_ptr<State> New(Config config);

}  // namespace quarn::context
