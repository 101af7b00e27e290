#pragma once

// The message the model sees for a command queued while it was working.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/message_view.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

// The origin's kind ("channel", "coordinator", "task-notification" or blank
// for the user) and server.
std::pair<std::string, std::string> queuedCommandOriginFromAttachment(
    const protocol::AttachmentMessage& attachment);
// |command| with the lead-in of its origin.
std::string wrapQueuedCommandText(std::string_view kind, std::string_view server,
                                  std::string_view command);
// The led-in command as text, or a text block and the images of a block
// prompt; absent when there is nothing to say.
std::optional<jsonvalue::Value> buildQueuedCommandMutableContent(
    const protocol::AttachmentMessage& attachment, std::string_view kind, std::string_view server);
// The wrapped user message; meta unless it is a plain command of the user.
std::optional<protocol::ReceivedMessage> buildQueuedCommandMutableMessage(
    std::string_view sessionID, const protocol::AttachmentMessage& attachment);

// Whether |message| brings a queued command: a queued_command attachment, or
// a meta user message whose text (reminder tags aside) opens with one of the
// lead-ins.
bool isQueuedCommandDrainMessage(const protocol::ReceivedMessage& message);
// Whether |current| holds a drain message that |baseline| did not: new by
// uuid, or without uuid at a position at or past the baseline's length.
bool hasNewQueuedCommandDrainMessage(const std::vector<protocol::ReceivedMessage>& baseline,
                                     const std::vector<protocol::ReceivedMessage>& current);

// A drain message of the current list: its position and trimmed uuid.
struct QueuedCommandDrainCandidate {
  size_t Index = 0;
  std::string UUID;
};
// Adds |message|, at |index| of the current list, when it is a drain message.
void addQueuedCommandDrainCandidate(std::vector<QueuedCommandDrainCandidate>& candidates, size_t index,
                                    const protocol::ReceivedMessage& message);
// As hasNewQueuedCommandDrainMessage, given the current list's candidates.
bool hasNewQueuedCommandDrainCandidate(context::MessageView baseline,
                                       std::span<const QueuedCommandDrainCandidate> candidates);

}  // namespace quarn::loop
