#pragma once

// The PushNotification tool: hands a notification to the host handler.

#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::hostext::pushnotification {

using PushNotificationHandler = std::function<platform::Result<protocol::PushNotificationResult>(
    const platform::Context&, const protocol::PushNotificationRequest&)>;

// Blank overrides fall back to the request's agent name and assistant
// message identifier.
platform::Result<tool::Result> Run(const platform::Context& ctx, const std::string& senderName,
                                   const std::string& senderID, const PushNotificationHandler& handler,
                                   const std::string& workingDirectory, const tool::Request& request);

}  // namespace quarn::hostext::pushnotification
