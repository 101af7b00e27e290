// Bookkeeping of cached micro-compaction: tool results are registered as
// they appear, and once they have reached the API the oldest live ones above
// the trigger are deleted from the server-side cache by "cache_edits" blocks.

#include <cmath>
#include <limits>
#include <mutex>

#include "agent/context/compact/internal.h"
#include "agent/context/compact/state.h"
#include "agent/context/compact/thresholds.h"
#include "platform/text/text.h"

namespace quarn::compact {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// An integral JSON number of any representation (native integer, native
// float without fraction, exact decimal text such as "120" or "120.0").
std::optional<int64_t> integralNumber(const Value& v) {
  if (v.IsSignedInt()) return v.AsInt64();
  if (v.IsUnsignedInt()) {
    // A value above the signed maximum is refused, as the cast would turn it into a negative
    // count.
    if (v.AsUint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v.AsUint64());
  }
  double d = 0;
  if (v.IsNativeFloat()) {
    d = v.AsDouble();
  } else if (v.IsNumber()) {
    // The integer parse comes first because a double cannot hold every integer above 2^53:
    // 9007199254740993 would become 9007199254740992. Text such as "120.0" fails there and is read
    // as a float, giving 120.
    platform::IntParse i = platform::ParseInt(v.NumberText());
    if (i.ok()) return i.value;
    platform::FloatParse f = platform::ParseFloat(v.NumberText());
    if (!f.ok()) return std::nullopt;
    d = f.value;
  } else {
    return std::nullopt;
  }
  // 2^63 itself is out of range; every double below it converts exactly.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The latest "cache_deleted_input_tokens" of the assistant usages, or 0.
int64_t lastCacheDeletedInputTokens(std::span<const protocol::ReceivedMessage> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Type != protocol::kMessageAssistant) continue;
    const protocol::AssistantMessage* a = it->Assistant();
    if (a == nullptr) continue;
    // A missing or non-integral count does not end the search; an older assistant message may
    // still supply one.
    if (auto n = integralNumber(a->Message.Usage.Get("cache_deleted_input_tokens"))) return *n;
  }
  return 0;
}

std::set<std::string> compactableIDSet(std::span<const protocol::ReceivedMessage> messages) {
  std::set<std::string> out;
  for (const std::string& id : collectCompactableToolIDs(messages)) {
    // Ids are trimmed because the planner looks up trimmed tool result ids in this set.
    std::string t = platform::TrimSpace(id);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

}  // namespace

Object ToMap(const CacheEdit& edit) {
  Object m{{"type", Value(edit.Type)}};
  if (!edit.CacheReference.empty()) m.Set("cache_reference", Value(edit.CacheReference));
  if (!edit.ToolUseID.empty()) m.Set("tool_use_id", Value(edit.ToolUseID));
  return m;
}

Object ToMap(const CacheEditsBlock& block) {
  List edits = List::New(block.Edits.size());
  for (const CacheEdit& e : block.Edits) edits.Append(Value(ToMap(e)));
  return Object{{"type", Value(block.Type)}, {"edits", Value(std::move(edits))}};
}

Object ToMap(const PinnedCacheEdits& pinned) {
  return Object{{"userMessageIndex", Value(static_cast<long long>(pinned.UserMessageIndex))},
                {"block", Value(ToMap(pinned.Block))}};
}

Object ToMap(const PendingCacheEdits& pending) {
  List ids = List::New(pending.DeletedToolIDs.size());
  for (const std::string& id : pending.DeletedToolIDs) ids.Append(Value(id));
  return Object{
      {"trigger", Value(pending.Trigger)},
      {"deletedToolIds", Value(std::move(ids))},
      {"baselineCacheDeletedTokens",
       Value(static_cast<long long>(pending.BaselineCacheDeletedTokens))}};
}

// Registers new tool results, then plans the deletion of the oldest live ones. With a trigger of
// 10 and 3 to keep, 10 live results plan nothing, while 12 plan the deletion of the 9 oldest.
// Registration lasts even when no block is planned, so later calls build on it.
CachedMicrocompactPlan State::PlanCachedMicrocompact(
    std::span<const protocol::ReceivedMessage> messages, bool enabled, int64_t triggerThreshold,
    int64_t keepRecent) {
  const int64_t trigger = triggerThreshold > 0 ? triggerThreshold : kDefaultCachedMicrocompactTrigger;
  const int64_t keep = keepRecent > 0 ? keepRecent : kDefaultMicrocompactKeepRecent;
  CachedMicrocompactPlan plan;
  plan.Messages.assign(messages.begin(), messages.end());
  if (!enabled || messages.empty()) return plan;
  std::set<std::string> compactable = compactableIDSet(messages);
  if (compactable.empty()) return plan;

  std::unique_lock lock(mu_);
  CachedMicrocompactState& c = cachedMicrocompact_;
  for (const protocol::ReceivedMessage& m : messages) {
    if (m.Type != protocol::kMessageUser) continue;
    const protocol::UserMessage* u = m.User();
    if (u == nullptr) continue;
    for (const protocol::ContentBlock& block : u->Message.Content) {
      const protocol::ToolResultBlock* r = block.Get<protocol::ToolResultBlock>();
      if (r == nullptr) continue;
      std::string id = platform::TrimSpace(r->ToolUseID);
      // A result counts only if its tool use is in the same messages and has a compactable name.
      // Skipping registered ids keeps each id in ToolOrder once, at the place where it was first
      // seen.
      if (id.empty() || !compactable.contains(id) || c.RegisteredTools.contains(id)) continue;
      c.RegisteredTools.insert(id);
      c.ToolOrder.push_back(std::move(id));
    }
  }
  // Until the results are marked as sent, the API has nothing cached to delete. What was
  // registered above stays for the next call.
  if (!c.ToolsSentToAPI) return plan;

  std::vector<std::string> live;
  for (const std::string& id : c.ToolOrder) {
    if (!c.DeletedRefs.contains(id)) live.push_back(id);
  }
  const auto liveCount = static_cast<int64_t>(live.size());
  // The second test matters when keep exceeds the trigger: with a trigger of 2, 5 to keep and 4
  // live, the subtraction below would go negative and become a huge size.
  if (liveCount <= trigger || liveCount <= keep) return plan;
  // ToolOrder runs from oldest to newest, so cutting the tail spares the most recent results.
  live.resize(static_cast<size_t>(liveCount - keep));

  CacheEditsBlock block;
  for (const std::string& id : live) {
    std::string t = platform::TrimSpace(id);
    if (t.empty() || c.DeletedRefs.contains(t)) continue;
    // The id is marked when planned, not when the block is consumed, so a later plan does not
    // choose it again.
    c.DeletedRefs.insert(t);
    block.Edits.push_back(CacheEdit{.CacheReference = std::move(t)});
  }
  if (block.Edits.empty()) return plan;

  // The baseline is the latest deletion count found in these messages, thus from before this block
  // is sent.
  PendingCacheEdits pending{.DeletedToolIDs = std::move(live),
                            .BaselineCacheDeletedTokens = lastCacheDeletedInputTokens(messages)};
  // The state takes its copies first; the moves into the plan below empty the local values.
  c.PendingCacheEdits = block;
  c.PendingBoundary = pending;
  plan.Block = std::move(block);
  plan.Boundary = std::move(pending);
  plan.Planned = true;
  return plan;
}

// Reading and clearing under one lock hands a planned block to a single caller. The pending
// boundary is untouched and has its own clear call.
std::optional<CacheEditsBlock> State::ConsumePendingCacheEdits() {
  std::unique_lock lock(mu_);
  return std::exchange(cachedMicrocompact_.PendingCacheEdits, std::nullopt);
}

// Empty blocks and negative indexes are ignored. Pins are appended without a check for duplicates,
// so pinning the same block twice stores it twice.
void State::PinCacheEdits(int64_t userMessageIndex, const CacheEditsBlock& block) {
  if (block.Edits.empty() || userMessageIndex < 0) return;
  std::unique_lock lock(mu_);
  // The type needs its namespace here, because inside State the plain name finds the member
  // function.
  cachedMicrocompact_.PinnedEdits.push_back(compact::PinnedCacheEdits{userMessageIndex, block});
}

// Returns a copy made under the lock, so later pins do not change the caller's list.
std::vector<PinnedCacheEdits> State::PinnedCacheEdits() const {
  std::shared_lock lock(mu_);
  return cachedMicrocompact_.PinnedEdits;
}

void State::MarkCachedMicrocompactToolsSentToAPI() {
  std::unique_lock lock(mu_);
  cachedMicrocompact_.ToolsSentToAPI = true;
}

// Forgets registrations, deletions, pins and pending records together. The sent mark is replaced
// with them, so it has to be set anew before planning relies on it.
void State::ResetCachedMicrocompactState() {
  std::unique_lock lock(mu_);
  cachedMicrocompact_ = CachedMicrocompactState{};
}

// Unlike the pending block, the record can be read repeatedly; it stays until it is cleared,
// replaced by a new plan or reset.
std::optional<PendingCacheEdits> State::PendingCachedMicrocompactBoundary() const {
  std::shared_lock lock(mu_);
  return cachedMicrocompact_.PendingBoundary;
}

void State::ClearPendingCachedMicrocompactBoundary() {
  std::unique_lock lock(mu_);
  cachedMicrocompact_.PendingBoundary.reset();
}

}  // namespace quarn::compact
