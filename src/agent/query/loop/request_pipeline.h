#pragma once

// The stages that a request payload ({"messages": [...],
// "context_management": {...}}) passes before it is sent, and that an
// outbound message payload passes before it is recorded. Each takes the
// payload and returns it: the payload itself when it changes nothing, else a
// new payload; the given payload is never changed. The order of the stages
// is fixed by the two sequences of Loop.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <optional>
#include <vector>

#include "agent/context/compact/cache_edits.h"
#include "agent/query/loop/normalized.h"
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

// What the stages of the previous request made of each of its messages, in
// message order, so that a request of a long conversation reads again only
// the messages that changed since (the conversation grows at its end, so
// most entries are met again at their place). An entry holds the content it
// was made from, the conversation's own node, and a few flags; a content is
// kept besides only for a message that a stage changes. A message is known
// again when it is the same node, or its content is (or an equal text). Not
// safe to share between threads.
struct RequestStageMemo {
  // The normalisation's first pass over one message.
  struct NormalizedMessage {
    jsonvalue::Value Content;     // as the message came
    jsonvalue::Value Normalized;  // the content it got; absent: as it came
    // The message last met with this entry, when it had no id or body: the
    // same node again needs no reading.
    jsonvalue::Object Message;
    uint8_t Role = 0;
    uint8_t Facts = 0;  // what the later passes read of the result
    bool Native = false;
  };
  // The strips' and the media count's findings of one message.
  struct FilteredMessage {
    jsonvalue::Value Content;
    jsonvalue::Object Message;  // the message last met with this content
    uint8_t Known = 0;  // which findings below hold
    uint16_t Media = 0;
  };
  // The payload message made of one provider message.
  struct PayloadMessage {
    jsonvalue::Object Message;  // null: none made (no role)
    // Message's content, usage (null: none) and id (empty: none), kept here
    // so that knowing a message again reads no node of the made one.
    jsonvalue::Value Content;
    jsonvalue::Object Usage;
    jsonvalue::Text ID;
    // Message holds the provider message's content and usage nodes as they
    // came: only such a message is known again.
    bool Shared = false;
    // Read back, Message gives the provider message as it is (an empty
    // usage aside, which reads back as a present empty object).
    bool Exact = false;
    // 1 for a "user" and 2 for an "assistant" message; 0 for another role.
    uint8_t Role = 0;
  };
  std::vector<PayloadMessage> Payload;        // by the request's messages
  // The payload's messages made last: up to the first request's message
  // without a role, Payload's at their places.
  jsonvalue::List Messages;
  std::vector<NormalizedMessage> Normalized;  // by the payload's messages
  std::vector<FilteredMessage> Filtered;      // by the normalised messages
  // The messages in which the tool-result budget found no result to weigh,
  // by the budget's messages (null for the others): the same node again is
  // passed over.
  std::vector<jsonvalue::Object> Unweighed;
};

// Role merging, tool-use pairing, thinking and reminder filters; tool
// references are kept only for native tool search. Never fails.
Revised<jsonvalue::Object> NormalizeOutboundAPIMessagesPayloadForToolSearch(
    const jsonvalue::Object& payload, bool nativeToolSearch);
// Without advisor tool blocks in assistant messages.
jsonvalue::Object StripAdvisorBlocks(const jsonvalue::Object& payload);
// Without server-side tool blocks in the assistant history.
jsonvalue::Object StripServerSideToolBlocks(const jsonvalue::Object& payload);
// At most |limit| image and document blocks, the oldest removed first.
jsonvalue::Object StripExcessMediaItems(const jsonvalue::Object& payload, int64_t limit);
// The four above through |memo|: the same results, the messages it knows
// read from it, the others read and kept there.
Revised<jsonvalue::Object> NormalizeOutboundAPIMessagesPayloadForToolSearch(
    const jsonvalue::Object& payload, bool nativeToolSearch, RequestStageMemo& memo);
jsonvalue::Object StripAdvisorBlocks(const jsonvalue::Object& payload, RequestStageMemo& memo);
jsonvalue::Object StripServerSideToolBlocks(const jsonvalue::Object& payload, RequestStageMemo& memo);
jsonvalue::Object StripExcessMediaItems(const jsonvalue::Object& payload, int64_t limit, RequestStageMemo& memo);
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
