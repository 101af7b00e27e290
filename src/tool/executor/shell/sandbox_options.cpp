// The sandbox inputs of the session's shell commands.

#include "config/config.h"
#include "tool/builtin/bash/sandboxexec/leftovers.h"
#include "tool/builtin/bash/sandboxexec/load_config.h"
#include "tool/executor/permission/permission_rule_store.h"
#include "tool/executor/runtime.h"
#include "tool/executor/shell/shells.h"

namespace quarn::executor {

// Directories, environment and permission settings are taken from the runtime at each call, so
// options built earlier do not follow later changes.
SandboxOptions Shells::bashSandboxOptions() const {
  SandboxOptions o;
  o.AdditionalDirectories = rt_.permissions().additionalDirectories();
  o.AllowedSettingSources = config_.SettingSources;
  o.ConfigDir = config_.ConfigDir;
  o.Environment = rt_.environmentSnapshot();
  o.OriginalWorkingDirectory = rt_.DefaultDirectory();
  o.Sandbox = rt_.permissions().SandboxSettings();
  // Read at every call, so a change to the managed files counts at the next.
  o.PolicySettings = config::ReadManagedSettings(rt_.environmentSnapshot().value_or(env::Map{}));
  o.Settings = config_.Settings;
  o.NetworkAsk = config_.NetworkAsk;
  o.ViolationHandler = config_.ViolationHandler;
  return o;
}

void Shells::settleEndedSandboxWatches() const {
  SandboxOptions options;
  // Fills in only what is needed to locate the record directory, which spares the managed settings
  // read of bashSandboxOptions.
  options.ConfigDir = config_.ConfigDir;
  options.Environment = rt_.environmentSnapshot();
  const std::string directory = sandboxexec::protectedPathRecordDirectory(
      sandboxexec::SandboxConfigDirectory(options));
  for (const std::string& line : sandboxexec::SettleRecordsOfEndedSessions(directory)) {
    // Records are settled whether or not a diagnostics sink is set; without one the lines are
    // dropped.
    if (config_.Diagnostics) config_.Diagnostics("sandbox", "leftover_settled", {{"detail", line}});
  }
}

void Shells::PrewarmShellSnapshot() const {
  if (!config_.Tools->BashPrewarmSnapshot) return;
  bool offered = false;
  // The pool is assembled with a default permission context and must hold Bash itself; a pool with
  // Monitor alone does not prewarm.
  for (const auto& d : rt_.catalog().AssemblePool(PermissionContext{})) offered = offered || d.Name == "Bash";
  if (!offered) return;
  config_.Tools->BashPrewarmSnapshot(bashSandboxOptions());
}

void Shells::ToolUseBegins(std::string_view toolName) const {
  if (toolName != "Bash" && toolName != "Monitor") return;
  // The exchange lets one of several simultaneous first calls through. The flag is set even if
  // PrewarmShellSnapshot then returns early, so later calls here do not try again.
  if (snapshotBegun_.exchange(true)) return;
  PrewarmShellSnapshot();
}

}  // namespace quarn::executor
