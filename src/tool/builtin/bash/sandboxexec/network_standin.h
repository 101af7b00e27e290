#pragma once

// The per-command network runtime as the sandboxed plan sees it, with the
// environment and in-sandbox command line that lead a command to it. The
// runtime itself (filtering proxies, host bridges) is not started yet:
// prepareSandboxNetwork gives none, so a sandboxed command with an
// allow-list runs in its own empty network namespace and reaches nothing.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/error/error.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

inline constexpr int kSandboxHTTPBridgePort = 3128;
inline constexpr int kSandboxSocksBridgePort = 1080;

class sandboxNetworkRuntime {
 public:
  virtual ~sandboxNetworkRuntime() = default;
  // Tears everything down; safe to repeat.
  virtual void Close() = 0;
  std::string HTTPSocketPath;
  std::string SocksSocketPath;
  int HTTPProxyPort = 0;  // host-side outside proxy ports; 0 for own proxies
  int SocksProxyPort = 0;
};

// No runtime without the allow-list mark; none either until the proxies
// are built.
platform::Result<std::shared_ptr<sandboxNetworkRuntime>> prepareSandboxNetwork(
    std::span<const Options> options, const std::optional<env::Map>& environment, const NetworkConfig& network);

std::vector<std::string> applySandboxNetworkEnvWithEnvironment(std::span<const std::string> list,
                                                               const std::optional<env::Map>& environment,
                                                               const sandboxNetworkRuntime* runtime,
                                                               const NetworkConfig& network);
std::vector<std::string> sandboxProxyEnvironmentWithEnvironment(int httpPort, int socksPort,
                                                                const std::optional<env::Map>& environment);
std::string sandboxNetworkGitSSHCommandForPortsWithEnvironment(int httpPort);
// SANDBOX_RUNTIME=1, TMPDIR and QUARN_TMPDIR set to |tmp|, TMPPREFIX to tmp/zsh.
std::vector<std::string> withSandboxTmpEnv(std::span<const std::string> list, std::string_view tmp);

// The launcher script: the two in-sandbox bridges, their trap, then the
// command (through the seccomp helper when there is a filter).
std::string linuxSandboxBridgeCommandForExecutableWithEnvironment(
    std::string_view executable, std::span<const std::string> args, const sandboxNetworkRuntime& runtime,
    std::string_view filterPath, const std::optional<env::Map>& environment, std::string_view applyPath);
// The command as it runs inside the sandbox: through the apply program or
// the helper when there is a filter, else as it is.
std::vector<std::string> linuxSandboxSeccompCommandForExecutableWithEnvironment(
    std::string_view executable, std::span<const std::string> args, std::string_view filterPath,
    std::string_view applyPath, const std::optional<env::Map>& environment);
// The shell itself, or for PowerShell a POSIX sh (empty when none is found).
std::string sandboxLauncherShellWithEnvironment(std::string_view shell,
                                                const std::optional<env::Map>& environment);
bool isPowerShellExecutable(std::string_view path);

}  // namespace quarn::sandboxexec
