#pragma once

// Checks the text of a settings file against the rules the runtime knows
// and reports every problem at once, one line per value. Unknown keys are
// accepted silently; nothing is read from or written to disk.

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/tree.h"

namespace quarn::settingsvalidation {

inline constexpr std::string_view kEnableXAAEnv = "QUARN_ENABLE_XAA";

// "Invalid JSON: %v", "settings must be a JSON object", or
// "Settings validation failed:\n- " and the sorted lines.
platform::Result<void> ValidateJSONContent(std::string_view text);

// The modes "permissions"."defaultMode" may name, in the order a refusal
// lists them.
inline constexpr std::string_view kDefaultModes[] = {"default",  "acceptEdits",       "plan",
                                                     "dontAsk", "bypassPermissions", "auto"};

// Why a session refuses the "defaultMode" |value| it loads (trimmed, as it
// reads it): "Expected string" for a value that is no text, "Expected one
// of " and the modes for a text that names none of them exactly; empty for
// a mode or a blank text, which sets nothing.
std::string DefaultModeProblem(const jsonvalue::Value& value);

}  // namespace quarn::settingsvalidation
