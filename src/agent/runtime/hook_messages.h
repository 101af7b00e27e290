#pragma once

// Hook messages of the runtime's lifecycle hooks: decoding them, the Stop
// hook's input and the stopped-continuation attachment.

#include <string>
#include <string_view>
#include <vector>

#include "agent/context/state.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/hook/hook.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

inline constexpr std::string_view kAttachmentHookStoppedContinuation = "hook_stopped_continuation";
inline constexpr std::string_view kStopHookPreventedContinuation =
    "Stop hook prevented continuation";

// A blank "session_id" gets |sessionID|, a blank "uuid" a fresh one; the
// caller's object is not changed.
platform::Result<protocol::ReceivedMessage> decodeLifecycleCommandHookMessage(
    const jsonvalue::Object& message, std::string_view sessionID);

// Whether one of the objects is an attachment of type
// "hook_stopped_continuation" (top-level, or in its "attachment" object).
bool hasStoppedContinuationHookMessage(const std::vector<jsonvalue::Object>& messages);
// That attachment for the Stop hook; a blank reason reads "Stop hook
// prevented continuation".
jsonvalue::Object stopHookStoppedContinuationMessage(std::string_view sessionID,
                                                     std::string_view reason);

// The trimmed, non-blank text blocks of an assistant message joined by line
// breaks; "" for any other message.
std::string assistantMessageText(const protocol::ReceivedMessage& message);
// That text of the newest assistant message of the conversation's
// API-context list that has one, read in place.
std::string lastAssistantMessageText(const context::State& conversation);

// The Stop hook's input.
hook::Input stopHookInput(std::string_view cwd, std::string_view sessionID,
                          std::string_view transcriptPath, bool stopHookActive,
                          std::string_view lastAssistantText);

}  // namespace quarn::runtime
