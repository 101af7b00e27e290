#pragma once

// The Config tool's entry point; a stand-in until the tool lands.

#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::configtool {

platform::Result<tool::Result> Run(const platform::Context& ctx, const std::string& configDir,
                                   const std::string& settings, const tool::Request& request);

}  // namespace quarn::configtool
