#pragma once
// The sed allow-list: line printing ("sed -n 1,5p") or one plain
// substitution, with no expression that writes files, runs commands or uses
// unusual addresses or delimiters.

#include <string_view>

#include "platform/error/error.h"

namespace quarn::bash {

class ParsedCommand;

inline constexpr std::string_view kSedNeedsApproval =
    "sed command requires approval (contains potentially dangerous operations)";

// Every sed piece of |command| is on the allow-list; |acceptEdits| admits
// substitutions that edit files in place.
platform::Result<void> validateSedConstraints(const ParsedCommand& command, bool acceptEdits);

// One simple command beginning with "sed ".
bool SedCommandIsAllowedByAllowlist(std::string_view command, bool inPlace);

}  // namespace quarn::bash
