#pragma once

// The Monitor tool: starts a command as a background monitor task.

#include <functional>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::hostext::monitor {

// Runs a Bash request in the background.
using BackgroundBashRunner =
    std::function<platform::Result<tool::Result>(const platform::Context&, const tool::Request&)>;

// Turns the input into a background Bash request and hands it to |runner|.
platform::Result<tool::Result> Run(const platform::Context& ctx, const BackgroundBashRunner& runner,
                                   const tool::Request& request);

}  // namespace quarn::hostext::monitor
