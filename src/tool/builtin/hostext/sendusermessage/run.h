#pragma once

// The SendUserMessage tool: hands a message and its attachments to the host.

#include <functional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::hostext::sendusermessage {

// Checks the attachment paths and describes each.
using AttachmentResolver = std::function<platform::Result<jsonvalue::List>(
    const platform::Context&, const std::vector<std::string>& paths)>;
using UserMessageHandler = std::function<platform::Result<protocol::UserMessageResult>(
    const platform::Context&, const protocol::UserMessageRequest&)>;

platform::Result<tool::Result> Run(const platform::Context& ctx, const AttachmentResolver& resolver,
                                   const UserMessageHandler& handler, const std::string& workingDirectory,
                                   const tool::Request& request);

}  // namespace quarn::hostext::sendusermessage
