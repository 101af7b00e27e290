#pragma once

// The prepared process plan of one shell command, sandboxed or not. The
// caller owns it and calls Close once the process has ended or was never
// started.

#include <functional>
#include <string>
#include <vector>

#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

struct ShellExecution {
  std::vector<std::string> Args;  // after the program
  std::function<void()> Cleanup;  // may be absent; every step tolerates a second run
  std::vector<std::string> Env;   // NAME=value entries of the started process
  std::vector<int> ExtraFiles;    // borrowed descriptors the child sees as 3 and up
  RuntimeConfig SandboxConfig;    // sandboxed plans only
  bool Sandboxed = false;
  std::string SandboxUnavailableReason;  // wanted but not usable, and not required
  std::vector<std::string> SandboxWarnings;
  std::string Shell;  // the program to start
  std::string ViolationToolName;
  std::string ViolationToolUseID;

  // Sandboxed plans: once the process has ended, waits until every process
  // of the sandbox is gone and undoes what the sandbox may not leave in the
  // user's tree; what it did, as lines for the command's output (empty when
  // nothing). Only the first call does the work; Cleanup makes it too.
  std::function<std::string()> Settle;

  // Runs Cleanup when there is one; the plan keeps it, so copies behave alike.
  void Close() const {
    if (Cleanup) Cleanup();
  }
  std::string SettleAfterExit() const { return Settle ? Settle() : std::string(); }
};

}  // namespace quarn::sandboxexec
