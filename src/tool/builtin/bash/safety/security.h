#pragma once

// The syntax-tree safety preflight of Bash commands: raw-text prechecks, a
// parse, a walk that resolves what each simple command will run, and
// semantic checks of the result. It is the gate in front of every local
// auto-allow; anything it cannot resolve is refused. Pure functions over
// their arguments; the tables and patterns are built once.

#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "tool/builtin/bash/safety/parsed_command.h"

namespace quarn::bash {

// Every refusal's text begins with this.
inline constexpr std::string_view kPreflightRejectPrefix = "Command rejected by shell safety preflight: ";

// The simple commands of |command| in walk order, or the first refusal. An
// empty or blank command gives none.
platform::Result<std::vector<ParsedShellCommand>> parseCommandSecurity(std::string_view command);

}  // namespace quarn::bash
