#pragma once

// The Linux half of a sandboxed plan: bubblewrap found, the bridges
// checked, the seccomp filter prepared, and the bubblewrap argument list
// that confines the command: a read-only root, writable binds, read-only
// overlays for denied write paths (placeholders for missing ones), hidden
// read paths, fresh /dev and /proc, new PID and network namespaces.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/error/error.h"
#include "tool/builtin/bash/sandboxexec/execution.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

class NetworkRuntime;

inline constexpr std::string_view kSandboxEmptyPrefix = "quarn-sandbox-empty-";
inline constexpr std::string_view kBwrapUnavailable = "Bash sandbox requested but bubblewrap (bwrap) is not available";
inline constexpr std::string_view kSandboxRequestedBut = "Bash sandbox requested but ";

using sandboxPathTest = std::function<bool(std::string_view)>;
// The other names of protected files inside the writable paths, or why they
// cannot all be found (sandboxProtectedFileLinks).
using sandboxLinkSearch = std::function<platform::Result<std::vector<std::string>>(
    const std::vector<std::string>& protectedPaths, const std::vector<std::string>& writable)>;

struct LinuxSandboxRequest {
  std::string Executable;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  std::shared_ptr<NetworkRuntime> Network;  // may be absent
  std::string WorkingDirectory;                   // links resolved
  std::string TempDirectory;
  RuntimeConfig Config;
  // Confinement is required: a filter or helper that is missing refuses the
  // command instead of warning.
  bool Required = false;
};

platform::Result<ShellExecution> prepareLinuxSandboxExecution(const LinuxSandboxRequest& request);

struct LinuxSandboxArgsInput {
  std::string TempDirectory;
  RuntimeConfig Config;
  sandboxPathTest Exists;  // absent: every path exists
  const NetworkRuntime* Network = nullptr;
  std::string FilterPath;
  std::optional<env::Map> Environment;
  sandboxLinkSearch ProtectedLinks;  // absent: no search
};

struct LinuxSandboxArgs {
  std::vector<std::string> Args;         // without the program name
  std::vector<std::string> MountPoints;  // to clean up afterwards
  std::string Refusal;                   // set: the command must not run
};

LinuxSandboxArgs linuxSandboxArgsWithExecutableWithEnvironment(std::string_view launcher,
                                                               std::string_view executable,
                                                               std::span<const std::string> args,
                                                               std::string_view workingDirectory,
                                                               const LinuxSandboxArgsInput& input);

// |writable| are the bound writable paths; mount points are recorded.
void appendLinuxDenyWriteRestrictions(std::vector<std::string>* args, const sandboxPathTest& exists,
                                      std::vector<std::string>* mountPoints, const std::vector<std::string>& denyWrite,
                                      const std::vector<std::string>& writable);
void appendLinuxReadRestrictions(std::vector<std::string>* args, const sandboxPathTest& exists,
                                 const RuntimeConfig& config);
// The highest missing ancestor of |path| (the path itself when only it is
// missing); nullopt when it exists, nothing is missing below the root, or
// there is no test.
std::optional<std::string> firstMissingSandboxPath(std::string_view path, const sandboxPathTest& exists);
// Removes each listed path that is an empty file or an empty directory.
void cleanupSandboxMountPoints(const std::vector<std::string>& mountPoints);

// PowerShell's "-Command script" becomes "-EncodedCommand" and the Base64
// of the script's UTF-16LE bytes; anything else is unchanged.
std::vector<std::string> sandboxPowerShellArgs(std::string_view executable, std::span<const std::string> args);
std::string powerShellUTF16LE(std::string_view text);

}  // namespace quarn::sandboxexec
