#pragma once

// The ViewImage tool's entry point; a stand-in until the tool lands.

#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::viewimage {

// |vision| is the session's vision runtime, may be absent.
platform::Result<tool::Result> Run(const platform::Context& ctx, const std::shared_ptr<void>& vision,
                                   const std::string& workingDirectory, const tool::Request& request);

}  // namespace quarn::viewimage
