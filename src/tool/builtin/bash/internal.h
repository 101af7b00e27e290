#pragma once

// What the Bash tool's files share beyond its public headers.

#include "tool/builtin/bash/run.h"

namespace quarn::bash {

// The sandbox options of every record that has any, labelled with the
// request's tool name ("Bash" when blank) and tool-use id.
std::vector<sandboxexec::Options> backgroundSandboxOptionsForRequest(
    const std::vector<BashRunEnv>& configs, const tool::Request& request);

}  // namespace quarn::bash
