#pragma once

// The stages that a request payload ({"messages": [...],
// "context_management": {...}}) passes before it is sent, and that an
// outbound message payload passes before it is recorded. Each takes the
// payload and returns it. Until the request context pipeline is built every
// stage here hands the payload back unchanged and micro-compaction is off;
// the order of the stages is fixed by the two sequences of Loop.

#include <cstdint>
#include <utility>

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

// Role merging, tool-use pairing, thinking and reminder filters; tool
// references are kept only for native tool search. Second: whether the
// payload changed. Never fails.
std::pair<jsonvalue::Object, bool> NormalizeOutboundAPIMessagesPayloadForToolSearch(
    const jsonvalue::Object& payload, bool nativeToolSearch);
// Without advisor tool blocks in assistant messages.
jsonvalue::Object StripAdvisorBlocks(const jsonvalue::Object& payload);
// Without server-side tool blocks in the assistant history.
jsonvalue::Object StripServerSideToolBlocks(const jsonvalue::Object& payload);
// At most |limit| image and document blocks, the oldest removed first.
jsonvalue::Object StripExcessMediaItems(const jsonvalue::Object& payload, int64_t limit);

}  // namespace quarn::loop
