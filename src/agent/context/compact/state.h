#pragma once

// The compaction state of one conversation: the compact boundaries applied so
// far, what the next compact boundary must carry over or rebuild, the runtime
// references of the current context, named attachment groups and the
// bookkeeping of cached micro-compaction.
//
// One reader-writer lock guards the whole state and is held for each whole
// operation; while holding it an operation only copies data and builds texts.
// The conversation record calls in while holding its own lock, never the
// other way round.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/compact/cache_edits.h"
#include "agent/context/compact/microcompact.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "quarn/protocol/system_message.h"

namespace quarn::compact {

// Suffix of the uuid of a collapse replay; removal of a message also removes
// every payload whose uuid is the message's uuid followed by "-internal-".
inline constexpr std::string_view kInternalUUIDInfix = "-internal-";
inline constexpr std::string_view kCollapseReplayUUIDSuffix = "-internal-context-collapse";

// A copy of the state. Boundary, microcompact, snip and collapse records
// share their inner objects with the state: treat them as read-only.
struct CompactionSnapshot {
  std::vector<jsonvalue::Object> Attachments;  // groups in order, payloads in group order
  std::vector<protocol::CompactBoundaryMessage> Boundaries;
  CachedMicrocompactSnapshot CachedMicrocompact;
  std::vector<protocol::ContextCollapseMessage> Collapses;
  std::vector<std::string> LoadedMemoryPaths;
  std::vector<protocol::MicrocompactBoundaryMessage> Microcompacts;
  std::vector<jsonvalue::Object> PostCompactMessages;
  int64_t PromptTooLongRetries = 0;
  jsonvalue::Object PreservedSegment;  // null when absent
  std::vector<std::string> RuntimeDiscoveredSkills;  // sorted by bytes
  std::vector<std::string> RuntimeLoadedMemoryPaths;
  std::map<std::string, int64_t> RuntimeReadFileState;
  std::vector<protocol::SnipBoundaryMessage> SnipBoundaries;
  std::vector<jsonvalue::Object> ReplayPayloads;
  std::vector<jsonvalue::Object> TransientReplayPayloads;
};

class State {
 public:
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // --- Boundaries, replays and collapses ---------------------------------

  // Records the boundary (kept as given) and returns the post-compaction
  // payload list: the boundary, the summary message (for a non-empty
  // summary), the microcompact and snip boundaries, the attachments, the
  // hook results and every replay. Empties what a compaction consumes.
  std::vector<jsonvalue::Object> ApplyCompactBoundary(protocol::CompactBoundaryMessage boundary);
  void RecordMicrocompactBoundary(protocol::MicrocompactBoundaryMessage boundary);
  // Only a boundary with metadata or a non-blank summary is recorded (copied).
  void RecordSnipBoundary(const protocol::SnipBoundaryMessage& boundary);
  // A copy of a non-empty payload, replayed after the next compact boundary
  // unless ClearTransientReplays drops it first.
  void RecordTransientReplay(const jsonvalue::Object& payload);
  void ClearTransientReplays();
  void MarkPromptTooLongRetry();
  // Records the collapse (kept as given) and returns its replay payload, when
  // it has one, as a list of zero or one copies.
  std::vector<jsonvalue::Object> RecordContextCollapse(protocol::ContextCollapseMessage collapse);
  // Records a collapse rebuilt from a resumed transcript; nothing when both
  // are empty.
  void RestoreContextCollapseEntries(std::span<const jsonvalue::Object> commits,
                                     const jsonvalue::Object& snapshot);
  CompactionSnapshot Snapshot() const;

  // --- Removal, runtime references and attachment groups ----------------

  // Drops every record and payload whose uuid, trimmed, is one of the given
  // ones (trimmed, blank ones dropped) or begins with one of them followed by
  // "-internal-". Emptied attachment groups are deleted.
  void RemoveMessagesByUUIDs(std::span<const std::string> uuids);
  // The path as given; an empty one is ignored.
  void RegisterMemoryPath(const std::string& path);
  void RegisterDiscoveredSkill(std::string_view name);
  void ReplaceRuntimeState(const std::map<std::string, int64_t>& readFileState,
                           std::span<const std::string> memoryPaths,
                           std::span<const std::string> skills);
  void ResetDiscoveredSkills();
  // Stores the timestamp under the path as given; a blank path is ignored.
  void SeedReadState(const std::string& path, int64_t timestamp);
  // Sets (non-empty payloads) or deletes (empty) the named group; a new name
  // goes to the end of the order, a replaced group keeps its place.
  void ReplaceAttachmentGroup(std::string_view name, std::span<const jsonvalue::Object> payloads);
  std::optional<std::vector<jsonvalue::Object>> LookupAttachmentGroup(std::string_view name) const;

  // --- Cached micro-compaction --------------------------------------------

  // Registers the compactable tool results of the messages and, once the
  // registered results have reached the API, plans a block that deletes the
  // oldest live ones above the trigger, keeping the most recent |keepRecent|.
  CachedMicrocompactPlan PlanCachedMicrocompact(std::span<const protocol::ReceivedMessage> messages,
                                                bool enabled, int64_t triggerThreshold,
                                                int64_t keepRecent);
  // The pending block, once; it is cleared.
  std::optional<CacheEditsBlock> ConsumePendingCacheEdits();
  // Remembers a sent block at its user message; nothing for a negative index
  // or a block without edits.
  void PinCacheEdits(int64_t userMessageIndex, const CacheEditsBlock& block);
  std::vector<compact::PinnedCacheEdits> PinnedCacheEdits() const;
  void MarkCachedMicrocompactToolsSentToAPI();
  void ResetCachedMicrocompactState();
  std::optional<compact::PendingCacheEdits> PendingCachedMicrocompactBoundary() const;
  void ClearPendingCachedMicrocompactBoundary();

  // --- Local micro-compaction (pure; the state is neither read nor changed)

  // Clears the results of all but the |keepRecent| most recent compactable
  // tool uses, sparing those of the current turn when asked.
  ToolResultMicrocompactPlan PlanToolResultMicrocompact(
      std::span<const protocol::ReceivedMessage> messages, int64_t keepRecent,
      bool spareCurrentTurn) const;
  // The tool-result rule (current turn spared) once the latest assistant
  // message is at least |gap| old; a zero |now| means the current time.
  TimeBasedMicrocompactPlan PlanTimeBasedMicrocompact(
      std::span<const protocol::ReceivedMessage> messages, platform::Time now, bool enabled,
      platform::Duration gap, int64_t keepRecent) const;
  // The two rules over shared messages, without the list they would make.
  ToolResultClearingPlan PlanToolResultClearing(SharedMessages messages, int64_t keepRecent,
                                                bool spareCurrentTurn) const;
  ToolResultClearingPlan PlanTimeBasedClearing(SharedMessages messages, platform::Time now, bool enabled,
                                               platform::Duration gap, int64_t keepRecent) const;

 private:
  struct ReplayEntry {
    jsonvalue::Object Payload;
    bool Transient = false;
  };
  struct CachedMicrocompactState {
    std::set<std::string> RegisteredTools;
    std::vector<std::string> ToolOrder;
    std::set<std::string> DeletedRefs;
    std::vector<compact::PinnedCacheEdits> PinnedEdits;
    bool ToolsSentToAPI = false;
    std::optional<CacheEditsBlock> PendingCacheEdits;
    std::optional<compact::PendingCacheEdits> PendingBoundary;
  };

  std::vector<jsonvalue::Object> flattenAttachmentsLocked() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<jsonvalue::Object>, std::less<>> attachmentGroups_;
  std::vector<std::string> attachmentOrder_;
  std::vector<protocol::CompactBoundaryMessage> boundaries_;
  CachedMicrocompactState cachedMicrocompact_;
  std::vector<protocol::ContextCollapseMessage> collapses_;
  std::set<std::string> loadedMemoryPaths_;
  std::vector<protocol::MicrocompactBoundaryMessage> microcompacts_;
  std::vector<jsonvalue::Object> postCompactMessages_;
  int64_t promptTooLongRetries_ = 0;
  jsonvalue::Object preservedSegment_;  // null when absent
  std::vector<ReplayEntry> replayEntries_;
  std::set<std::string> runtimeDiscoveredSkills_;
  std::set<std::string> runtimeLoadedMemoryPaths_;
  std::map<std::string, int64_t> runtimeReadFileState_;
  std::vector<protocol::SnipBoundaryMessage> snipBoundaries_;
};

// A new, empty state; shared between the conversation record that owns it
// and the collaborators that read its snapshots.
std::shared_ptr<State> New();

}  // namespace quarn::compact
