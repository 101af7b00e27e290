#pragma once

// Token counts of a conversation: from the latest real usage plus rough
// estimates of what came after it. A text counts (its trimmed length in bytes
// + 3) / 4 tokens, an image or a document 2000. Sums saturate at the 64-bit
// limits.

#include <cstdint>
#include <span>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::compact {

inline constexpr int64_t kRoughMediaTokens = 2000;

// The estimate of the rendering of the message's raw object.
int64_t EstimateMessageTokens(const protocol::ReceivedMessage& message);
// The latest real usage (of a model that is not "synthetic", taken with
// every earlier part of the same response) plus the rough estimates of the
// messages after it; the rough estimates of all messages without a usage.
int64_t TokenCountWithEstimation(std::span<const protocol::ReceivedMessage> messages);
// "input_tokens" + "cache_creation_input_tokens" + "cache_read_input_tokens"
// + "output_tokens", read leniently.
int64_t TokenCountFromUsage(const jsonvalue::Object& usage);
// The sum of the rough estimates of the messages.
int64_t RoughMessageTokens(std::span<const protocol::ReceivedMessage> messages);

}  // namespace quarn::compact
