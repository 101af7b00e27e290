#pragma once

// Records of cached micro-compaction: the "cache_edits" blocks that ask the
// Messages API to drop cached tool results, the blocks already sent, and the
// record of the latest deletion.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::compact {

inline constexpr std::string_view kCacheEditsType = "cache_edits";
inline constexpr std::string_view kCacheEditDelete = "delete";
inline constexpr std::string_view kCacheEditsTriggerAuto = "auto";

struct CacheEdit {
  std::string Type{kCacheEditDelete};  // "type"
  std::string CacheReference;          // "cache_reference", left out when empty
  std::string ToolUseID;               // "tool_use_id", left out when empty
};

struct CacheEditsBlock {
  std::string Type{kCacheEditsType};  // "type"
  std::vector<CacheEdit> Edits;       // "edits"
};

struct PinnedCacheEdits {
  int64_t UserMessageIndex = 0;  // "userMessageIndex"
  CacheEditsBlock Block;         // "block"
};

struct PendingCacheEdits {
  std::string Trigger{kCacheEditsTriggerAuto};  // "trigger"
  std::vector<std::string> DeletedToolIDs;      // "deletedToolIds"
  int64_t BaselineCacheDeletedTokens = 0;       // "baselineCacheDeletedTokens"
};

jsonvalue::Object ToMap(const CacheEdit& edit);
jsonvalue::Object ToMap(const CacheEditsBlock& block);
jsonvalue::Object ToMap(const PinnedCacheEdits& pinned);
jsonvalue::Object ToMap(const PendingCacheEdits& pending);

// A copy of the bookkeeping; the two id sets as lists in no fixed order.
struct CachedMicrocompactSnapshot {
  std::vector<std::string> RegisteredTools;
  std::vector<std::string> ToolOrder;
  std::vector<std::string> DeletedRefs;
  std::vector<PinnedCacheEdits> PinnedEdits;
  bool ToolsSentToAPI = false;
  std::optional<CacheEditsBlock> PendingEdits;
  std::optional<PendingCacheEdits> PendingBoundary;
};

// What PlanCachedMicrocompact returns: the messages unchanged (a new list),
// and, when a block was planned, the block and its deletion record.
struct CachedMicrocompactPlan {
  std::vector<protocol::ReceivedMessage> Messages;
  std::optional<CacheEditsBlock> Block;
  std::optional<PendingCacheEdits> Boundary;
  bool Planned = false;
};

}  // namespace quarn::compact
