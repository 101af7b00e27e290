#pragma once

// The RemoteTrigger tool: hands a trigger operation to the host handler.

#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::hostext::remotetrigger {

using RemoteTriggerHandler = std::function<platform::Result<protocol::RemoteTriggerResult>(
    const platform::Context&, const protocol::RemoteTriggerRequest&)>;

// Blank overrides fall back to the request's agent name and assistant
// message identifier.
platform::Result<tool::Result> Run(const platform::Context& ctx, const std::string& senderName,
                                   const std::string& senderID, const RemoteTriggerHandler& handler,
                                   const std::string& workingDirectory, const tool::Request& request);

}  // namespace quarn::hostext::remotetrigger
