#pragma once

// What the shell tools (Bash and PowerShell) share around a run: the
// call's time limit and the results of a background start and a hand-off.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "tool/tool.h"

namespace quarn::bash {

// A context that ends with |parent| or after |timeout|; a timeout too large
// for the clock sets no deadline.
platform::WithCancelResult timeoutContext(const platform::Context& parent,
                                          std::chrono::nanoseconds timeout);

// The metadata and structured output an explicit start and a hand-off share.
void setBackgroundKeys(tool::Result& r, const std::string& command, const std::string& workingDirectory,
                       const std::string& taskID, const std::string& outputPath);

// "Command exceeded the timeout (15s) and was moved to the background …",
// or the assistant-mode text for |reason| "assistant".
tool::Result autoBackgroundResult(const std::string& command, const std::string& workingDirectory,
                                  const std::string& taskID, const std::string& outputPath,
                                  std::chrono::nanoseconds budget, std::string_view reason);

// "15s" for whole seconds, else "1500ms".
std::string formatBashDuration(std::chrono::nanoseconds d);

}  // namespace quarn::bash
