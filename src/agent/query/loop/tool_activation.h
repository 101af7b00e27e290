#pragma once

// Which deferred tools the model has discovered: read back from the
// conversation's own messages (tool-search results naming tool references,
// results listing added tools) and carried across compaction in the
// boundary's metadata.

#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/content.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

inline constexpr std::string_view kCarriedToolsKey = "preCompactDiscoveredTools";
inline constexpr std::string_view kCarriedToolsKeySnake = "pre_compact_discovered_tools";

// The key that tells whether a message list still continues where the last
// synchronisation stopped.
std::string toolActivationMessageKey(const protocol::ReceivedMessage& message);
// The names a compaction boundary carries; empty for other messages.
std::vector<std::string> compactBoundaryCarriedToolActivations(const protocol::ReceivedMessage& message);
std::vector<std::string> toolReferenceNames(const protocol::ToolResultBlock& block);
std::vector<std::string> toolReferenceNamesFromAny(const jsonvalue::Value& value);
// The sorted names a fresh record derives from |messages|.
std::vector<std::string> toolActivationNamesFromMessages(
    const std::vector<protocol::ReceivedMessage>& messages);
// |message| with |names| merged into its carried list when it is a
// compaction boundary.
protocol::ReceivedMessage withCarriedToolActivations(const protocol::ReceivedMessage& message,
                                                     const std::vector<std::string>& names);

}  // namespace quarn::loop
