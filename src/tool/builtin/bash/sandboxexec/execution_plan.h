#pragma once

// The plan of a command the sandbox decision sent into the sandbox: the
// private temporary directory, the command's network runtime, its
// environment and the bubblewrap invocation, with one clean-up for all.

#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "tool/builtin/bash/sandboxexec/execution.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

inline constexpr std::string_view kSandboxTmpDirectory = ".quarn/sandbox-tmp";

struct ExecutionRequest {
  std::string WorkingDirectory;
  RuntimeConfig Config;
  const Options& CallOptions;  // outlives the request
  bool Required = false;  // refuse rather than run with weaker confinement
};

// Nothing it started stays running when it fails.
platform::Result<ShellExecution> PrepareExecution(const std::string& executable, std::span<const std::string> args,
                                                  std::span<const std::string> environment,
                                                  const ExecutionRequest& request);

}  // namespace quarn::sandboxexec
