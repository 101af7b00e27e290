#pragma once

// Plan-mode and auto-mode reminders.

#include <string>

#include "quarn/protocol/message.h"

namespace quarn::query {

// The plan file's path and contents; "" without either.
std::string PlanFileReference(const protocol::AttachmentMessage& attachment);
// The sub-agent form ("is_sub_agent" true), the sparse form ("reminder_type"
// "sparse") or the full form of the plan-mode instructions.
std::string PlanMode(const protocol::AttachmentMessage& attachment);
// The instructions on re-entering plan mode; "" without a plan file path.
std::string PlanModeReentry(const protocol::AttachmentMessage& attachment);
std::string PlanModeExit(const protocol::AttachmentMessage& attachment);
// The sparse ("reminder_type" "sparse") or full auto-mode instructions.
std::string AutoMode(const protocol::AttachmentMessage& attachment);

}  // namespace quarn::query
