#pragma once

// The executor's shell part: callbacks bound to the session and a copy of
// the file adapter's configuration, fixed at construction; the directory,
// environment and sandbox options are read at every call to build the Bash
// or PowerShell tool's environment record.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/bash/run.h"
#include "tool/builtin/powershell/run.h"
#include "tool/executor/config.h"
#include "tool/executor/entry_points.h"
#include "tool/executor/shell/arrived_parses.h"
#include "tool/executor/shell/shell_safety.h"
#include "tool/executor/tool_runtimes.h"
#include "tool/tool.h"

namespace quarn::executor {

struct ShellRuntimeDependencies {
  std::function<SandboxOptions()> bashSandboxOptions;
  FileAdapterConfig fileAdapter;
  tool::SandboxViolationHandler sandboxViolationHandler;
  bool powerShellToolEnabled = false;
  filesystem::FileChangeHandler recordFileChange;
  ReadStateRecorder recordReadFileState;
  bash::BackgroundLeasePreparer prepareBackgroundBash;
  powershell::BackgroundLeasePreparer prepareBackgroundPowerShell;
  bash::BackgroundStarter startBackgroundBash;
  powershell::BackgroundStarter startBackgroundPowerShell;
  std::function<std::string()> workingDirectory;
  std::function<std::optional<env::Map>()> environment;
  // The environment of a command; with a repository's names for other
  // programs when the host approved it.
  std::function<std::optional<env::Map>(bool hostApproved)> commandEnvironment;
  std::chrono::milliseconds shellTimeout{0};
  const ToolEntryPoints* tools = nullptr;
  // The parses made when calls arrived, handed to the run of the same call.
  const ArrivedCommandParses* arrivedParses = nullptr;
};

class ShellRuntime {
 public:
  explicit ShellRuntime(ShellRuntimeDependencies d) : d_(std::move(d)) {}
  platform::Result<tool::Result> runBash(const platform::Context& ctx, const tool::Request& request) const;
  platform::Result<tool::Result> runBashStreaming(const platform::Context& ctx,
                                                  const tool::ProgressCallback& progress,
                                                  const tool::Request& request) const;
  platform::Result<tool::Result> runPowerShell(const platform::Context& ctx, const tool::Request& request) const;
  platform::Result<tool::Result> runPowerShellStreaming(const platform::Context& ctx,
                                                        const tool::ProgressCallback& progress,
                                                        const tool::Request& request) const;
  // The tools' environment records; a call the host approved runs, and
  // starts in the background, with a repository's names for other programs.
  bash::BashRunEnv bashEnv(bool hostApproved = false) const;
  powershell::PowerShellOptions powerShellEnv(bool hostApproved = false) const;
  const ShellRuntimeDependencies& dependencies() const { return d_; }

 private:
  // bashEnv with the parse kept for the request's command.
  bash::BashRunEnv bashRunEnv(const tool::Request& request, bool hostApproved) const;

  ShellRuntimeDependencies d_;
};

}  // namespace quarn::executor
