/*
 * Holds a conversation's state behind a reader-writer lock: two message lists, usage and flags for
 * the turn, model settings, and records of what was read or discovered. A turn starts in
 * beginTurn, which resets turn state, lets the session prepare the payload and appends the decoded
 * message; readers then use snapshots and visitors. An attempt's state can be rolled back by
 * saving a recovery baseline beforehand and restoring it later. baseModel_ keeps the lasting
 * selection, while model_ also carries turn overrides until the next full reset.
 */
#include "agent/context/state.h"

#include <mutex>
#include <utility>

#include "agent/context/internal.h"
#include "agent/context/usage.h"
#include "platform/text/text.h"

namespace quarn::context {
namespace {

using platform::TrimSpace;

// Each ToolInput is cloned separately after the vector copy, so that changing one side's input
// does not show up in the other.
std::vector<protocol::PermissionDenial> cloneDenials(
    const std::vector<protocol::PermissionDenial>& denials) {
  std::vector<protocol::PermissionDenial> out = denials;
  for (auto& d : out) d.ToolInput = jsonvalue::CloneMapPreserveTypedSlices(d.ToolInput);
  return out;
}

// An empty object made with Object::New() comes back as a default-constructed one; anything else
// is returned unchanged.
jsonvalue::Object oneLevelOrNull(const jsonvalue::Object& o) {
  return o.empty() ? jsonvalue::Object() : o;
}

}  // namespace

// Entries that differ only in outer whitespace become one, and blank ones vanish: " a", "a" and ""
// give a set holding just "a".
std::set<std::string> trimmedSet(std::span<const std::string> items) {
  std::set<std::string> out;
  for (const std::string& item : items) {
    std::string t = TrimSpace(item);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

// Fields at their default are left out, so a fresh TurnState gives an object without keys. A
// reader cannot tell an attempt of 0 from one that was not set.
jsonvalue::Object TurnState::ToMap() const {
  jsonvalue::Object out = jsonvalue::Object::New();
  if (Attempt != 0) out.Set("attempt", Attempt);
  if (HasAssistant) out.Set("has_assistant", true);
  if (PendingContinuation) out.Set("pending_continuation", true);
  if (!PendingContinuationKind.empty()) out.Set("pending_continuation_kind", PendingContinuationKind);
  if (!PendingToolUseIDs.empty()) out.Set("pending_tool_use_ids", jsonvalue::Value::StringListOf(PendingToolUseIDs));
  if (PreventContinuation) out.Set("prevent_continuation", true);
  if (!RecoveryKind.empty()) out.Set("recovery_kind", RecoveryKind);
  if (StructuredOutputActive) out.Set("structured_output_active", true);
  return out;
}

// Uses the same keys as ToMap. For a round trip to hold, an absent key has to read back as zero,
// false or empty, and a new field needs a line in both functions.
TurnState DecodeTurnState(const jsonvalue::Object& o) {
  TurnState t;
  t.Attempt = jsonvalue::IntValue(o.Get("attempt"));
  t.HasAssistant = jsonvalue::BoolValueStrict(o.Get("has_assistant"));
  t.PendingContinuation = jsonvalue::BoolValueStrict(o.Get("pending_continuation"));
  t.PendingContinuationKind = jsonvalue::StringValue(o.Get("pending_continuation_kind"));
  t.PendingToolUseIDs = jsonvalue::StringSliceValue(o.Get("pending_tool_use_ids"));
  t.PreventContinuation = jsonvalue::BoolValueStrict(o.Get("prevent_continuation"));
  t.RecoveryKind = jsonvalue::StringValue(o.Get("recovery_kind"));
  t.StructuredOutputActive = jsonvalue::BoolValueStrict(o.Get("structured_output_active"));
  return t;
}

// Writes only fields that differ from their default: Reason "retry" with Attempt 2 gives two keys.
jsonvalue::Object Transition::ToMap() const {
  jsonvalue::Object out = jsonvalue::Object::New();
  if (!Reason.empty()) out.Set("reason", Reason);
  if (Attempt != 0) out.Set("attempt", Attempt);
  if (Committed != 0) out.Set("committed", Committed);
  if (ContinuationCount != 0) out.Set("continuation_count", ContinuationCount);
  if (Pct != 0) out.Set("pct", Pct);
  if (TurnTokens != 0) out.Set("turn_tokens", TurnTokens);
  if (Budget != 0) out.Set("budget", Budget);
  if (DiminishingReturns) out.Set("diminishing_returns", true);
  if (DurationMS != 0) out.Set("duration_ms", DurationMS);
  return out;
}

Transition DecodeTransition(const jsonvalue::Object& o) {
  Transition t;
  t.Reason = jsonvalue::StringValue(o.Get("reason"));
  t.Attempt = jsonvalue::IntValue(o.Get("attempt"));
  t.Committed = jsonvalue::IntValue(o.Get("committed"));
  t.ContinuationCount = jsonvalue::IntValue(o.Get("continuation_count"));
  t.Pct = jsonvalue::IntValue(o.Get("pct"));
  t.TurnTokens = jsonvalue::IntValue(o.Get("turn_tokens"));
  t.Budget = jsonvalue::IntValue(o.Get("budget"));
  t.DiminishingReturns = jsonvalue::BoolValueStrict(o.Get("diminishing_returns"));
  t.DurationMS = jsonvalue::IntValue(o.Get("duration_ms"));
  return t;
}

// A compact state is created when none is supplied, because other methods use compactState_
// without a null check; bootstrap_ and session_ may stay null and are tested before use. The model
// is cloned twice so that turn overrides on model_ leave baseModel_ alone.
State::State(Config config)
    : bootstrap_(std::move(config.Bootstrap)),
      mcp_(std::move(config.MCP)),
      compactState_(config.CompactState ? std::move(config.CompactState) : compact::New()),
      baseModel_(config.Model.Clone()),
      model_(config.Model.Clone()),
      project_(std::move(config.Project)),
      session_(std::move(config.Session)) {}

std::shared_ptr<State> New(Config config) { return std::make_shared<State>(std::move(config)); }

// A partial reset serves continuation turns: usage, transition and stream flags start over, while
// denials, discovered skills, the last stop reason and model overrides carry on. A full reset
// clears those as well.
void State::resetTurnStateLocked(bool full) {
  turnUsage_ = jsonvalue::Object::New();
  transition_.reset();
  turnState_ = {};
  streamUsageActive_ = false;
  streamUsageSeen_ = false;
  if (!full) return;
  discoveredSkillNames_.clear();
  lastStopReason_ = {};
  orphanedPermissionSet_ = false;
  permissionDenials_.clear();
  structuredOutputTool_ = {};
  // The compact state has its own record of skills, which would otherwise bring the cleared ones
  // back on a later restore.
  compactState_->ResetDiscoveredSkills();
  model_ = baseModel_.Clone();
}

// The reset happens before anything can fail, so an error leaves the turn state cleared but adds
// no message. An empty object is returned when there is no session or the session prepared
// nothing.
platform::Result<jsonvalue::Object> State::beginTurn(const jsonvalue::Object& payload,
                                                     std::string_view sessionID, bool full,
                                                     std::span<const protocol::ReceivedMessage> extra) {
  std::unique_lock lock(mu_);
  resetTurnStateLocked(full);
  if (!session_) return jsonvalue::Object();
  auto prepared = session_->PrepareOutboundPayload(payload, sessionID);
  if (!prepared) return platform::Fail(prepared.error());
  if (prepared->empty()) return jsonvalue::Object();
  auto decoded = protocol::DecodeMessage(*prepared);
  // A payload that does not decode is still handed back, but neither it nor the extra messages are
  // stored.
  if (!decoded) return *prepared;
  // Has to precede the appends below, since pruning looks at the tail of both lists.
  if (full) pruneInterruptedResumePromptLocked(*decoded);
  // Extra messages go only into mutableMessages_, ahead of the prompt; those with an empty type
  // are skipped.
  for (const auto& m : extra) {
    if (!m.Type.empty()) mutableMessages_.push_back(m);
  }
  // Both lists share one immutable message. The pointer is copied into the first and moved into
  // the second, so the order of the two appends matters.
  auto shared = std::make_shared<const protocol::ReceivedMessage>(std::move(*decoded));
  messages_.push_back(shared);
  mutableMessages_.push_back(std::move(shared));
  return *prepared;
}

platform::Result<jsonvalue::Object> State::BeginTurn(const jsonvalue::Object& payload,
                                                     std::string_view sessionID,
                                                     std::span<const protocol::ReceivedMessage> extra) {
  return beginTurn(payload, sessionID, true, extra);
}

platform::Result<jsonvalue::Object> State::BeginContinuationTurn(const jsonvalue::Object& payload,
                                                                 std::string_view sessionID) {
  return beginTurn(payload, sessionID, false, {});
}

platform::Result<void> State::BeginLocalTurn(std::string_view sessionID) {
  {
    // The inner scope releases mu_ before the session is called, so its update does not block
    // users of this state.
    std::unique_lock lock(mu_);
    resetTurnStateLocked(true);
  }
  if (sessionID.empty() || !session_) return {};
  return session_->UpdateSessionID(sessionID);
}

// Leaves out structuredOutputTool_, which RecoveryBaseline carries as a field of its own.
AttemptScopedState State::attemptScopedStateLocked() const {
  AttemptScopedState out;
  out.LastStopReason = deepCloneUsageValue(lastStopReason_);
  out.OrphanedPermissionSet = orphanedPermissionSet_;
  out.PermissionDenials = cloneDenials(permissionDenials_);
  out.StreamUsageActive = streamUsageActive_;
  out.StreamUsageSeen = streamUsageSeen_;
  out.TurnUsage = oneLevelOrNull(turnUsage_);
  return out;
}

void State::applyAttemptScopedStateLocked(const AttemptScopedState& s) {
  lastStopReason_ = deepCloneUsageValue(s.LastStopReason);
  orphanedPermissionSet_ = s.OrphanedPermissionSet;
  permissionDenials_ = cloneDenials(s.PermissionDenials);
  // The saved usage may be a default-constructed object, so it is copied key by key into a new one
  // rather than assigned.
  turnUsage_ = jsonvalue::Object::New();
  for (const auto& m : s.TurnUsage) turnUsage_.Set(m.key, m.value);
  streamUsageActive_ = s.StreamUsageActive;
  streamUsageSeen_ = s.StreamUsageSeen;
}

// Clears what belongs to one attempt and leaves transition_, turnState_, discovered skills and
// model overrides as they are.
void State::ResetAttemptScopedState() {
  std::unique_lock lock(mu_);
  lastStopReason_ = {};
  orphanedPermissionSet_ = false;
  permissionDenials_.clear();
  structuredOutputTool_ = {};
  turnUsage_ = jsonvalue::Object::New();
  streamUsageActive_ = false;
  streamUsageSeen_ = false;
}

// One shared lock covers all the fields, so they belong to the same moment. Messages are not part
// of the baseline, and restoring it does not take back those appended since.
RecoveryBaseline State::SnapshotRecoveryBaseline() const {
  std::shared_lock lock(mu_);
  return RecoveryBaseline{attemptScopedStateLocked(), sorted(discoveredSkillNames_),
                          sorted(loadedMemoryPaths_), readFileState_,
                          deepCloneUsageValue(structuredOutputTool_)};
}

void State::RestoreRecoveryBaseline(const RecoveryBaseline& baseline) {
  std::unique_lock lock(mu_);
  applyAttemptScopedStateLocked(baseline.AttemptState);
  readFileState_ = baseline.ReadFileState;
  loadedMemoryPaths_ = trimmedSet(baseline.LoadedMemoryPaths);
  discoveredSkillNames_ = trimmedSet(baseline.DiscoveredSkillNames);
  structuredOutputTool_ = deepCloneUsageValue(baseline.StructuredOutputTool);
  // Without this the compact state would keep reads and skills from the abandoned attempt, and a
  // later restore from it would bring them back.
  compactState_->ReplaceRuntimeState(readFileState_, sorted(loadedMemoryPaths_),
                                     sorted(discoveredSkillNames_));
}

ConversationSnapshot State::Snapshot() const {
  std::shared_lock lock(mu_);
  ConversationSnapshot out;
  if (!discoveredSkillNames_.empty()) out.DiscoveredSkillNames = sorted(discoveredSkillNames_);
  out.LastStopReason = lastStopReason_;
  if (!loadedMemoryPaths_.empty()) out.LoadedMemoryPaths = sorted(loadedMemoryPaths_);
  out.Messages = messages_.values();
  out.MutableMessages = mutableMessages_.values();
  out.OrphanedPermissionSet = orphanedPermissionSet_;
  out.PermissionDenials = permissionDenials_;
  out.ReadFileState = readFileState_;
  out.Transition = transition_;
  out.TurnState = turnState_;
  out.TotalUsage = oneLevelOrNull(totalUsage_);
  out.TurnUsage = oneLevelOrNull(turnUsage_);
  return out;
}

// The callback runs while mu_ is held shared, so it must not call State methods that take the
// lock. Returning false ends the walk.
void State::VisitMutableMessages(
    const std::function<bool(const protocol::ReceivedMessage&)>& visit) const {
  std::shared_lock lock(mu_);
  for (const protocol::ReceivedMessage& message : mutableMessages_) {
    if (!visit(message)) return;
  }
}

void State::VisitMutableMessagesNewestFirst(
    const std::function<bool(const protocol::ReceivedMessage&)>& visit) const {
  std::shared_lock lock(mu_);
  for (auto it = mutableMessages_.rbegin(); it != mutableMessages_.rend(); ++it) {
    if (!visit(*it)) return;
  }
}

void State::VisitMessagesNewestFirst(const std::function<bool(const protocol::ReceivedMessage&)>& visit) const {
  std::shared_lock lock(mu_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (!visit(*it)) return;
  }
}

// The session's transcript is asked first, without the lock. The search in memory covers messages_
// only, so extra messages given to BeginTurn are not matched by it.
bool State::HasMessageUUID(std::string_view uuid) const {
  if (session_ && session_->HasTranscriptUUID(uuid)) return true;
  std::shared_lock lock(mu_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->UUID == uuid) return true;
  }
  return false;
}

// Lets a caller keep a derived view current without walking the whole list. If it had seen five
// messages, index 3 then changed and a sixth was added, it is shown 3, 4 and 5 and gets 3 back,
// the point from which its old entries are stale.
size_t State::VisitMutableMessagesSince(
    MessageList::Mark& mark,
    const std::function<void(size_t, const protocol::ReceivedMessage&)>& visit) const {
  std::shared_lock lock(mu_);
  const size_t first = mutableMessages_.firstChangedSince(mark);
  for (size_t i = first; i < mutableMessages_.size(); ++i) visit(i, mutableMessages_[i]);
  // Updated under the same lock as the walk, so no change can slip in between and be missed next
  // time.
  mark = mutableMessages_.mark();
  return first;
}

std::vector<protocol::ReceivedMessage> State::MutableMessages() const {
  std::shared_lock lock(mu_);
  return mutableMessages_.values();
}

MessageList State::MutableMessageList() const {
  std::shared_lock lock(mu_);
  return mutableMessages_;
}

std::vector<protocol::PermissionDenial> State::PermissionDenials() const {
  std::shared_lock lock(mu_);
  return permissionDenials_;
}

void State::SetTransition(const std::optional<context::Transition>& transition) {
  std::unique_lock lock(mu_);
  transition_ = transition;
}

void State::SetTurnState(const context::TurnState& state) {
  std::unique_lock lock(mu_);
  turnState_ = state;
}

provider::Config State::Model() const {
  std::shared_lock lock(mu_);
  return model_.Clone();
}

// Both models are changed so that the selection survives the next full reset. The bootstrap is
// told after the lock is released and receives only the main model, not the plan model.
void State::ApplyModelSelection(std::string_view model, std::string_view planModel) {
  std::string m = TrimSpace(model);
  std::string p = TrimSpace(planModel);
  {
    std::unique_lock lock(mu_);
    baseModel_ = baseModel_.ApplyModelSelection(m, p);
    model_ = model_.ApplyModelSelection(m, p);
  }
  if (bootstrap_) bootstrap_->SetModelOverride(m);
}

// Touches model_ alone, so the override lasts through continuation turns and ends at the next full
// reset.
void State::ApplyTurnModelOverride(std::string_view model) {
  std::string m = TrimSpace(model);
  std::unique_lock lock(mu_);
  model_ = model_.ApplyModelOverride(m);
}

void State::ApplyTurnEffort(std::string_view effort) {
  std::string e = TrimSpace(effort);
  std::unique_lock lock(mu_);
  model_.Effort = std::move(e);
}

void State::ApplyTurnMaxOutputTokensOverride(int64_t n) {
  // Zero and negative values are ignored, so they cannot clear an override;
  // ResetTurnMaxOutputTokensOverride does that.
  if (n < 1) return;
  std::unique_lock lock(mu_);
  model_.MaxOutputTokensOverride = n;
  // The recorded source belonged to the previous limit and would not describe the new one.
  model_.MaxOutputTokensSource.clear();
}

// Copies just these two fields back from baseModel_, leaving a turn's model and effort overrides
// in force.
void State::ResetTurnMaxOutputTokensOverride() {
  std::unique_lock lock(mu_);
  model_.MaxOutputTokensOverride = baseModel_.MaxOutputTokensOverride;
  model_.MaxOutputTokensSource = baseModel_.MaxOutputTokensSource;
}

// Reads nothing guarded by mu_, so no lock is taken; without a bootstrap the result is a default
// snapshot.
bootstrap::Snapshot State::BootstrapSnapshot() const {
  return bootstrap_ ? bootstrap_->Snapshot() : bootstrap::Snapshot{};
}

}  // namespace quarn::context
