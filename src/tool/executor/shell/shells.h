#pragma once

// The session's shells: the working directory a command leaves behind, the
// sandbox inputs of each command, the shell snapshot, the background starts
// and hand-offs of Bash, Monitor and PowerShell commands, and the parses of
// commands made when their calls arrived. The directory, environment, rules,
// plan mode and task manager stay the executor's: they are asked through it.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/builtin/bash/run.h"
#include "tool/builtin/powershell/run.h"
#include "tool/defaults/defaults.h"
#include "tool/executor/config.h"
#include "tool/executor/entry_points.h"
#include "tool/executor/shell/arrived_parses.h"
#include "tool/executor/shell/shell_runtime.h"
#include "tool/executor/shell/shell_safety.h"
#include "tool/tool.h"

namespace quarn::executor {

class Runtime;
struct PermissionContext;

class Shells {
 public:
  // What the session's options fix for its commands, taken once while the
  // executor is built.
  struct Config {
    std::string ConfigDir;
    std::string Settings;
    std::vector<std::string> SettingSources;
    SandboxNetworkAskHandler NetworkAsk;
    tool::SandboxViolationHandler ViolationHandler;
    FileAdapterConfig FileAdapter;
    std::function<void(const std::string& component, const std::string& event, const jsonvalue::Object& attributes)>
        Diagnostics;
    const ToolEntryPoints* Tools = nullptr;
    defaults::ShellCapabilities Caps;
  };
  // |rt| answers for the session's directory, environment, rules, plan mode,
  // tool pool, read and changed files, and background task manager.
  Shells(Runtime& rt, Config config);
  Shells(const Shells&) = delete;
  Shells& operator=(const Shells&) = delete;

  const defaults::ShellCapabilities& caps() const { return config_.Caps; }
  const tool::SandboxViolationHandler& violationHandler() const { return config_.ViolationHandler; }
  // The tools' environment records and runs, bound to this session.
  const ShellRuntime& runner() const { return *runner_; }
  // The concurrency check's parses, for the permission check and the run.
  const ArrivedCommandParses& arrivedParses() const { return arrivedParses_; }

  // The shell's working directory after a call (shell_cwd.cpp).
  tool::Result applyToolRuntimeState(std::string_view toolName, const PermissionContext& context,
                                     tool::Result result);
  tool::Result applyShellCWDState(tool::Result result);
  bool cwdAllowedForShell(std::string_view path) const;

  // A fresh record for each shell command and permission decision: the
  // session's directories, sources, environment and callbacks, with the
  // managed policy settings read anew.
  SandboxOptions bashSandboxOptions() const;
  // Undoes what sandboxed commands of sessions that ended without settling
  // them (killed, crashed) left in the user's tree; see the sandbox's
  // protected-path watch.
  void settleEndedSandboxWatches() const;
  // Begins the shell snapshot of the session's commands when the Bash tool
  // is offered, so the first call does not wait for all of it.
  void PrewarmShellSnapshot() const;
  // A model's call of |toolName| has begun streaming in: a shell command's
  // snapshot begins now, beside the rest of the call, and not before, so a
  // turn that runs no command starts no shell.
  void ToolUseBegins(std::string_view toolName) const;

  // Background runs (background_shell.cpp, background_powershell.cpp).
  platform::Result<bash::BackgroundTask> startBackgroundBashTask(const platform::Context& ctx,
                                                                 const tool::Request& request,
                                                                 const std::string& command,
                                                                 const std::string& workingDirectory,
                                                                 std::chrono::nanoseconds timeout);
  platform::Result<bash::BackgroundTask> startBackgroundMonitorTask(const platform::Context& ctx,
                                                                    const tool::Request& request,
                                                                    const std::string& command,
                                                                    const std::string& workingDirectory,
                                                                    std::chrono::nanoseconds timeout,
                                                                    bool hostApproved = false);
  platform::Result<bash::BackgroundLease> prepareBackgroundBashTask(const platform::Context& ctx,
                                                                    const tool::Request& request,
                                                                    const std::string& command,
                                                                    const std::string& workingDirectory,
                                                                    std::chrono::nanoseconds timeout);
  // PowerShell: an explicit start runs the wrapped script with its status
  // file; a hand-off reserves the task and adopts the running command.
  platform::Result<powershell::PowerShellBackgroundTask> startBackgroundPowerShellTask(
      const platform::Context& ctx, const tool::Request& request, const powershell::BackgroundCommand& command,
      const std::string& workingDirectory, std::chrono::nanoseconds timeout);
  platform::Result<powershell::BackgroundLease> prepareBackgroundPowerShellTask(const platform::Context& ctx,
                                                                                const tool::Request& request,
                                                                                const std::string& command,
                                                                                const std::string& workingDirectory,
                                                                                std::chrono::nanoseconds timeout);

 private:
  std::unique_ptr<ShellRuntime> buildShellRuntime();

  Runtime& rt_;
  Config config_;
  ArrivedCommandParses arrivedParses_;
  std::unique_ptr<ShellRuntime> runner_;
  mutable std::atomic<bool> snapshotBegun_{false};
};

}  // namespace quarn::executor
