#pragma once

// The server-sent-event framing that the model clients share: lines ending in
// a line feed (a carriage return before it dropped), comments skipped, "data"
// lines of one event joined with line feeds, an empty line ending the event.
// What an event means is the caller's.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace quarn::provider {

// The line buffer starts at 64 KiB and grows to at most 16 MiB, which is also
// the most one event's data lines may hold together.
inline constexpr std::size_t kSSEInitialBuffer = 64 * 1024;
inline constexpr std::size_t kMaxSSELine = 16 * 1024 * 1024;

struct SSEReadOptions {
  std::string_view Provider;       // "diredizar", "openai"
  std::string_view ReadOperation;  // of the retryable read failure
  // The error text of an event whose data lines together pass 16 MiB: the
  // same reply would come again, so it is no failure to retry.
  std::string_view EventTooLarge;
};

// One event: the trimmed "event" field (empty when there was none) and its
// data lines joined. Returns whether reading goes on; an error stops it and
// is returned, except platform::EndOfInput(), which stops it with success.
using SSEEventHandler = std::function<platform::Result<bool>(std::string_view name, const std::string& data)>;

// Reads |body| to its end and hands every event with data to |handler| in
// stream order. A failing read (a broken connection, the idle watchdog, a
// line over 16 MiB) is a retryable TransportError of phase "response".
// |bodyEnded|, when given, is set when reading stopped because the body
// ended rather than by the handler; a last event without its empty line is
// still handed over then.
platform::Result<void> ReadSSE(platform::Reader& body, const SSEReadOptions& options,
                               const SSEEventHandler& handler, bool* bodyEnded = nullptr);

}  // namespace quarn::provider
