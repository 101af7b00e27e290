#pragma once

// Checks the text of a settings file against the rules the runtime knows
// and reports every problem at once, one line per value. Unknown keys are
// accepted silently; nothing is read from or written to disk.

#include <string_view>

#include "platform/error/error.h"

namespace quarn::settingsvalidation {

inline constexpr std::string_view kEnableXAAEnv = "QUARN_ENABLE_XAA";

// "Invalid JSON: %v", "settings must be a JSON object", or
// "Settings validation failed:\n- " and the sorted lines.
platform::Result<void> ValidateJSONContent(std::string_view text);

}  // namespace quarn::settingsvalidation
