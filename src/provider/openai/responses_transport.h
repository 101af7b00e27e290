#pragma once

// One call of the Responses API over HTTP, streaming or not. The body and
// endpoint come from the Responses request, the events go through the
// Responses stream adapter; a non-streaming reply is fed to the adapter as
// one terminal event. Neither path retries.

#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/headers.h"
#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::openai {

inline constexpr std::string_view kErrResponsesEndedBeforeTerminal =
    "provider: openai responses stream ended before terminal event";
inline constexpr std::string_view kResponsesNoEventsReason = "openai Responses SSE response had no events";

// The cache status an AI gateway in front of the service reports:
// "gateway", "status" (lower case), "hit" for "hit" and "miss", and
// "age_seconds" and "ttl_seconds" when given; a null object for none.
jsonvalue::Object responsesResponseCacheObservation(const platform::http::Headers& headers);
// Sets |name| to the header's value when it is a non-negative integer.
void copyResponseCacheSeconds(jsonvalue::Object& observation, std::string_view name, std::string_view header);

// The events of a whole reply: message_start, the blocks of every output
// item, message_delta and message_stop. Fails for a failed or cancelled
// reply with its APIError, and for a status it does not know with
// "provider: unsupported openai responses status <quoted>".
platform::Result<std::vector<provider::StreamEvent>> responsesCompletionEvents(const jsonvalue::Object& reply,
                                                                               std::string_view model);

}  // namespace quarn::openai
