#pragma once

// The stages that a request payload ({"messages": [...],
// "context_management": {...}}) passes before it is sent, and that an
// outbound message payload passes before it is recorded. Each takes the
// payload and returns it: the payload itself when it changes nothing, else a
// new payload; the given payload is never changed. The order of the stages
// is fixed by the two sequences of Loop.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <optional>
#include <vector>

#include "agent/context/compact/cache_edits.h"
#include "provider/node_memo.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::loop {

// At most this many image and document blocks go out with one request.
inline constexpr int64_t kMaxRequestMediaItems = 100;

// Cached micro-compaction settings for one model.
struct CachedMicrocompactReference {
  bool Enabled = false;
  int64_t Trigger = 0;
  int64_t KeepRecent = 0;
};

// What inserting cache edits into an outbound payload did: the payload
// (the given one when nothing went in), whether pinned blocks and the new
// block went in, the message index that took the new block (-1 for a single
// outbound message) and the new block's deduplicated edits.
struct CachedMicrocompactInsertion {
  jsonvalue::Object Payload;
  bool PinnedInserted = false;
  bool NewInserted = false;
  int64_t Index = -1;
  std::string Type;
  std::vector<compact::CacheEdit> Edits;
};
// Pinned blocks at their message index, the new block into the last user
// message that takes it; an edit already carried is not sent twice.
CachedMicrocompactInsertion insertCachedMicrocompactEditsIntoOutboundPayload(
    const jsonvalue::Object& payload, const std::vector<compact::PinnedCacheEdits>& pinned,
    const std::optional<compact::CacheEditsBlock>& block);

// Role merging, tool-use pairing, thinking and reminder filters; tool
// references are kept only for native tool search. Second: whether the
// payload changed. Never fails.
std::pair<jsonvalue::Object, bool> NormalizeOutboundAPIMessagesPayloadForToolSearch(
    const jsonvalue::Object& payload, bool nativeToolSearch);

// What the normalisation made of each message of the previous payload and
// what it read of each message it met, so that a payload of a long
// conversation normalises only its new messages. A message is known again
// when it equals the one met before (shared nodes compare at once); the
// cache holds what it met, and keeps only what the latest payload met. Not
// safe to share between threads.
class OutboundNormalizeCache {
 public:
  OutboundNormalizeCache();
  ~OutboundNormalizeCache();
  OutboundNormalizeCache(const OutboundNormalizeCache&) = delete;
  OutboundNormalizeCache& operator=(const OutboundNormalizeCache&) = delete;

  struct Entries;
  Entries& entries() { return *entries_; }

 private:
  std::unique_ptr<Entries> entries_;
};

// As above, with what |cache| knows; the same result as without it.
std::pair<jsonvalue::Object, bool> NormalizeOutboundAPIMessagesPayloadForToolSearch(
    const jsonvalue::Object& payload, bool nativeToolSearch, OutboundNormalizeCache& cache);
// Without advisor tool blocks in assistant messages.
jsonvalue::Object StripAdvisorBlocks(const jsonvalue::Object& payload);
// Without server-side tool blocks in the assistant history.
jsonvalue::Object StripServerSideToolBlocks(const jsonvalue::Object& payload);
// What one of the two filters made of an assistant content list.
struct FilteredContent {
  jsonvalue::List Content;
  bool Removed = false;
  std::optional<jsonvalue::List> Kept;  // none: the message goes
};
using FilteredContentMemo = provider::NodeMemo<FilteredContent>;
// As above, the contents met by the previous call taken from |memo| (one
// memo a filter).
jsonvalue::Object StripAdvisorBlocks(const jsonvalue::Object& payload, FilteredContentMemo& memo);
jsonvalue::Object StripServerSideToolBlocks(const jsonvalue::Object& payload, FilteredContentMemo& memo);
// At most |limit| image and document blocks, the oldest removed first.
jsonvalue::Object StripExcessMediaItems(const jsonvalue::Object& payload, int64_t limit);
// Image and document blocks of |messages|, and those one tool-result level
// down.
int64_t CountAPIMediaItems(const jsonvalue::List& messages);

// A byte count as "N bytes", or in KB, MB or GB with one decimal (".0"
// dropped).
std::string formatBudgetFileSize(int64_t bytes);
// The "<persisted-output>" text standing for a stored tool result.
std::string buildPersistedToolResultMessage(std::string_view path, int64_t size,
                                            std::string_view preview, bool truncated);

}  // namespace quarn::loop
