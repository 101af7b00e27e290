#pragma once

// Snapshots of the user's shell set-up: the first command for a shell and
// environment captures functions, options, aliases and PATH into a file that
// later commands source. One process-wide cache, emptied at shutdown.

#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"

namespace quarn::bash {

// The snapshot file for |shell| and |environment| (may be null), created on
// first use; empty when snapshots are off, the shell is blank or creation
// failed (a failure is cached until shutdown).
std::string shellSnapshotPathWithEnvironment(std::string_view shell, const env::Map* environment);

// Begins that snapshot on a thread of its own when none is made or being
// made, so the first command waits only for what is left of it.
void startShellSnapshotWithEnvironment(std::string_view shell, const env::Map* environment);

// Stops the snapshots still being made, empties the cache, then waits for each taken entry and removes its file.
void ShutdownShellSnapshots();

// Exposed for tests: the snapshot script for a shell, file and environment.
std::string shellSnapshotScriptWithEnvironment(std::string_view shell, std::string_view snapshotPath,
                                               const std::vector<std::string>& snapshotEnv,
                                               const env::Map* environment);

}  // namespace quarn::bash
