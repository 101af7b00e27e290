#pragma once

// The test for a turn cancelled because the host submitted a new prompt.

#include "platform/context/context.h"

namespace quarn::query {

// True when the cancellation cause of |ctx| is, or wraps, the submit-interrupt
// cause "interrupt"; false for a live context and for every other cause.
bool IsSubmitInterrupt(const platform::Context& ctx);

}  // namespace quarn::query
