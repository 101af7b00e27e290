#pragma once

// The tool's row of the built-in table: a fresh definition on every call.

#include <string>

#include "tool/tool.h"

namespace quarn::websearch {

// The `WebSearch` tool, without a handler; its description states the
// current month.
tool::Definition SearchDefinition();
tool::JSONSchema SearchInputSchema();
// "March 2026": QUARN_OVERRIDE_DATE (a date or an RFC 3339 time) when set,
// else the local date; "Invalid Date" for an override of neither form.
std::string currentMonthYear();

}  // namespace quarn::websearch
