#pragma once

// Snapshots of the user's shell set-up: the first command for a shell and
// environment captures functions, options, aliases and PATH into a file that
// later commands source. One process-wide cache, emptied at shutdown.

#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"

namespace quarn::bash {

// Stops the snapshots still being made, empties the cache, then waits for each taken entry and removes its file.
void ShutdownShellSnapshots();

}  // namespace quarn::bash
