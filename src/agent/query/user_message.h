#pragma once

// Meta user messages that the runtime writes in the user's place, and the
// test for a turn cancelled because the host submitted a new prompt.

#include <optional>
#include <string_view>

#include "platform/context/context.h"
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

// True when the cancellation cause of |ctx| is, or wraps, the submit-interrupt
// cause "interrupt"; false for a live context and for every other cause.
bool IsSubmitInterrupt(const platform::Context& ctx);

}  // namespace quarn::query
