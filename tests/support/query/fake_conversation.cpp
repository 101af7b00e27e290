/*
 * Keeps a conversation in memory as two message lists, the transcript and the API context, with
 * one mutex taken by the methods here. BeginTurn opens a turn by clearing per-turn state and
 * adding the opening messages to both lists; RecordMessage then extends the transcript and, for
 * some types, the context. Later edits may touch the context alone or match messages by UUID in
 * both. Tests arm failures beforehand, and the affected call reports them before it changes the
 * lists or stored results.
 */
#include "support/query/fake_conversation.h"

#include <algorithm>

#include "platform/text/text.h"

namespace quarn::testing {

platform::Result<jsonvalue::Object> FakeConversation::BeginTurn(
    const jsonvalue::Object& payload, std::string_view, bool userTurn,
    const std::vector<protocol::ReceivedMessage>& internalContext) {
  std::lock_guard lock(mu_);
  // Checked before anything changes, so a failed start leaves the transition, overrides and lists
  // as they were. The exchange disarms the failure, and the next call goes through.
  if (failBeginTurn_) {
    auto message = std::exchange(failBeginTurn_, std::nullopt);
    return platform::Fail(*message);
  }
  transition_.reset();
  // A turn that is not the user's keeps the model and effort overrides of the turn before it,
  // while the transition is cleared either way.
  if (userTurn) {
    turnModel_.reset();
    turnEffort_.reset();
  }
  // Internal context goes in ahead of the payload, in the same order in both lists.
  for (const auto& message : internalContext) {
    messages_.push_back(message);
    mutable_.push_back(message);
  }
  // A payload that does not decode adds no message, yet the turn still begins and the payload is
  // returned.
  if (auto decoded = protocol::DecodeMessage(payload)) {
    messages_.push_back(*decoded);
    mutable_.push_back(*decoded);
  }
  return payload;
}

// Everything is copied under a single lock, so the lists, denials and turn state in one snapshot
// belong to the same moment.
loop::ConversationSnapshot FakeConversation::Snapshot() const {
  std::lock_guard lock(mu_);
  loop::ConversationSnapshot s;
  s.Messages = messages_;
  s.MutableMessages = mutable_;
  s.PermissionDenials = denials_;
  s.ReadFileState = readFiles_;
  // The field is filled only when there is something to report; otherwise it stays as the snapshot
  // was constructed. Skill names follow the same rule.
  if (!memoryPaths_.empty()) s.LoadedMemoryPaths.emplace(memoryPaths_.begin(), memoryPaths_.end());
  if (!discoveredSkills_.empty()) {
    s.DiscoveredSkillNames.emplace(discoveredSkills_.begin(), discoveredSkills_.end());
  }
  s.Transition = transition_;
  s.TurnState = turnState_;
  return s;
}

provider::Config FakeConversation::Model() const {
  std::lock_guard lock(mu_);
  // As the real record: the turn's model override is part of the settings.
  return turnModel_ ? model_.ApplyModelOverride(*turnModel_) : model_.Clone();
}

// Blank input still counts as an override: the optional then holds an empty string, not nullopt.
void FakeConversation::ApplyTurnModelOverride(std::string_view model) {
  std::lock_guard lock(mu_);
  turnModel_ = platform::TrimSpace(model);
}

void FakeConversation::ApplyTurnEffort(std::string_view effort) {
  std::lock_guard lock(mu_);
  turnEffort_ = platform::TrimSpace(effort);
}

// Values below 1 are ignored, so passing 0 does not clear the limit;
// ResetTurnMaxOutputTokensOverride does. The limit is written into model_ itself, so BeginTurn
// does not remove it.
void FakeConversation::ApplyTurnMaxOutputTokensOverride(int64_t n) {
  if (n < 1) return;
  std::lock_guard lock(mu_);
  model_.MaxOutputTokensOverride = n;
  model_.MaxOutputTokensSource.clear();
}

void FakeConversation::ResetTurnMaxOutputTokensOverride() {
  std::lock_guard lock(mu_);
  model_.MaxOutputTokensOverride = 0;
}

void FakeConversation::SetTurnState(const loop::TurnState& state) {
  std::lock_guard lock(mu_);
  turnState_ = state;
}

void FakeConversation::SetTransition(const std::optional<loop::Transition>& transition) {
  std::lock_guard lock(mu_);
  transition_ = transition;
}

platform::Result<void> FakeConversation::RecordMessage(const protocol::ReceivedMessage& message) {
  std::function<void(const protocol::ReceivedMessage&)> hook;
  {
    // The hook is copied under the lock and called after its release. The mutex is not recursive,
    // so a hook that called Snapshot with the lock held would deadlock.
    std::lock_guard lock(mu_);
    hook = onRecord_;
  }
  if (hook) hook(message);
  std::lock_guard lock(mu_);
  // Tested after the hook has run, so a hook can call FailNextRecord and make this very message
  // fail. A failed message reaches neither list.
  if (failRecord_) {
    auto error = std::exchange(failRecord_, std::nullopt);
    return platform::Fail(*error);
  }
  messages_.push_back(message);
  // As the real record: the conversation's own messages and plain system
  // notices join the API-context list; results and stream traffic do not
  // (system records with a payload other than a microcompact boundary are
  // left to the real record).
  const std::string& type = message.Type;
  const auto* system = message.System();
  if (type == protocol::kMessageUser || type == protocol::kMessageAssistant ||
      type == protocol::kMessageAttachment || type == protocol::kMessageToolProgress ||
      type == protocol::kMessageToolUseSummary ||
      (type == protocol::kMessageSystem && (!system || !system->HasPayload() || system->Microcompact()))) {
    mutable_.push_back(message);
  }
  return {};
}

void FakeConversation::FailNextRecord(std::string message) {
  std::lock_guard lock(mu_);
  failRecord_ = std::move(message);
}

void FakeConversation::OnRecord(std::function<void(const protocol::ReceivedMessage&)> hook) {
  std::lock_guard lock(mu_);
  onRecord_ = std::move(hook);
}

loop::BootstrapFacts FakeConversation::BootstrapSnapshot() const {
  std::lock_guard lock(mu_);
  return bootstrap_;
}

void FakeConversation::SetBootstrap(loop::BootstrapFacts facts) {
  std::lock_guard lock(mu_);
  bootstrap_ = std::move(facts);
}

void FakeConversation::AppendMutableMessage(const protocol::ReceivedMessage& message) {
  // A message without a type is dropped silently; nothing is added to the transcript in either
  // case.
  if (message.Type.empty()) return;
  std::lock_guard lock(mu_);
  mutable_.push_back(message);
}

// Swaps the context list only. The transcript keeps its full history, so the two lists may differ
// from here on.
void FakeConversation::ReplaceMutableMessages(
    const std::vector<protocol::ReceivedMessage>& messages) {
  std::lock_guard lock(mu_);
  mutable_ = messages;
}

platform::Result<void> FakeConversation::ReplaceMessagesByUUID(
    const std::vector<protocol::ReceivedMessage>& messages) {
  std::lock_guard lock(mu_);
  for (const auto& replacement : messages) {
    const std::string uuid = platform::TrimSpace(replacement.UUID);
    // Without this skip, a replacement with a blank UUID would overwrite every stored message that
    // has no UUID.
    if (uuid.empty()) continue;
    for (auto* list : {&messages_, &mutable_}) {
      for (auto& m : *list) {
        // The search does not stop at the first hit: all messages with this UUID are replaced in
        // place, in both lists. A UUID found nowhere changes nothing and is not an error.
        if (m.UUID == uuid) m = replacement;
      }
    }
  }
  return {};
}

platform::Result<void> FakeConversation::RemoveMessagesByUUIDs(
    const std::vector<std::string>& uuids) {
  std::lock_guard lock(mu_);
  const auto doomed = [&](const protocol::ReceivedMessage& m) {
    return std::find(uuids.begin(), uuids.end(), m.UUID) != uuids.end();
  };
  std::erase_if(messages_, doomed);
  std::erase_if(mutable_, doomed);
  // Logs the ids as requested, including repeats and ids that matched no message, so it is a
  // record of calls and not of actual removals.
  removed_.insert(removed_.end(), uuids.begin(), uuids.end());
  return {};
}

void FakeConversation::RecordPermissionDenial(std::string_view toolName,
                                              std::string_view toolUseID,
                                              const jsonvalue::Object& toolInput) {
  protocol::PermissionDenial denial{platform::TrimSpace(toolName), platform::TrimSpace(toolUseID),
                                    jsonvalue::CloneMap(toolInput)};
  // Dropped only when name, id and input are all empty; any one of them is enough to keep the
  // denial.
  if (denial.ToolName.empty() && denial.ToolUseID.empty() && toolInput.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& existing : denials_) {
    // A second denial for the same tool use replaces the first and keeps its position. Denials
    // without an id are never merged, so two of them give two entries.
    if (!denial.ToolUseID.empty() && existing.ToolUseID == denial.ToolUseID) {
      existing = denial;
      return;
    }
  }
  denials_.push_back(std::move(denial));
}

jsonvalue::Value FakeConversation::StructuredOutputTool() const {
  std::lock_guard lock(mu_);
  return jsonvalue::CloneValue(structuredOutput_);
}

void FakeConversation::SetStructuredOutputTool(const jsonvalue::Value& value) {
  std::lock_guard lock(mu_);
  // Cloned on the way in, as it is on the way out, so that the record and its callers do not work
  // on one shared value.
  structuredOutput_ = jsonvalue::CloneValue(value);
}

// Captures denials, read-file state and the structured output, but no messages, so a later restore
// does not rewind either list. Each call is counted for BaselineSnapshots.
loop::RecoveryBaseline FakeConversation::SnapshotRecoveryBaseline() const {
  std::lock_guard lock(mu_);
  ++baselineSnapshots_;
  loop::RecoveryBaseline b;
  b.AttemptState.PermissionDenials = denials_;
  b.ReadFileState = readFiles_;
  b.StructuredOutputTool = jsonvalue::CloneValue(structuredOutput_);
  return b;
}

// Overwrites the three captured parts and leaves the rest alone. The structured output is cloned
// again so that the baseline stays independent of the record.
void FakeConversation::RestoreRecoveryBaseline(const loop::RecoveryBaseline& baseline) {
  std::lock_guard lock(mu_);
  denials_ = baseline.AttemptState.PermissionDenials;
  readFiles_ = baseline.ReadFileState;
  structuredOutput_ = jsonvalue::CloneValue(baseline.StructuredOutputTool);
}

// Clears denials and the structured output but keeps the read-file state, which only
// RestoreRecoveryBaseline puts back.
void FakeConversation::ResetAttemptScopedState() {
  std::lock_guard lock(mu_);
  denials_.clear();
  structuredOutput_ = {};
}

void FakeConversation::SeedReadState(std::string_view path, int64_t modTime) {
  std::lock_guard lock(mu_);
  readFiles_[std::string(path)] = modTime;
}

void FakeConversation::RegisterLoadedMemoryPath(std::string_view path) {
  std::lock_guard lock(mu_);
  memoryPaths_.insert(std::string(path));
}

void FakeConversation::RegisterDiscoveredSkill(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard lock(mu_);
  discoveredSkills_.insert(std::string(name));
}

// Replaces the whole configuration, including any output-token limit set on the old one. A turn's
// model override is held apart and is still applied by Model.
void FakeConversation::SetModel(provider::Config model) {
  std::lock_guard lock(mu_);
  model_ = std::move(model);
}

void FakeConversation::FailNextBeginTurn(std::string message) {
  std::lock_guard lock(mu_);
  failBeginTurn_ = std::move(message);
}

int FakeConversation::BaselineSnapshots() const {
  std::lock_guard lock(mu_);
  return baselineSnapshots_;
}

std::optional<std::string> FakeConversation::TurnModelOverride() const {
  std::lock_guard lock(mu_);
  return turnModel_;
}

std::optional<std::string> FakeConversation::TurnEffort() const {
  std::lock_guard lock(mu_);
  return turnEffort_;
}

std::vector<std::string> FakeConversation::RemovedUUIDs() const {
  std::lock_guard lock(mu_);
  return removed_;
}

}  // namespace quarn::testing

namespace quarn::testing {

platform::Result<session::PersistedToolResult> FakeConversation::PersistToolResultContent(
    std::string_view toolUseID, const jsonvalue::Value& content) {
  std::lock_guard lock(mu_);
  const std::string id(toolUseID);
  // This failure is not used up: the id fails on every call, and nothing is stored for it.
  if (failPersist_.contains(id)) return platform::Fail("conversation: persist failed for " + id);
  std::string stored;
  // Strings are kept verbatim; any other value is stored as JSON indented by two spaces, and Size
  // counts that text.
  if (content.IsString()) {
    stored = std::string(content.AsString());
  } else {
    auto encoded = jsonvalue::EncodeIndent(content, "", "  ");
    if (!encoded) return platform::Fail(encoded.error());
    stored = std::move(*encoded);
  }
  constexpr size_t kPreview = 2000;
  session::PersistedToolResult out;
  out.Size = static_cast<int64_t>(stored.size());
  // The limit is in bytes: 2500 bytes give HasMore true and a 2000-byte preview, while exactly
  // 2000 give HasMore false and the whole text.
  out.HasMore = stored.size() > kPreview;
  out.Preview = stored.substr(0, kPreview);
  // The path is only composed, and no file is written: id "t1" in the default directory gives
  // "/fake/tool-results/t1.txt".
  if (!persistDir_.empty()) out.Path = persistDir_ + "/" + id + ".txt";
  // Must come after Size and Preview are taken, since the move empties the text. Persisting the
  // same id again replaces the earlier content.
  persisted_[id] = std::move(stored);
  return out;
}

platform::Result<void> FakeConversation::RecordContentReplacements(
    std::span<const jsonvalue::Object> records) {
  std::lock_guard lock(mu_);
  // An armed failure returns before the insert, so none of the batch is kept.
  if (failRecordReplacements_) {
    auto message = std::exchange(failRecordReplacements_, std::nullopt);
    return platform::Fail(*message);
  }
  replacementRecords_.insert(replacementRecords_.end(), records.begin(), records.end());
  return {};
}

void FakeConversation::SetPersistDirectory(std::string dir) {
  std::lock_guard lock(mu_);
  persistDir_ = std::move(dir);
}

void FakeConversation::FailPersist(std::string toolUseID) {
  std::lock_guard lock(mu_);
  failPersist_.insert(std::move(toolUseID));
}

void FakeConversation::FailNextRecordReplacements(std::string message) {
  std::lock_guard lock(mu_);
  failRecordReplacements_ = std::move(message);
}

std::map<std::string, std::string> FakeConversation::PersistedContents() const {
  std::lock_guard lock(mu_);
  return persisted_;
}

std::vector<jsonvalue::Object> FakeConversation::ReplacementRecords() const {
  std::lock_guard lock(mu_);
  return replacementRecords_;
}

}  // namespace quarn::testing
