#pragma once

// Message helpers shared by the conversation record's operations.

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/message_list.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::context {

inline std::vector<std::string> sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

// Each removed uuid mapped to its nearest surviving ancestor: its recorded
// parent, followed through other removed uuids; empty for a loop or when the
// chain ends.
std::map<std::string, std::string> resolveRemovedParentUUIDs(
    const std::map<std::string, std::string>& parents);

// The messages with every parent or logical parent found in |links| replaced
// by the mapped value.
std::vector<protocol::ReceivedMessage> reparentMessages(
    const std::vector<protocol::ReceivedMessage>& messages,
    const std::map<std::string, std::string>& links);
// As above for a list of the record; messages without a mapped link stay
// shared.
MessageList reparentMessages(const MessageList& messages, const std::map<std::string, std::string>& links);

// Decodes post-compaction payloads in order: the session id set where
// missing, the first payload given the boundary uuid where it has none;
// empty payloads and those that do not decode are dropped.
std::vector<protocol::ReceivedMessage> decodePostCompactMessages(
    std::span<const jsonvalue::Object> payloads, std::string_view sessionID,
    std::string_view boundaryUUID);

// A message decoded again from a deep copy of its raw object (or |raw|
// when given); the old typed message with the new raw object when that fails.
protocol::ReceivedMessage decodeOrFallbackMessage(const protocol::ReceivedMessage& old,
                                                  jsonvalue::Object raw);

// The trimmed, non-blank items.
std::set<std::string> trimmedSet(std::span<const std::string> items);

}  // namespace quarn::context
