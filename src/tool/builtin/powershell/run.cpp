#include "tool/builtin/powershell/run.h"

namespace quarn::powershell {

namespace {
platform::Error unavailable() { return platform::Error("powershell: not available in this build"); }
}  // namespace

platform::Result<tool::Result> RunPowerShell(const platform::Context&, const std::string&,
                                             std::chrono::milliseconds, const tool::Request&,
                                             const std::vector<PowerShellRunEnv>&) {
  return std::unexpected(unavailable());
}

platform::Result<tool::Result> RunPowerShellStreaming(const platform::Context&, const std::string&,
                                                      std::chrono::milliseconds,
                                                      const tool::ProgressCallback&,
                                                      const tool::Request&,
                                                      const std::vector<PowerShellRunEnv>&) {
  return std::unexpected(unavailable());
}

}  // namespace quarn::powershell
