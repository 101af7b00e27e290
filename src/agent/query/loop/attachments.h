#pragma once

// The dispatcher that turns one recorded attachment into the meta user
// messages the model reads in its place.

#include <string_view>
#include <vector>

#include "quarn/protocol/message.h"

namespace quarn::loop {

// The messages for the attachment's type, matched exactly; empty for a
// message without attachment, an unknown type, or inputs that are blank.
std::vector<protocol::ReceivedMessage> buildMutableMessagesForAttachment(
    const protocol::ReceivedMessage& message);

// The messages with "source_attachment_type" set on their raw objects when
// |type| (trimmed) is a skill-context type; unchanged otherwise.
std::vector<protocol::ReceivedMessage> markReinjectedAttachmentSource(
    std::string_view type, std::vector<protocol::ReceivedMessage> messages);

// A copy in which every message without a uuid gets the trimmed |parentUUID|,
// "-internal-" and its position counted from 1, in its raw object too; the
// list unchanged when the parent uuid is blank.
std::vector<protocol::ReceivedMessage> AssignInternalMutableMessageUUIDs(
    std::string_view parentUUID, std::vector<protocol::ReceivedMessage> messages);

}  // namespace quarn::loop
