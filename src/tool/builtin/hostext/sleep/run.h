#pragma once

// The Sleep tool's entry point; a stand-in until the tool lands.

#include <chrono>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::hostext::sleep {

// Waits the requested duration or |defaultDuration|; returns early when the
// context ends.
platform::Result<tool::Result> Run(const platform::Context& ctx, std::chrono::milliseconds defaultDuration,
                                   const tool::Request& request);

}  // namespace quarn::hostext::sleep
