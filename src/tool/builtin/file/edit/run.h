#pragma once

// The Edit tool's entry point; a stand-in until the tool lands.

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::fileedit {

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request,
                                   const file::FileEnv& env);

}  // namespace quarn::fileedit
