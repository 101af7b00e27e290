#pragma once

// The Sleep tool: waits for a time or until the call is cancelled.

#include <chrono>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::hostext::sleep {

// The longest one call waits.
inline constexpr std::chrono::milliseconds kMaxDuration{300000};

// Waits "duration_ms" (else |defaultDuration|), at most kMaxDuration; an
// end of the context ends the wait with an error result.
platform::Result<tool::Result> Run(const platform::Context& ctx, std::chrono::milliseconds defaultDuration,
                                   const tool::Request& request);

// Compact duration notation: 0s, 250ms, 1.5s, 1m30s, 5m0s.
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace quarn::hostext::sleep
