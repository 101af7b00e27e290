#pragma once

// Whether a file tool may write a file without asking: the write stays
// inside the working directory, reaches the file by no link or ".." detour,
// touches nothing hidden, and clears every deny-write path of the sandbox.

#include <string_view>

#include "tool/builtin/bash/sandboxexec/options.h"

namespace quarn::sandboxexec {

// Never fails: any doubt (a relative path, a path that cannot be examined, a
// deny-write pattern that does not compile) answers false.
bool WorkspaceFileWriteAllowed(std::string_view path, std::string_view workingDirectory,
                               const Options& options);

}  // namespace quarn::sandboxexec
