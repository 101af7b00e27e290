#pragma once

// The Read tool: numbered text lines, images, PDF documents or pages, and
// rendered notebooks. Never fails as an operation: every refusal is an
// error result.

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::fileread {

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request,
                                   const file::FileEnv& env);

}  // namespace quarn::fileread
