#pragma once

// Reminders about the todo list and task tools, and the state of a
// background task.

#include <string>
#include <string_view>

#include "quarn/protocol/message.h"

namespace quarn::query {

// The opening of every todo reminder; the loop finds reminders it sent by it.
inline constexpr std::string_view kTodoReminderOpening =
    "The TodoWrite tool hasn't been used recently";

// The todo reminder, with "N. [status] content" lines of the current list.
std::string TodoReminder(const protocol::AttachmentMessage& attachment);
// The task-tools reminder, with "#id. [status] subject" lines.
std::string TaskReminder(const protocol::AttachmentMessage& attachment);
// Where a background task stands; "" without a status.
std::string TaskStatus(const protocol::AttachmentMessage& attachment);

}  // namespace quarn::query
