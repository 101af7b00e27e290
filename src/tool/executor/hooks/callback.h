#pragma once

// Host hook callbacks as the hook machinery calls them: by the id that a
// command hook of type "callback" names, and the report of a finished
// asynchronous command hook.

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
  std::string Event;
  std::string HookName;
  std::string Command;
  jsonvalue::Object Output;
  int ExitCode = 0;
};

using AsyncCommandHandler =
    std::function<void(const platform::Context&, const AsyncCommandEvent&)>;

}  // namespace quarn::hooks
