// What the read-only judgement needs of the shell preflight, the cd and git
// detection and the sed allow-list of the rule matching.

#include <string>

#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/path_validation.h"
#include "tool/builtin/bash/safety/path_validation_internal.h"
#include "tool/builtin/bash/safety/permissions.h"
#include "tool/builtin/bash/safety/read_only_internal.h"
#include "tool/builtin/bash/safety/security.h"
#include "tool/builtin/bash/safety/sed_validation.h"

namespace quarn::bash {

bool readOnlyPreflightRefuses(const ParsedCommand& command) { return !command.Preflight().has_value(); }

bool readOnlyCommandHasAnyCd(const ParsedCommand& command) { return commandHasAnyCd(command); }
bool readOnlyCommandHasNormalizedGit(const ParsedCommand& command) { return commandHasNormalizedGit(command); }

// A sed that edits no file in place and is on the allow-list.
bool readOnlySedAllowed(std::string_view segment) { return SedCommandIsAllowedByAllowlist(segment, false); }

}  // namespace quarn::bash
