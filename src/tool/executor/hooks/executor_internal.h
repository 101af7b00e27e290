#pragma once

// What the hook runners of each type share with the executor: the name a
// run is shown under, the id of a command hook's event, and a callback's
// output as a command's stdout.

#include <string>
#include <string_view>

#include "protocol/jsonvalue/value.h"

namespace quarn::hooks {

// "Event" or "Event:Match" (both trimmed).
std::string hookDisplayName(std::string_view event, std::string_view toolName);
// "<base>-hook-<index+1>", the base being the trimmed tool use id or else the event.
std::string commandHookEventID(std::string_view toolUseID, std::string_view event, int index);

// Compact JSON of a callback's output as a command's stdout; "{}" for none.
std::string compactCallbackOutput(const jsonvalue::Object& output);

}  // namespace quarn::hooks
