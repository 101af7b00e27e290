// The environment that leads a sandboxed command's clients to its proxies
// and into its private temporary directory.

#include <fmt/format.h>

#include "platform/path/path.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
#include "tool/builtin/bash/sandboxexec/network_runtime.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

// Loopback, .local names, link-local addresses and the private IPv4 ranges bypass the proxies.
// Names appear in both wildcard and suffix form because clients differ in how they match this
// list.
constexpr std::string_view kSandboxNoProxy =
    "localhost,127.0.0.1,::1,*.local,.local,169.254.0.0/16,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16";

// An empty QUARN_TMPDIR counts as unset, so TMPDIR never becomes an empty string.
std::string sandboxTmpDirValue(const std::optional<env::Map>& environment) {
  std::string value = EnvironmentValue(environment, "QUARN_TMPDIR");
  return value.empty() ? "/tmp/quarn" : value;
}

}  // namespace

// Tunnels ssh through the HTTP proxy, with socat issuing the CONNECT. Only the port is filled in
// here; %h and %p stay literal for ssh to replace with the target host and port. Port 8080 yields
// "proxyport=8080", while zero or a negative port yields an empty string, which tells the caller
// to leave the variable out.
std::string SandboxNetworkGitSSHCommandForPorts(int httpPort) {
  if (httpPort <= 0) return "";
  return fmt::format("ssh -o ProxyCommand='socat - PROXY:localhost:%h:%p,proxyport={}'", httpPort);
}

// Returns NAME=value rows. A port of zero or less means that proxy is absent; with both absent,
// only the sandbox marker and TMPDIR remain.
std::vector<std::string> SandboxProxyEnvironmentWithEnvironment(int httpPort, int socksPort,
                                                                const std::optional<env::Map>& environment) {
  std::vector<std::string> rows = {"SANDBOX_RUNTIME=1", "TMPDIR=" + sandboxTmpDirValue(environment)};
  if (httpPort > 0 || socksPort > 0) {
    rows.push_back(fmt::format("NO_PROXY={}", kSandboxNoProxy));
    rows.push_back(fmt::format("no_proxy={}", kSandboxNoProxy));
  }
  // Both URLs are built even for an absent proxy, so use each one only behind its own port check.
  const std::string httpURL = fmt::format("http://localhost:{}", httpPort);
  const std::string socksURL = fmt::format("socks5h://localhost:{}", socksPort);
  if (httpPort > 0) {
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
      rows.push_back(fmt::format("{}={}", name, httpURL));
    }
  }
  if (socksPort > 0) {
    rows.push_back("ALL_PROXY=" + socksURL);
    rows.push_back("all_proxy=" + socksURL);
    // This row needs both ports: the enclosing branch requires SOCKS, and the command itself runs
    // over HTTP.
    if (std::string ssh = SandboxNetworkGitSSHCommandForPorts(httpPort); !ssh.empty()) {
      rows.push_back("GIT_SSH_COMMAND=" + ssh);
    }
    rows.push_back("FTP_PROXY=" + socksURL);
    rows.push_back("ftp_proxy=" + socksURL);
    rows.push_back(fmt::format("RSYNC_PROXY=localhost:{}", socksPort));
    const std::string docker = fmt::format("http://localhost:{}", httpPort > 0 ? httpPort : socksPort);
    rows.push_back("DOCKER_HTTP_PROXY=" + docker);
    rows.push_back("DOCKER_HTTPS_PROXY=" + docker);
    if (httpPort > 0) {
      rows.emplace_back("CLOUDSDK_PROXY_TYPE=https");
      rows.emplace_back("CLOUDSDK_PROXY_ADDRESS=localhost");
      rows.push_back(fmt::format("CLOUDSDK_PROXY_PORT={}", httpPort));
    }
    rows.push_back("GRPC_PROXY=" + socksURL);
    rows.push_back("grpc_proxy=" + socksURL);
  }
  return rows;
}

std::vector<std::string> ApplySandboxNetworkEnvWithEnvironment(std::span<const std::string> entries,
                                                               const std::optional<env::Map>& environment,
                                                               const NetworkRuntime* runtime,
                                                               const NetworkConfig& network) {
  // A live runtime overrides the configured ports with the fixed sandbox ones.
  const int httpPort = runtime != nullptr ? kSandboxHTTPProxyPort : network.HTTPProxyPort;
  const int socksPort = runtime != nullptr ? kSandboxSocksProxyPort : network.SocksProxyPort;
  std::vector<std::string> result(entries.begin(), entries.end());
  // Configured allowed domains alone are enough to go on: without ports, the loop then sets just
  // SANDBOX_RUNTIME and TMPDIR.
  if (httpPort <= 0 && socksPort <= 0 && !network.AllowedDomainsConfigured) return result;
  for (const std::string& row : SandboxProxyEnvironmentWithEnvironment(httpPort, socksPort, environment)) {
    // Splitting at the first equals sign keeps later ones in the value, as in GIT_SSH_COMMAND,
    // whose value contains "ProxyCommand=".
    const size_t equals = row.find('=');
    result = shellenv::WithEnvVar(result, std::string_view(row).substr(0, equals),
                                  std::string_view(row).substr(equals + 1));
  }
  return result;
}

std::vector<std::string> WithSandboxTmpEnv(std::span<const std::string> entries, std::string_view tmpDirectory) {
  std::vector<std::string> result = shellenv::WithEnvVar(entries, "SANDBOX_RUNTIME", "1");
  result = shellenv::WithEnvVar(result, "TMPDIR", tmpDirectory);
  // sandboxTmpDirValue reads this name, so a lookup in the resulting environment finds the same
  // directory instead of /tmp/quarn.
  result = shellenv::WithEnvVar(result, "QUARN_TMPDIR", tmpDirectory);
  // zsh takes TMPPREFIX as the start of its temporary file names, not as a directory, hence the
  // extra "zsh" component.
  return shellenv::WithEnvVar(result, "TMPPREFIX", platform::Join(tmpDirectory, "zsh"));
}

}  // namespace quarn::sandboxexec
