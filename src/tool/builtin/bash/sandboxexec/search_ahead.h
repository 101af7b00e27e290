#pragma once

// The search of a project for protected names that a sandboxed run makes
// (AddDiscoveredDenyWritePaths), begun while the call still waits for
// something else (the shell snapshot). The run's own search takes that
// result when the tree is listed as it was when the search began, and
// searches again otherwise, so what the sandbox protects stays the same.

#include <string_view>

#include "protocol/jsonvalue/value.h"
#include "tool/builtin/bash/sandboxexec/options.h"

namespace quarn::bash {
class ParsedCommand;
}  // namespace quarn::bash

namespace quarn::sandboxexec {

// Begins, on a thread of its own, the search a run of the input's command
// would make; nothing when that run would not be sandboxed. |parsed|, when
// given and of the input's command, spares splitting it again.
void BeginProtectedPathSearch(const jsonvalue::Object& input, std::string_view workingDirectory,
                              const Options& options, const bash::ParsedCommand* parsed = nullptr);

// Returns once every search begun so has ended.
void WaitForProtectedPathSearches();

}  // namespace quarn::sandboxexec
