/*
 * Backs the loop's Conversation interface with plain containers, so a test can drive the loop and
 * then inspect the result. The overrides are what the loop calls; the controls after them prepare
 * the model, bootstrap facts, failures and a hook, and read back what was stored. Failures have to
 * be armed before the call they should hit. Observers return copies, which later calls do not
 * alter.
 */
#pragma once

// An in-memory conversation record behind the loop's Conversation seam, with
// a real compaction state. It keeps the transcript and API-context lists and
// records what the loop asked of it, so tests can read both. Thread-safe; never calls back into the loop.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "agent/query/loop/conversation.h"

namespace quarn::testing {

class FakeConversation final : public loop::Conversation {
 public:
  platform::Result<jsonvalue::Object> BeginTurn(
      const jsonvalue::Object& payload, std::string_view sessionID, bool userTurn,
      const std::vector<protocol::ReceivedMessage>& internalContext) override;
  loop::ConversationSnapshot Snapshot() const override;
  provider::Config Model() const override;
  void ApplyTurnModelOverride(std::string_view model) override;
  void ApplyTurnEffort(std::string_view effort) override;
  void ApplyTurnMaxOutputTokensOverride(int64_t n) override;
  void ResetTurnMaxOutputTokensOverride() override;
  void SetTurnState(const loop::TurnState& state) override;
  void SetTransition(const std::optional<loop::Transition>& transition) override;
  platform::Result<void> RecordMessage(const protocol::ReceivedMessage& message) override;
  void AppendMutableMessage(const protocol::ReceivedMessage& message) override;
  void ReplaceMutableMessages(const std::vector<protocol::ReceivedMessage>& messages) override;
  platform::Result<void> ReplaceMessagesByUUID(
      const std::vector<protocol::ReceivedMessage>& messages) override;
  platform::Result<void> RemoveMessagesByUUIDs(const std::vector<std::string>& uuids) override;
  void RecordPermissionDenial(std::string_view toolName, std::string_view toolUseID,
                              const jsonvalue::Object& toolInput) override;
  bool ProjectContextCollapses() override { return false; }
  jsonvalue::Value StructuredOutputTool() const override;
  void SetStructuredOutputTool(const jsonvalue::Value& value) override;
  loop::RecoveryBaseline SnapshotRecoveryBaseline() const override;
  void RestoreRecoveryBaseline(const loop::RecoveryBaseline& baseline) override;
  void ResetAttemptScopedState() override;
  // Does nothing: the compaction state lives in this object, and the lists and read-file state
  // stay as they are.
  void RestoreRuntimeStateFromCompactState() override {}
  void SeedReadState(std::string_view path, int64_t modTime) override;
  void RegisterLoadedMemoryPath(std::string_view path) override;
  void RegisterDiscoveredSkill(std::string_view name) override;
  // Stores the content under its id; the path is the persist directory and
  // "<id>.txt", empty when the directory is.
  platform::Result<session::PersistedToolResult> PersistToolResultContent(
      std::string_view toolUseID, const jsonvalue::Value& content) override;
  platform::Result<void> RecordContentReplacements(
      std::span<const jsonvalue::Object> records) override;
  loop::BootstrapFacts BootstrapSnapshot() const override;
  // Refers to the live member, so changes made through it last across calls, and the reference
  // must not outlive this object.
  compact::State& CompactState() override { return compact_; }

  // Test controls and observations.
  void SetModel(provider::Config model);
  // Affects one BeginTurn only; arming it again before that call replaces the message.
  void FailNextBeginTurn(std::string message);
  void FailNextRecord(std::string message);
  // Called, without the record's own lock, before each RecordMessage.
  void OnRecord(std::function<void(const protocol::ReceivedMessage&)> hook);
  void SetBootstrap(loop::BootstrapFacts facts);
  // How many times SnapshotRecoveryBaseline has been called.
  int BaselineSnapshots() const;
  std::optional<std::string> TurnModelOverride() const;
  std::optional<std::string> TurnEffort() const;
  // Ids passed to RemoveMessagesByUUIDs, in call order, whether or not they matched a message.
  std::vector<std::string> RemovedUUIDs() const;
  void SetPersistDirectory(std::string dir);
  // Lasts for the life of the object, unlike the FailNext controls, and affects this id alone.
  void FailPersist(std::string toolUseID);
  void FailNextRecordReplacements(std::string message);
  // The stored tool-result contents by id, and every record written.
  std::map<std::string, std::string> PersistedContents() const;
  std::vector<jsonvalue::Object> ReplacementRecords() const;

 private:
  // Mutable so that const readers can lock it. Not recursive: a method holding it must not call
  // another that takes it.
  mutable std::mutex mu_;
  compact::State compact_;
  provider::Config model_;
  // The transcript: RecordMessage adds every message it accepts, whatever the type.
  std::vector<protocol::ReceivedMessage> messages_;
  // The API-context list. It can be appended to or replaced without touching messages_.
  std::vector<protocol::ReceivedMessage> mutable_;
  std::vector<protocol::PermissionDenial> denials_;
  loop::ReadFileState readFiles_;
  std::set<std::string> memoryPaths_;
  std::set<std::string> discoveredSkills_;
  std::optional<loop::Transition> transition_;
  loop::TurnState turnState_;
  jsonvalue::Value structuredOutput_;
  // Nullopt means no override. This and turnEffort_ last until the next user turn begins.
  std::optional<std::string> turnModel_;
  std::optional<std::string> turnEffort_;
  std::vector<std::string> removed_;
  // A value means armed; the failing call takes it and leaves nullopt. failRecord_ and
  // failRecordReplacements_ work the same way.
  std::optional<std::string> failBeginTurn_;
  std::optional<std::string> failRecord_;
  std::function<void(const protocol::ReceivedMessage&)> onRecord_;
  loop::BootstrapFacts bootstrap_;
  // An empty string makes persisted results carry no path.
  std::string persistDir_ = "/fake/tool-results";
  std::set<std::string> failPersist_;
  std::optional<std::string> failRecordReplacements_;
  std::map<std::string, std::string> persisted_;
  std::vector<jsonvalue::Object> replacementRecords_;
  // Mutable because the method that counts is const.
  mutable int baselineSnapshots_ = 0;
};

}  // namespace quarn::testing
