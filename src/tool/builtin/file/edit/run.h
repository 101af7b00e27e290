#pragma once

// The Edit tool: exact replacement, tolerant of typographic quotes and of
// shortened markup tags, keeping the file's encoding, line endings and mode.
// Never fails as an operation: every refusal is an error result.

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::fileedit {

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request,
                                   const file::FileEnv& env);

}  // namespace quarn::fileedit
