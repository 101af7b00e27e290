#pragma once

// Pieces of the provider trace exposed for its own tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"

namespace quarn::observability::internal {

// How many provider calls in flight a trace handler follows at once; beyond
// that the oldest is forgotten.
inline constexpr size_t kMaxTrackedProviderCalls = 1024;

// "default" for a blank id; every code point other than an ASCII letter,
// digit, "-" or "_" becomes "-".
std::string debugLogSessionID(std::string_view sessionID);

// The attributes kept for (component, event); nullopt when the pair is not
// traced.
std::optional<jsonvalue::Object> projectTraceAttributes(std::string_view component,
                                                        std::string_view event,
                                                        const jsonvalue::Object& attributes);

// A streamed body folded into content blocks and a ping summary, or nullopt
// when the body is left as it is.
std::optional<std::string> compactProviderDebugStreamBody(std::string_view body);

}  // namespace quarn::observability::internal
