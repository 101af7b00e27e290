#pragma once

// The wire side of the Diredizar client: the server-sent-event reader of a
// streamed reply, the errors of error events and error replies, and the
// events that a non-streaming reply stands for.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/io/io.h"
#include "protocol/jsonvalue/value.h"
#include "provider/diagnostics.h"
#include "provider/request.h"
#include "provider/sse.h"

namespace quarn::diredizar {

inline constexpr std::string_view kProviderName = "diredizar";

// The reader's line buffer starts here and grows to at most kMaxSSELine.
inline constexpr std::size_t kSSEInitialBuffer = provider::kSSEInitialBuffer;
inline constexpr std::size_t kMaxSSELine = provider::kMaxSSELine;
inline constexpr std::string_view kReadStreamOperation = "read diredizar stream";
// The cause of a body that ended before its message_stop event.
inline constexpr std::string_view kErrStreamEndedBeforeStop = "stream ended before message_stop";

using SSECallback =
    std::function<platform::Result<void>(std::string_view type, const jsonvalue::Object& event)>;

// Reads |body| line by line and hands each event (its type and decoded
// object) to |callback| in stream order. Ends with success at the end of the
// body, at "[DONE]", or when the callback returns (or wraps) EndOfInput;
// fails with the APIError of an "error" event, with "provider: decode
// diredizar stream event failed: <cause>" for data that is not a JSON object,
// with the callback's error, or, when reading fails (a broken connection, the
// idle watchdog, a line over 16 MiB), with a retryable TransportError of
// operation "read diredizar stream" and phase "response".
// |bodyEnded|, when given, is set when reading stopped because the body
// ended rather than at "[DONE]" or by the callback.
platform::Result<void> readSSE(platform::Reader& body, const SSECallback& callback, bool* bodyEnded = nullptr);

// The APIError (no status) of an "error" event.
platform::Error streamError(const jsonvalue::Object& event);

// The APIError of a reply whose status is outside 200..299.
platform::Error diredizarAPIError(int status, std::string_view requestID,
                                  std::span<const provider::HeaderField> headers,
                                  std::string_view body);

// The events a stream would have delivered for a non-streaming reply:
// message_start, a start and a stop per content block, message_delta and
// message_stop; none for an empty reply object.
std::vector<provider::StreamEvent> diredizarCompletionEvents(const jsonvalue::Object& reply);

}  // namespace quarn::diredizar
