#pragma once

// The Bash tool's entry points. Their bodies are stand-ins until the shell
// tool lands: a run answers that it is not available (or, for a background
// run without a starter, that background tasks are not configured).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/filesystem/filesystem.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::bash {

inline constexpr std::string_view kBackgroundNotConfigured =
    "Bash background tasks are not configured in this runtime";

using BackgroundStarter = std::function<platform::Result<BackgroundTask>(
    const platform::Context&, const tool::Request&, const std::string& command,
    const std::string& description, std::chrono::milliseconds timeout)>;
using BackgroundLeasePreparer = std::function<platform::Result<BackgroundLease>(
    const platform::Context&, const tool::Request&, const std::string& command,
    const std::string& description, std::chrono::milliseconds timeout)>;

// One option of a run; absent fields are allowed. The background starter and
// lease preparer are taken from the first option that has one.
struct BashRunEnv {
  file::ImageProcessor ImageProcessor;
  sandboxexec::Options SandboxOptions;
  tool::SandboxViolationHandler SandboxViolationHandler;
  filesystem::FileChangeHandler RecordFileChange;
  std::function<void(std::string_view path, std::string_view content, bool partial)> RecordReadState;
  BackgroundStarter StartBackground;
  BackgroundLeasePreparer PrepareBackground;
};

platform::Result<tool::Result> Run(const platform::Context& ctx, const std::string& workingDirectory,
                                   std::chrono::milliseconds defaultTimeout,
                                   const tool::Request& request,
                                   const std::vector<BashRunEnv>& options);
platform::Result<tool::Result> RunStreaming(const platform::Context& ctx,
                                            const std::string& workingDirectory,
                                            std::chrono::milliseconds defaultTimeout,
                                            const tool::ProgressCallback& progress,
                                            const tool::Request& request,
                                            const std::vector<BashRunEnv>& options);

// The tool description with the sandbox section for |options|.
std::string PromptWithSandbox(std::string_view workingDirectory, const sandboxexec::Options& options);

}  // namespace quarn::bash
