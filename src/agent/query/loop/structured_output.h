#pragma once

// The bound on structured-output tool calls within one user turn.

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/env/env.h"

namespace quarn::loop {

inline constexpr std::string_view kMaxStructuredOutputRetriesEnv = "MAX_STRUCTURED_OUTPUT_RETRIES";
inline constexpr int64_t kDefaultStructuredOutputRetries = 5;

// "structuredoutput" or "syntheticoutput", trimmed, in any case.
bool isStructuredOutputToolName(std::string_view name);
// The trimmed value of the variable in |env| (when it has the name), else in
// the process environment; blank, not an integer or below 1: 5.
int64_t structuredOutputRetryLimitFrom(const std::optional<env::Map>& env);

}  // namespace quarn::loop
