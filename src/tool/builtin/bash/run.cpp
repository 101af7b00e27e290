#include "tool/builtin/bash/run.h"

#include "tool/builtin/bash/definition.h"
#include "tool/input.h"

namespace quarn::bash {

namespace {

platform::Result<tool::Result> standIn(const tool::Request& request,
                                       const std::vector<BashRunEnv>& options) {
  if (tool::BoolInput(request.Input, "run_in_background")) {
    bool starter = false;
    for (const auto& o : options) starter = starter || static_cast<bool>(o.StartBackground);
    if (!starter) return tool::ErrorResult(std::string(kBackgroundNotConfigured));
  }
  return std::unexpected(platform::Error("bash: not available in this build"));
}

}  // namespace

platform::Result<tool::Result> Run(const platform::Context&, const std::string&,
                                   std::chrono::milliseconds, const tool::Request& request,
                                   const std::vector<BashRunEnv>& options) {
  return standIn(request, options);
}

platform::Result<tool::Result> RunStreaming(const platform::Context&, const std::string&,
                                            std::chrono::milliseconds, const tool::ProgressCallback&,
                                            const tool::Request& request,
                                            const std::vector<BashRunEnv>& options) {
  return standIn(request, options);
}

std::string PromptWithSandbox(std::string_view, const sandboxexec::Options&) {
  return Definition().Description +
         "\n\nSandbox: commands run inside a sandbox that limits file writes and network access "
         "to what the sandbox settings allow.";
}

}  // namespace quarn::bash
