#pragma once

// Messages the runtime builds itself: each is filled as a wire object and
// decoded, so the object travels with the message as its raw form.

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

inline constexpr std::string_view kSystemInitUUIDPrefix = "system-init-";

// A version-4 uuid from the kernel's random source; "runtime-" and the Unix
// time in nanoseconds when that source fails.
std::string randomRuntimeUUID();
// Now in UTC, RFC 3339 with up to nine fractional digits and "Z".
std::string runtimeTimestamp();

// The local builders take session id and uuid as given.
platform::Result<protocol::ReceivedMessage> decodeLocalUserMessage(std::string_view sessionID,
                                                                   std::string_view uuid,
                                                                   std::string_view content,
                                                                   bool isMeta, bool isReplay);
platform::Result<protocol::ReceivedMessage> decodeLocalSystemCommandMessage(
    std::string_view sessionID, std::string_view uuid, std::string_view content);
platform::Result<protocol::ReceivedMessage> decodeLocalInformationalMessage(
    std::string_view sessionID, std::string_view uuid, std::string_view content,
    std::string_view level);
platform::Result<protocol::ReceivedMessage> decodeLocalAssistantMessage(std::string_view sessionID,
                                                                        std::string_view uuid,
                                                                        std::string_view content);
platform::Result<protocol::ReceivedMessage> decodeLocalResultMessage(std::string_view sessionID,
                                                                     std::string_view uuid,
                                                                     std::string_view result);
platform::Result<protocol::ReceivedMessage> decodeLocalErrorResultMessage(
    std::string_view sessionID, std::string_view uuid, std::string_view error);

}  // namespace quarn::runtime
