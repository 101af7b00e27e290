#pragma once

// Host hook callbacks as the hook machinery calls them: by the id that a
// command hook of type "callback" names, and the report of a finished
// asynchronous command hook.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::hooks {

struct CallbackRequest {
  std::string CallbackID;
  jsonvalue::Object Input;
  std::string ToolUseID;
};

// Runs the host callback the request names and gives its output object.
using CallbackRunner = std::function<platform::Result<jsonvalue::Object>(
    const platform::Context&, const CallbackRequest&)>;

// A command hook that ran in the background and finished.
struct AsyncCommandEvent {
  bool AsyncRewake = false;
  std::string BlockingError;  // an "asyncRewake" hook that exited with 2
  std::string Command;
  int64_t DurationMS = 0;
  std::string Event;
  int ExitCode = 0;
  std::string HookName;
  std::string Stderr;  // the failure's text when the run failed silently
  std::string Stdout;
  bool Succeeded = false;
  std::string ToolName;
  std::string ToolUseID;
};

using AsyncCommandHandler =
    std::function<void(const platform::Context&, const AsyncCommandEvent&)>;

}  // namespace quarn::hooks
