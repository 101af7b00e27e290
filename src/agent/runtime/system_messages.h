#pragma once

// Messages the runtime builds itself: each is filled as a wire object and
// decoded, so the object travels with the message as its raw form. The
// builders are in system_messages_internal.h.

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

inline constexpr std::string_view kSystemInitUUIDPrefix = "system-init-";

}  // namespace quarn::runtime
