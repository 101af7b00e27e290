// Removal by uuid, runtime references of the current context and named
// attachment groups.

#include <algorithm>
#include <mutex>

#include "agent/context/compact/state.h"
#include "platform/text/text.h"

namespace quarn::compact {
namespace {

using jsonvalue::Object;

// The uuids to remove and the prefixes of the payloads derived from them.
class RemovalTargets {
 public:
  // A blank uuid is dropped here, so a list of nothing but blanks leaves the targets empty and the
  // caller returns early. Each remaining uuid gives one exact entry and one prefix: "u1" yields
  // "u1" and "u1" followed by kInternalUUIDInfix.
  explicit RemovalTargets(std::span<const std::string> uuids) {
    for (const std::string& u : uuids) {
      std::string t = platform::TrimSpace(u);
      if (t.empty()) continue;
      // The prefix has to be built before t is moved into the set below; in the other order it
      // would be made from a moved-from string.
      prefixes_.push_back(t + std::string(kInternalUUIDInfix));
      exact_.insert(std::move(t));
    }
    std::sort(prefixes_.begin(), prefixes_.end());
  }

  bool empty() const { return exact_.empty() && prefixes_.empty(); }

  // A payload or record with no uuid never matches and is kept. Because the prefix ends with the
  // infix, a uuid that merely begins like a target does not match unless the infix comes next.
  bool Matches(std::string_view uuid) const {
    std::string_view t = platform::TrimSpaceView(uuid);
    if (t.empty()) return false;
    if (exact_.contains(t)) return true;
    return std::any_of(prefixes_.begin(), prefixes_.end(),
                       [&](const std::string& p) { return t.starts_with(p); });
  }

  bool MatchesPayload(const Object& payload) const {
    return Matches(jsonvalue::TrimmedStringValue(payload.Get("uuid")));
  }

  // Copies of the payloads that do not match.
  std::vector<Object> Keep(const std::vector<Object>& payloads) const {
    std::vector<Object> kept;
    for (const Object& p : payloads) {
      if (!MatchesPayload(p)) kept.push_back(jsonvalue::CloneMap(p));
    }
    return kept;
  }

  // Works in place and keeps the order of the remaining records. Record can be any type with a
  // UUID field that converts to a string view.
  template <class Record>
  void EraseRecords(std::vector<Record>& records) const {
    std::erase_if(records, [&](const Record& r) { return Matches(r.UUID); });
  }

 private:
  std::set<std::string, std::less<>> exact_;
  std::vector<std::string> prefixes_;
};

// Values that are equal once trimmed become one entry: " a ", "a" and "" give a set holding just
// "a".
std::set<std::string> trimmedSet(std::span<const std::string> values) {
  std::set<std::string> out;
  for (const std::string& v : values) {
    std::string t = platform::TrimSpace(v);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

}  // namespace

// Takes the targets out of the post-compact messages, the replays, the four record lists and the
// attachment groups under one exclusive lock, so no reader sees a half-removed message. The
// targets are built before locking because that work needs no state.
void State::RemoveMessagesByUUIDs(std::span<const std::string> uuids) {
  RemovalTargets targets(uuids);
  if (targets.empty()) return;
  std::unique_lock lock(mu_);
  postCompactMessages_ = targets.Keep(postCompactMessages_);
  std::vector<ReplayEntry> replays;
  for (const ReplayEntry& r : replayEntries_) {
    if (!targets.MatchesPayload(r.Payload)) {
      // The Transient flag must be carried over, since ClearTransientReplays later decides by it
      // which entries to drop.
      replays.push_back(ReplayEntry{jsonvalue::CloneMap(r.Payload), r.Transient});
    }
  }
  replayEntries_ = std::move(replays);
  targets.EraseRecords(boundaries_);
  targets.EraseRecords(microcompacts_);
  targets.EraseRecords(snipBoundaries_);
  targets.EraseRecords(collapses_);
  if (attachmentGroups_.empty()) return;
  std::vector<std::string> order;
  // The order list is rebuilt beside the map so that the two stay in step. With groups A holding x
  // and B holding x and y, removing x erases A, leaves B with y and makes the order just B. Names
  // are moved out of the old list, which is replaced right after the loop.
  for (std::string& name : attachmentOrder_) {
    auto it = attachmentGroups_.find(name);
    if (it == attachmentGroups_.end()) continue;
    std::vector<Object> kept = targets.Keep(it->second);
    if (kept.empty()) {
      attachmentGroups_.erase(it);
      continue;
    }
    it->second = std::move(kept);
    order.push_back(std::move(name));
  }
  attachmentOrder_ = std::move(order);
}

// The path goes into both sets because they live differently: ApplyCompactBoundary clears
// loadedMemoryPaths_ but leaves the runtime set alone. It is stored as given, without trimming.
void State::RegisterMemoryPath(const std::string& path) {
  if (path.empty()) return;
  std::unique_lock lock(mu_);
  loadedMemoryPaths_.insert(path);
  runtimeLoadedMemoryPaths_.insert(path);
}

void State::RegisterDiscoveredSkill(std::string_view name) {
  std::string trimmed = platform::TrimSpace(name);
  if (trimmed.empty()) return;
  std::unique_lock lock(mu_);
  runtimeDiscoveredSkills_.insert(std::move(trimmed));
}

// Replaces the three runtime collections whole instead of merging into them; loadedMemoryPaths_ is
// not touched. Both sets are prepared before the lock, which then covers only the assignments.
void State::ReplaceRuntimeState(const std::map<std::string, int64_t>& readFileState,
                                std::span<const std::string> memoryPaths,
                                std::span<const std::string> skills) {
  std::set<std::string> paths = trimmedSet(memoryPaths);
  std::set<std::string> names = trimmedSet(skills);
  std::unique_lock lock(mu_);
  runtimeReadFileState_ = readFileState;
  runtimeLoadedMemoryPaths_ = std::move(paths);
  runtimeDiscoveredSkills_ = std::move(names);
}

void State::ResetDiscoveredSkills() {
  std::unique_lock lock(mu_);
  runtimeDiscoveredSkills_.clear();
}

// A blank path is refused, but an accepted one is used as the key untrimmed. A later call for the
// same path overwrites the timestamp, even with a smaller one.
void State::SeedReadState(const std::string& path, int64_t timestamp) {
  if (platform::IsBlank(path)) return;
  std::unique_lock lock(mu_);
  runtimeReadFileState_[path] = timestamp;
}

// An empty payload list removes the group. Replacing an existing group keeps its place in the
// order, while a new name goes to the end.
void State::ReplaceAttachmentGroup(std::string_view name, std::span<const Object> payloads) {
  std::string key = platform::TrimSpace(name);
  if (key.empty()) return;
  std::unique_lock lock(mu_);
  if (payloads.empty()) {
    if (attachmentGroups_.erase(key) > 0) std::erase(attachmentOrder_, key);
    return;
  }
  auto [it, inserted] = attachmentGroups_.try_emplace(key);
  // Adding the name only on first insertion keeps it unique in the order; a second entry would
  // make flattenAttachmentsLocked emit the group twice.
  if (inserted) attachmentOrder_.push_back(key);
  it->second = jsonvalue::CloneMapSlice(payloads);
}

std::optional<std::vector<Object>> State::LookupAttachmentGroup(std::string_view name) const {
  std::string key = platform::TrimSpace(name);
  if (key.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = attachmentGroups_.find(key);
  if (it == attachmentGroups_.end()) return std::nullopt;
  return jsonvalue::CloneMapSlice(it->second);
}

// The caller must already hold mu_, shared or exclusive: Snapshot calls it with the first,
// ApplyCompactBoundary with the second. Taking the lock here would lock it twice on one thread.
std::vector<Object> State::flattenAttachmentsLocked() const {
  std::vector<Object> out;
  for (const std::string& name : attachmentOrder_) {
    auto it = attachmentGroups_.find(name);
    if (it == attachmentGroups_.end()) continue;
    for (const Object& p : it->second) out.push_back(jsonvalue::CloneMap(p));
  }
  return out;
}

}  // namespace quarn::compact
