#pragma once

// The PowerShell tool's entry points: the foreground handler and the
// streaming handler with progress updates. Neither returns an error value:
// every failure is a result (the one not marked as an error is "PowerShell
// is not available on this system.").

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/file/env.h"
#include "tool/builtin/powershell/handoff.h"
#include "tool/tool.h"

namespace quarn::powershell {

// What a background PowerShell run executes: the script (possibly behind
// the constrained-language statement) and the command as the model wrote it.
struct BackgroundCommand {
  std::string Script;
  std::string Original;
};

// Both take the context, the request, the command, the working directory
// and the timeout.
using BackgroundStarter = std::function<platform::Result<PowerShellBackgroundTask>(
    const platform::Context&, const tool::Request&, const BackgroundCommand&,
    const std::string& workingDirectory, std::chrono::nanoseconds timeout)>;
using BackgroundLeasePreparer = std::function<platform::Result<BackgroundLease>(
    const platform::Context&, const tool::Request&, const std::string& command,
    const std::string& workingDirectory, std::chrono::nanoseconds timeout)>;

// The collaborators of one call; every field may be empty (a default record
// runs with none).
struct PowerShellOptions {
  file::ImageProcessor ImageProcessor;
  tool::SandboxViolationHandler SandboxViolationHandler;
  sandboxexec::Options SandboxOptions;
  std::optional<env::Map> Environment;  // the session's variables
  BackgroundStarter StartBackground;
  BackgroundLeasePreparer PrepareBackground;
};

platform::Result<tool::Result> RunPowerShell(const platform::Context& ctx,
                                             const std::string& workingDirectory,
                                             std::chrono::milliseconds defaultTimeout,
                                             const tool::Request& request, const PowerShellOptions& options);
platform::Result<tool::Result> RunPowerShellStreaming(const platform::Context& ctx,
                                                      const std::string& workingDirectory,
                                                      std::chrono::milliseconds defaultTimeout,
                                                      const tool::ProgressCallback& progress,
                                                      const tool::Request& request,
                                                      const PowerShellOptions& options);

}  // namespace quarn::powershell
