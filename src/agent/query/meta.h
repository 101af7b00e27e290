#pragma once

// Meta user messages that the runtime writes in the user's place.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::query {

inline constexpr std::string_view kSystemReminderOpen = "<system-reminder>\n";
inline constexpr std::string_view kSystemReminderClose = "\n</system-reminder>";

// {"type": "user", "message": {"role": "user", "content": content}} with
// "is_meta" true when |meta|, "session_id" and "uuid" when their trimmed forms
// are not empty, decoded. Text content is trimmed (and wrapped in system
// reminder tags with |wrap|); a block list is deep-copied, keeping its
// non-empty objects. nullopt when the content normalises to nothing.
std::optional<protocol::ReceivedMessage> BuildUserMessage(std::string_view sessionID,
                                                          const jsonvalue::Value& content,
                                                          bool wrap, bool meta,
                                                          std::string_view uuid);
// BuildUserMessage with |text|, wrapped, meta and without uuid.
std::optional<protocol::ReceivedMessage> BuildSystemReminderMetaUserMessage(
    std::string_view sessionID, std::string_view text);

// New deep copies of the items that read as non-empty objects, in order.
jsonvalue::List CloneContentBlocks(const jsonvalue::List& items);

}  // namespace quarn::query
