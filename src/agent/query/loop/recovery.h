#pragma once

// The messages of the loop's recovery and stop paths: tombstones that
// withdraw the assistant messages of a retried attempt, the terminal results
// of the turn limit, the structured-output retry limit and a stopping hook,
// and the "api_retry" form of an "api_error" notice.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/query/loop/conversation.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "quarn/protocol/result_message.h"

namespace quarn::loop {

inline constexpr std::string_view kHookStoppedIDPrefix = "query-hook-stopped-";
inline constexpr std::string_view kHookStoppedError = "Tool execution stopped by hook";
inline constexpr std::string_view kStopReasonHookStopped = "hook_stopped";

// The tombstone of the message |raw| (a minimal assistant object when it is
// empty); none for a blank uuid or a tombstone that does not decode.
std::optional<protocol::ReceivedMessage> buildTombstoneMessage(const jsonvalue::Object& raw,
                                                               std::string_view sessionID,
                                                               std::string_view uuid);
// The "error_max_turns" result for a "max_turns_reached" attachment.
protocol::ReceivedMessage buildMaxTurnsReachedResult(const protocol::ReceivedMessage& attachment,
                                                     const ConversationSnapshot& snapshot);
protocol::ReceivedMessage buildStructuredOutputRetryLimitResult(
    std::string_view sessionID, int64_t attempts, const ConversationSnapshot& snapshot);
protocol::ReceivedMessage hookStoppedResult(std::string_view sessionID, std::string_view model,
                                            int64_t numTurns, const jsonvalue::Object& usage,
                                            const jsonvalue::Object& modelUsage,
                                            double totalCostUSD,
                                            const std::vector<protocol::PermissionDenial>& denials);
// The "api_retry" notice shown in place of an "api_error" one.
protocol::ReceivedMessage buildAPIRetryMessage(const protocol::ReceivedMessage& notice);

}  // namespace quarn::loop
