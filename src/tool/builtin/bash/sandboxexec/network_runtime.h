#pragma once

// The per-command network runtime of a sandboxed command: a filtering HTTP
// proxy and a SOCKS5 proxy served on owner-only Unix sockets in a private
// directory, host-side socat bridges for proxy ports named in the settings,
// and the environment and launcher script that lead the command's clients
// to them. One runtime per prepared command; the plan's clean-up closes it.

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

// The sandbox-side ports of the two bridges, whatever the host side uses.
inline constexpr int kSandboxHTTPProxyPort = 3128;
inline constexpr int kSandboxSocksProxyPort = 1080;

class NetworkRuntime {
 public:
  struct State;
  explicit NetworkRuntime(std::shared_ptr<State> state);
  // Closes the runtime.
  ~NetworkRuntime();
  NetworkRuntime(const NetworkRuntime&) = delete;
  NetworkRuntime& operator=(const NetworkRuntime&) = delete;

  // The Unix sockets the sandbox binds in and its socat bridges connect to:
  // the runtime's own proxies, or host-side bridges to an outside proxy
  // port. Both are set on a built runtime.
  const std::string& HTTPSocketPath() const;
  const std::string& SocksSocketPath() const;
  // The owner-only directory holding both sockets.
  const std::string& BridgeDirectory() const;
  // An outside proxy port on the host taken from the settings; 0 when the
  // runtime serves that proxy itself (its own proxies have no host port).
  int HTTPProxyPort() const;
  int SocksProxyPort() const;

  // Every (host, port) either proxy refused, in order, each once. Safe to
  // call from any thread, also after Close.
  std::vector<SandboxNetworkRefusal> Refusals() const;
  // A callable reading Refusals() that stays valid after the runtime is gone.
  SandboxNetworkRefusals RefusalsReader() const;

  // Teardown, once: listeners closed, the contexts of every handler (and of
  // every ask callback) cancelled, tracked connections closed, every task
  // joined, bridges stopped (TERM, 5 s, KILL, 1 s, all at once), the
  // directory removed. A second call, or one that arrives while the first
  // runs, waits for it and does nothing more.
  void Close();

 private:
  std::shared_ptr<State> state_;
};

// Builds the runtime for one command. No runtime (nullptr, no error) when
// |network| lacks AllowedDomainsConfigured. |environment| is the command's
// environment (its PATH finds socat). The ask callback is the first option's
// NetworkAsk; under AllowManagedDomainsOnly it is never called and every
// unlisted host is refused. Failures start with "启动 sandbox HTTP proxy: ",
// "启动 sandbox SOCKS proxy: " or "启动 Linux sandbox proxy bridge: "; what
// was opened by then is closed.
platform::Result<std::shared_ptr<NetworkRuntime>> PrepareSandboxNetwork(
    std::span<const Options> options, const std::optional<env::Map>& environment, const NetworkConfig& network);

// The argument list that runs |executable| with |args| under the seccomp
// filter at |filterPath|: as it is without a filter; through |applyPath|
// when that is an available executable; else through |helperPath| (the
// runtime's own seccomp re-entry, empty when unavailable) with its flag;
// else as it is.
std::vector<std::string> LinuxSandboxSeccompCommandForExecutableWithEnvironment(
    std::string_view executable, std::span<const std::string> args, std::string_view filterPath,
    std::string_view applyPath, std::string_view helperPath);

// The launcher script run inside the sandbox when a runtime exists: socat
// listeners on ports 3128 and 1080 bridging to the runtime's sockets, a
// trap that ends them on exit, then the seccomp argument list, quoted.
std::string LinuxSandboxBridgeCommandForExecutableWithEnvironment(
    std::string_view executable, std::span<const std::string> args, const NetworkRuntime& runtime,
    std::string_view filterPath, std::string_view applyPath, std::string_view helperPath);

// PowerShell cannot run the launcher script: "sh" from the command's PATH,
// else /bin/sh or /usr/bin/sh, else empty. Any other shell unchanged.
std::string SandboxLauncherShellWithEnvironment(std::string_view shell,
                                                const std::optional<env::Map>& environment);
bool IsPowerShellExecutable(std::string_view path);

// The proxy variables set in a sandboxed command's environment list: ports
// 3128 and 1080 with a runtime, else the configured outside ports; the list
// unchanged when neither port is positive and there is no allow-list mark.
std::vector<std::string> ApplySandboxNetworkEnvWithEnvironment(std::span<const std::string> entries,
                                                               const std::optional<env::Map>& environment,
                                                               const NetworkRuntime* runtime,
                                                               const NetworkConfig& network);
// The NAME=value rows for the two ports, in their fixed order.
std::vector<std::string> SandboxProxyEnvironmentWithEnvironment(int httpPort, int socksPort,
                                                                const std::optional<env::Map>& environment);
// ssh reaching its host through the HTTP proxy's CONNECT; empty without a port.
std::string SandboxNetworkGitSSHCommandForPorts(int httpPort);
// SANDBOX_RUNTIME=1, TMPDIR and QUARN_TMPDIR set to |tmpDirectory|,
// TMPPREFIX to |tmpDirectory|/zsh.
std::vector<std::string> WithSandboxTmpEnv(std::span<const std::string> entries,
                                           std::string_view tmpDirectory);

}  // namespace quarn::sandboxexec
