#pragma once

// The idle watchdog of streamed model answers: a body that stays silent for
// the idle limit is closed, and the blocked read ends with
// StreamIdleTimeoutError instead of hanging.

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/io/io.h"
#include "platform/time/time.h"

namespace quarn::provider {

inline constexpr std::string_view kEnableStreamWatchdogEnv = "QUARN_ENABLE_STREAM_WATCHDOG";
inline constexpr std::string_view kStreamIdleTimeoutEnv = "QUARN_STREAM_IDLE_TIMEOUT_MS";

// The watchdog of one stream: its limit, and whether it is on from the start.
struct StreamIdleWatchdog {
  platform::Duration Limit;
  bool On = false;
};
// On unless QUARN_ENABLE_STREAM_WATCHDOG in the process environment says
// "0", "no", "off" or "false" (the watchdogs forced on win over it). The
// limit is QUARN_STREAM_IDLE_TIMEOUT_MS when it is a positive integer, else
// 90 seconds, whether the watchdog is on or not.
StreamIdleWatchdog StreamIdleWatchdogFromEnv();
// The limit of StreamIdleWatchdogFromEnv when it is on, else zero.
platform::Duration StreamIdleWatchdogTimeoutFromEnv();

// From now on every watchdog is on for the rest of the process, those of
// streams already open included (they fire within twice their limit of
// silence): a process that can no longer be stopped by its host must not
// wait on a stalled model without limit.
void ForceStreamIdleWatchdogs();

// Test hook: the streams whose idle timers are running.
std::size_t StreamIdleWatchdogsPendingForTesting();

// |body| itself when it is null or |timeout| is not positive; otherwise a
// wrapper that owns |body|, armed at once and re-armed by every read that
// brings data. When the limit passes without data the wrapper closes the body
// (once), and the read ends with StreamIdleTimeoutError. Closing the wrapper
// stops its timer and closes the body unless the timer already did.
std::unique_ptr<platform::ReadCloser> NewStreamIdleWatchdogReadCloser(
    std::unique_ptr<platform::ReadCloser> body, platform::Duration timeout);
// As above with |watchdog|'s limit; a watchdog that is off still wraps the
// body, and fires only once the watchdogs are forced on.
std::unique_ptr<platform::ReadCloser> NewStreamIdleWatchdogReadCloser(
    std::unique_ptr<platform::ReadCloser> body, StreamIdleWatchdog watchdog);

}  // namespace quarn::provider
