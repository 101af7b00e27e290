#pragma once

// The Bash tool's entry points: the foreground handler and the streaming
// handler with progress updates. Neither returns an error value: every
// failure is an error result.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "environment/filesystem/filesystem.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/file/env.h"
#include "tool/tool.h"

namespace quarn::bash {

class ParsedCommand;

inline constexpr std::string_view kBackgroundNotConfigured =
    "Bash background tasks are not configured in this runtime";

// Both take the context, the command, the working directory, the timeout and
// the request.
using BackgroundStarter = std::function<platform::Result<BackgroundTask>(
    const platform::Context&, const std::string& command, const std::string& workingDirectory,
    std::chrono::nanoseconds timeout, const tool::Request&)>;
using BackgroundLeasePreparer = std::function<platform::Result<BackgroundLease>(
    const platform::Context&, const std::string& command, const std::string& workingDirectory,
    std::chrono::nanoseconds timeout, const tool::Request&)>;

// The collaborators of one call; every field may be empty (a default record
// runs with none).
struct BashRunEnv {
  file::ImageProcessor ImageProcessor;
  sandboxexec::Options SandboxOptions;
  tool::SandboxViolationHandler SandboxViolationHandler;
  filesystem::FileChangeHandler RecordFileChange;
  std::function<void(std::string_view path, std::string_view content, bool partial)> RecordReadState;
  BackgroundStarter StartBackground;
  BackgroundLeasePreparer PrepareBackground;
  // The parse made when the call arrived; the run takes it over when its
  // text is the command's (a hook may have rewritten the input since).
  std::shared_ptr<const ParsedCommand> ArrivedParse;
};

platform::Result<tool::Result> Run(const platform::Context& ctx, const std::string& workingDirectory,
                                   std::chrono::milliseconds defaultTimeout,
                                   const tool::Request& request, const BashRunEnv& runEnv);
platform::Result<tool::Result> RunStreaming(const platform::Context& ctx,
                                            const std::string& workingDirectory,
                                            std::chrono::milliseconds defaultTimeout,
                                            const tool::ProgressCallback& progress,
                                            const tool::Request& request, const BashRunEnv& runEnv);

// The description for a session's working directory and sandbox options.
std::string PromptWithSandbox(std::string_view workingDirectory, const sandboxexec::Options& options);

}  // namespace quarn::bash
