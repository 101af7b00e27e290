// The sandbox inputs of the session's shell commands.

#include "config/config.h"
#include "tool/builtin/bash/sandboxexec/leftovers.h"
#include "tool/builtin/bash/sandboxexec/load_config.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

SandboxOptions Runtime::bashSandboxOptions() const {
  SandboxOptions o;
  o.AdditionalDirectories = permissions_.additionalDirectories();
  o.AllowedSettingSources = workspace_.settingSources_;
  o.ConfigDir = workspace_.configDir_;
  o.Environment = environmentSnapshot();
  o.OriginalWorkingDirectory = workspace_.defaultDirectory_;
  o.Sandbox = permissions_.SandboxSettings();
  // Read at every call, so a change to the managed files counts at the next.
  o.PolicySettings = config::ReadManagedSettings(environmentSnapshot().value_or(env::Map{}));
  o.Settings = workspace_.settings_;
  o.NetworkAsk = permissions_.sandboxNetworkAskHandler();
  o.ViolationHandler = permissions_.sandboxViolationHandler();
  return o;
}

void Runtime::settleEndedSandboxWatches() const {
  SandboxOptions options;
  options.ConfigDir = workspace_.configDir_;
  options.Environment = environmentSnapshot();
  const std::string directory = sandboxexec::protectedPathRecordDirectory(
      sandboxexec::SandboxConfigDirectory(std::span<const SandboxOptions>(&options, 1)));
  for (const std::string& line : sandboxexec::SettleRecordsOfEndedSessions(directory)) {
    if (observability_.Diagnostics) observability_.Diagnostics("sandbox", "leftover_settled", {{"detail", line}});
  }
}

void Runtime::PrewarmShellSnapshot() const {
  if (!services_.Tools.BashPrewarmSnapshot) return;
  bool offered = false;
  for (const auto& d : catalog_->AssemblePool(PermissionContext{})) offered = offered || d.Name == "Bash";
  if (!offered) return;
  const SandboxOptions options[] = {bashSandboxOptions()};
  services_.Tools.BashPrewarmSnapshot(options);
}

void Runtime::ToolUseBegins(std::string_view toolName) const {
  if (toolName != "Bash" && toolName != "Monitor") return;
  if (shellSnapshotBegun_.exchange(true)) return;
  PrewarmShellSnapshot();
}

}  // namespace quarn::executor
