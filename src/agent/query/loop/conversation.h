#pragma once

// The conversation record as the query loop sees it: the operations the loop
// calls on the session's conversation state, and the records they exchange;
// the compaction state is the conversation's own. Every operation takes the conversation's own lock
// inside it; the loop may call them while holding its own mutex, never the
// other way round, and an implementation never calls back into the loop.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/compact/state.h"
#include "agent/context/message_view.h"
#include "agent/context/state.h"
#include "agent/runtime/bootstrap/state.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "provider/config.h"
#include "quarn/protocol/message.h"
#include "quarn/protocol/result_message.h"

namespace quarn::loop {

// The records the conversation exchanges with the loop are the
// conversation's own; the loop's names stay as aliases.
using Transition = context::Transition;
using TurnState = context::TurnState;
using ReadFileState = context::ReadFileState;
using AttemptScopedState = context::AttemptScopedState;
using RecoveryBaseline = context::RecoveryBaseline;
using ConversationSnapshot = context::ConversationSnapshot;
// What the loop reads of the session's bootstrap facts (AgentType: blank for
// the main agent).
using BootstrapFacts = bootstrap::Snapshot;

class Conversation {
 public:
  virtual ~Conversation() = default;

  // Resets the per-turn state (for a user turn also the turn's model
  // overrides), lets the transcript recorder prepare |payload|, records each
  // internal-context message and then the decoded payload; returns the
  // prepared payload (null when there is none).
  virtual platform::Result<jsonvalue::Object> BeginTurn(
      const jsonvalue::Object& payload, std::string_view sessionID, bool userTurn,
      const std::vector<protocol::ReceivedMessage>& internalContext) = 0;
  virtual ConversationSnapshot Snapshot() const = 0;
  // Calls |visit| on each API-context message in order until it returns
  // false; |visit| must not call back into the conversation.
  virtual void VisitMutableMessages(const std::function<bool(const protocol::ReceivedMessage&)>& visit) const {
    for (const protocol::ReceivedMessage& message : Snapshot().MutableMessages) {
      if (!visit(message)) return;
    }
  }
  // Calls |visit| on each message of the transcript list, newest first,
  // until it returns false; |visit| must not call back into the conversation.
  virtual void VisitMessagesNewestFirst(const std::function<bool(const protocol::ReceivedMessage&)>& visit) const {
    const std::vector<protocol::ReceivedMessage> messages = Snapshot().Messages;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (!visit(*it)) return;
    }
  }
  // Calls |visit| with the index of each API-context message from the first
  // that may differ from the list |mark| was taken of, and returns that
  // index; |mark| is then the list as visited. A conversation that keeps no
  // log visits every message and returns 0.
  virtual size_t VisitMutableMessagesSince(
      context::MessageList::Mark& mark,
      const std::function<void(size_t, const protocol::ReceivedMessage&)>& visit) const {
    mark = {};
    size_t index = 0;
    VisitMutableMessages([&](const protocol::ReceivedMessage& message) {
      visit(index++, message);
      return true;
    });
    return 0;
  }
  // Whether |uuid| names a message of the conversation or an entry of its
  // transcript.
  virtual bool HasMessageUUID(std::string_view uuid) const {
    bool found = false;
    VisitMutableMessages([&](const protocol::ReceivedMessage& message) {
      found = message.UUID == uuid;
      return !found;
    });
    return found;
  }
  // Copies of one part of the snapshot, for callers that need no more.
  virtual std::vector<protocol::ReceivedMessage> MutableMessages() const { return Snapshot().MutableMessages; }
  // The same list sharing the conversation's messages instead of copying
  // each one.
  virtual context::MessageList MutableMessageList() const {
    return context::MessageList(Snapshot().MutableMessages);
  }
  virtual std::vector<protocol::PermissionDenial> PermissionDenials() const {
    return Snapshot().PermissionDenials;
  }
  // The current model settings; copy with Clone before changing.
  virtual provider::Config Model() const = 0;
  virtual void ApplyTurnModelOverride(std::string_view model) = 0;
  virtual void ApplyTurnEffort(std::string_view effort) = 0;
  // n >= 1 sets the override and clears its source; smaller n does nothing.
  virtual void ApplyTurnMaxOutputTokensOverride(int64_t n) = 0;
  virtual void ResetTurnMaxOutputTokensOverride() = 0;
  virtual void SetTurnState(const TurnState& state) = 0;
  // A copy is stored; none clears it.
  virtual void SetTransition(const std::optional<Transition>& transition) = 0;

  // Appends to the transcript and updates the context list, usage, denials,
  // stop reason, boundaries and collapses.
  virtual platform::Result<void> RecordMessage(const protocol::ReceivedMessage& message) = 0;
  // Appends to the API-context list; a message without type is ignored.
  virtual void AppendMutableMessage(const protocol::ReceivedMessage& message) = 0;
  virtual void ReplaceMutableMessages(const std::vector<protocol::ReceivedMessage>& messages) = 0;
  // Replaces the messages of the same non-blank uuids (the last one wins) in
  // both lists and rewrites their transcript entries.
  virtual platform::Result<void> ReplaceMessagesByUUID(
      const std::vector<protocol::ReceivedMessage>& messages) = 0;
  virtual platform::Result<void> RemoveMessagesByUUIDs(const std::vector<std::string>& uuids) = 0;
  // Trimmed name and id, deep-copied input; the same non-empty id replaces in
  // place; all three empty does nothing.
  virtual void RecordPermissionDenial(std::string_view toolName, std::string_view toolUseID,
                                      const jsonvalue::Object& toolInput) = 0;
  virtual bool ProjectContextCollapses() = 0;

  // The structured-output value captured for the turn; absent when none.
  virtual jsonvalue::Value StructuredOutputTool() const = 0;
  virtual void SetStructuredOutputTool(const jsonvalue::Value& value) = 0;

  virtual RecoveryBaseline SnapshotRecoveryBaseline() const = 0;
  virtual void RestoreRecoveryBaseline(const RecoveryBaseline& baseline) = 0;
  virtual void ResetAttemptScopedState() = 0;
  virtual void RestoreRuntimeStateFromCompactState() = 0;
  virtual void SeedReadState(std::string_view path, int64_t modTime) = 0;
  // A memory file loaded for the conversation, and a skill announced to the
  // model; both also reach the compaction state.
  virtual void RegisterLoadedMemoryPath(std::string_view path) = 0;
  virtual void RegisterDiscoveredSkill(std::string_view name) = 0;
  // Stores a tool result's content in the session's tool-result file: its
  // path (empty when the session does not persist), stored size and
  // preview.
  virtual platform::Result<session::PersistedToolResult> PersistToolResultContent(
      std::string_view toolUseID, const jsonvalue::Value& content) = 0;
  // Writes content-replacement records to the transcript; nothing without a
  // recorder or records.
  virtual platform::Result<void> RecordContentReplacements(
      std::span<const jsonvalue::Object> records) = 0;
  virtual BootstrapFacts BootstrapSnapshot() const = 0;
  virtual compact::State& CompactState() = 0;
};

}  // namespace quarn::loop
