#pragma once

// The cause with which a turn is cancelled when the host interrupts it with
// the reason "interrupt" (a newly submitted prompt). Tool uses whose
// interrupt behaviour is "block" survive it; every other cause stops them.

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace quarn::tool {

// The sentinel error, text "interrupt". Give it as the cancellation cause;
// test with err.Is(SubmitInterrupt()).
const platform::Error& SubmitInterrupt();

// True when |ctx| is done and its cause is, or wraps, SubmitInterrupt();
// false for a live context.
bool IsSubmitInterrupt(const platform::Context& ctx);

}  // namespace quarn::tool
