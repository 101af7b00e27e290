#pragma once

// The SendUserFile tool: sends one file to the user through the host's
// attachment uploader.

#include <functional>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::hostext::senduserfile {

// Uploads a file for the user; answers its reference.
using UserMessageAttachmentUploader = std::function<platform::Result<std::string>(
    const platform::Context&, const protocol::UserMessageAttachmentUploadRequest&)>;
// Whether the session may hand the file at |path| (resolved, links not yet
// followed) to the user: none, or the refusal's message. The path comes
// from the model, so the permission rules for reading it apply.
using PathGuard = std::function<std::optional<std::string>(const std::string& path)>;

platform::Result<tool::Result> Run(const platform::Context& ctx, const UserMessageAttachmentUploader& uploader,
                                   const PathGuard& guard, const std::string& workingDirectory,
                                   const tool::Request& request);

// The path the tool sends: "~" expanded, cleaned, joined to |workingDirectory|
// (or the process's) when relative; "" is the working directory.
std::string ResolvePath(std::string_view given, std::string_view workingDirectory);

}  // namespace quarn::hostext::senduserfile
