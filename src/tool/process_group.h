#pragma once

// A tool's child process runs in a process group of its own, and cancelling
// the call kills that whole group with SIGKILL at once.

#include "platform/error/error.h"
#include "platform/process/process.h"

namespace quarn::tool {

// Before the command starts: on cancellation its group gets SIGKILL with no
// grace period (the platform layer always starts a child as the leader of a
// new group). Earlier cancellation settings are replaced. Nothing for null.
void ConfigureCommand(platform::Command* command);

// SIGKILL to the process group of |process|, falling back to the process
// alone; success at once for a null or empty process. The error is the
// fallback kill's when both fail.
platform::Result<void> CancelProcessTree(const platform::Process* process);

}  // namespace quarn::tool
