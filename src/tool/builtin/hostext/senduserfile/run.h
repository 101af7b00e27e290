#pragma once

// The SendUserFile tool's entry point; a stand-in until the tool lands.

#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::hostext::senduserfile {

// Uploads a file for the user; answers its reference.
using UserMessageAttachmentUploader = std::function<platform::Result<std::string>(
    const platform::Context&, const protocol::UserMessageAttachmentUploadRequest&)>;

platform::Result<tool::Result> Run(const platform::Context& ctx, const UserMessageAttachmentUploader& uploader,
                                   const std::string& workingDirectory, const tool::Request& request);

}  // namespace quarn::hostext::senduserfile
