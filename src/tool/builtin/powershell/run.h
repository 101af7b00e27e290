#pragma once

// The PowerShell tool's entry points; stand-ins until the tool lands.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/bash/run.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::powershell {

// What a background PowerShell run executes: the script and the command as
// the model wrote it.
struct BackgroundCommand {
  std::string Script;
  std::string Command;
};

using BackgroundLease = bash::BackgroundLease;
using BackgroundStarter = std::function<platform::Result<bash::BackgroundTask>(
    const platform::Context&, const tool::Request&, const BackgroundCommand&,
    const std::string& description, std::chrono::milliseconds timeout)>;
using BackgroundLeasePreparer = std::function<platform::Result<BackgroundLease>(
    const platform::Context&, const tool::Request&, const std::string& command,
    const std::string& description, std::chrono::milliseconds timeout)>;

// One option of a run; it carries no change or read-state recorder.
struct PowerShellRunEnv {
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
                                             const tool::Request& request,
                                             const std::vector<PowerShellRunEnv>& options);
platform::Result<tool::Result> RunPowerShellStreaming(const platform::Context& ctx,
                                                      const std::string& workingDirectory,
                                                      std::chrono::milliseconds defaultTimeout,
                                                      const tool::ProgressCallback& progress,
                                                      const tool::Request& request,
                                                      const std::vector<PowerShellRunEnv>& options);

}  // namespace quarn::powershell
