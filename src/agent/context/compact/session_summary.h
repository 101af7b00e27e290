#pragma once

// The tail kept verbatim when a conversation is compacted onto an existing
// session summary: enough recent context, not too much, never a tool result
// without its tool use nor one model response split into pieces, and never
// reaching back before the latest compact boundary.

#include <cstdint>
#include <span>
#include <vector>

#include "quarn/protocol/message.h"

namespace quarn::compact {

// Values that are not positive take their defaults; MaxTokens is raised to
// MinTokens when smaller.
struct SessionSummaryCompactConfig {
  int64_t MinTokens = 10000;
  int64_t MinTextBlockMessages = 5;
  int64_t MaxTokens = 40000;
};

struct SessionSummaryTail {
  int64_t StartIndex = 0;
  std::vector<protocol::ReceivedMessage> Messages;  // compact boundaries left out
  int64_t Tokens = 0;            // estimate of the messages from StartIndex on
  int64_t TextBlockMessages = 0;  // of those, the messages with text
};

SessionSummaryTail PlanSessionSummaryCompactTail(std::span<const protocol::ReceivedMessage> messages,
                                                 int64_t lastSummarizedIndex,
                                                 SessionSummaryCompactConfig config);
// Moves |start| back to the tool uses of the tool results it keeps and to the
// first part of every response it keeps.
int64_t AdjustSessionSummaryStartIndex(std::span<const protocol::ReceivedMessage> messages,
                                       int64_t start);

}  // namespace quarn::compact
