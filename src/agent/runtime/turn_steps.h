#pragma once

// The free steps of the runtime's turn: splitting a prepared request, the
// prompt-id rule, the continuation dedupe, the invoked-skills decode and the
// elicitation notification text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/state.h"
#include "agent/runtime/bootstrap/state.h"
#include "config/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

inline constexpr std::string_view kStopHookFeedbackPrefix = "Stop hook feedback:\n";
inline constexpr std::string_view kStructuredOutputReminder =
    "You MUST call the StructuredOutput tool to complete this request. Call this tool now.";
// A model that never calls the structured-output tool is reminded this often
// in one query, then the query fails.
inline constexpr int64_t kMaxStructuredOutputReminders = 5;
inline constexpr std::string_view kErrNoLoop = "runtime: query loop is not initialized";
inline constexpr std::string_view kErrStructuredOutputMissing =
    "runtime: structured output was not produced after 5 reminders";

// The request part (a deep copy without "messages" or "message") and the
// message list of a prepared object.
std::pair<jsonvalue::Object, jsonvalue::List> splitPreparedAPIRequest(
    const jsonvalue::Object& prepared);
// A "user" message that is not meta and has a uuid.
bool shouldTrackPromptID(const jsonvalue::Object& prepared);

// Whether |message|'s trimmed uuid is that of one of |messages|; never for a
// blank uuid.
bool runtimeMutableMessageRecorded(const context::State& conversation,
                                   const protocol::ReceivedMessage& message);

// The skills of an "invoked_skills" attachment that have a name and content.
std::vector<bootstrap::InvokedSkillInfo> decodeInvokedSkillsAttachment(
    const protocol::AttachmentMessage& attachment);

// The Notification text of a finished elicitation; blank without a payload.
std::string formatElicitationCompleteNotification(const protocol::ElicitationCompleteMessage* done);

// "QUARN_OVERRIDE_DATE" of the environment, else today's local date.
std::string promptLocalISODate(const env::Map& environment);

}  // namespace quarn::runtime
