#pragma once

// The pieces of the runtime's own messages that its turn, command, hook,
// listing and resume code builds from: a fresh uuid, the timestamp, and
// the local user, command, informational, assistant and result messages.

#include <string>
#include <string_view>

#include "agent/runtime/system_messages.h"
#include "platform/error/error.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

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
