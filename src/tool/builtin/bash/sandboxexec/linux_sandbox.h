#pragma once

// The Linux half of a sandboxed plan: bubblewrap found, the bridges
// checked, the seccomp filter prepared, and the bubblewrap argument list
// that confines the command: a read-only root, writable binds, read-only
// overlays for denied write paths (missing ones watched instead), hidden
// read paths, fresh /dev and /proc with the kernel's own files read-only or
// hidden, new PID and network namespaces.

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
#include "tool/builtin/bash/sandboxexec/leftovers.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

class NetworkRuntime;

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
  // Where the watch of the protected paths is recorded; empty: not recorded.
  std::string RecordDirectory;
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
  std::vector<std::string> Args;  // without the program name
  ProtectedPathWatch Watch;       // settled once the command has ended
  std::string Refusal;            // set: the command must not run
};

LinuxSandboxArgs linuxSandboxArgsWithExecutableWithEnvironment(std::string_view launcher,
                                                               std::string_view executable,
                                                               std::span<const std::string> args,
                                                               std::string_view workingDirectory,
                                                               const LinuxSandboxArgsInput& input);

// |writable| are the bound writable paths. A protected path inside them
// that exists is bound read-only (a git HEAD with valid content excepted);
// one that is missing, and such a HEAD, join |watch|: nothing is mounted
// for them, so nothing of the sandbox stays in the tree.
void appendLinuxDenyWriteRestrictions(std::vector<std::string>* args, const sandboxPathTest& exists,
                                      ProtectedPathWatch* watch, const std::vector<std::string>& denyWrite,
                                      const std::vector<std::string>& writable);
void appendLinuxReadRestrictions(std::vector<std::string>* args, const sandboxPathTest& exists,
                                 const RuntimeConfig& config);
// The kernel's own files of the container runtimes' baseline that exist:
// read-only binds, and the masked ones hidden.
void appendLinuxKernelFileBaseline(std::vector<std::string>* args, const sandboxPathTest& exists);

// PowerShell's "-Command script" becomes "-EncodedCommand" and the Base64
// of the script's UTF-16LE bytes; anything else is unchanged.
std::vector<std::string> sandboxPowerShellArgs(std::string_view executable, std::span<const std::string> args);
std::string powerShellUTF16LE(std::string_view text);

}  // namespace quarn::sandboxexec
