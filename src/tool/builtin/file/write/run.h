#pragma once

// The Write tool: creates a file or replaces its whole content, keeping an
// existing file's encoding and mode. Never fails as an operation.

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::filewrite {

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request,
                                   const file::FileEnv& env);

}  // namespace quarn::filewrite
