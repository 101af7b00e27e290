// The network runtime's interface served without proxies: no runtime is
// started, and the environment, launcher and seccomp command lines are
// built as the runtime will build them. The runtime's own sources replace
// this file.

#include "tool/builtin/bash/sandboxexec/network_runtime.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

// Until the proxies are built no runtime is started: a command with an
// allow-list runs in its own empty network namespace and reaches nothing.
struct NetworkRuntime::State {
  // The path accessors return references, so they need a string that outlives the call; this one
  // lives as long as the state does.
  std::string Empty;
};

// The path accessors dereference the state unchecked, so it must not be null.
NetworkRuntime::NetworkRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}
NetworkRuntime::~NetworkRuntime() = default;
// An empty path means there is no socket to bridge:
// LinuxSandboxBridgeCommandForExecutableWithEnvironment emits no socat line for it.
const std::string& NetworkRuntime::HTTPSocketPath() const { return state_->Empty; }
const std::string& NetworkRuntime::SocksSocketPath() const { return state_->Empty; }
const std::string& NetworkRuntime::BridgeDirectory() const { return state_->Empty; }
int NetworkRuntime::HTTPProxyPort() const { return 0; }
int NetworkRuntime::SocksProxyPort() const { return 0; }
std::vector<SandboxNetworkRefusal> NetworkRuntime::Refusals() const { return {}; }
// The returned function captures nothing, so it may be called after the runtime is gone.
SandboxNetworkRefusals NetworkRuntime::RefusalsReader() const {
  return [] { return std::vector<SandboxNetworkRefusal>(); };
}
void NetworkRuntime::Close() {}

// Succeeds with a null pointer, so a caller must test the pointer as well as the result.
// ApplySandboxNetworkEnvWithEnvironment accepts that null and falls back to the configured ports.
platform::Result<std::shared_ptr<NetworkRuntime>> PrepareSandboxNetwork(std::span<const Options>,
                                                                        const std::optional<env::Map>&,
                                                                        const NetworkConfig&) {
  return std::shared_ptr<NetworkRuntime>();
}

// Returns a copy of the list with the proxy variables set. With a runtime, the ports are the fixed
// ones on which the bridge script's socat processes listen; without one, they are the ports from
// the configuration.
std::vector<std::string> ApplySandboxNetworkEnvWithEnvironment(std::span<const std::string> list,
                                                               const std::optional<env::Map>& environment,
                                                               const NetworkRuntime* runtime,
                                                               const NetworkConfig& network) {
  const int http = runtime != nullptr ? kSandboxHTTPProxyPort : network.HTTPProxyPort;
  const int socks = runtime != nullptr ? kSandboxSocksProxyPort : network.SocksProxyPort;
  std::vector<std::string> out(list.begin(), list.end());
  // An allow-list without any port still goes on: it gains SANDBOX_RUNTIME and TMPDIR but no proxy
  // variables.
  if (http <= 0 && socks <= 0 && !network.AllowedDomainsConfigured) return out;
  for (const auto& entry : SandboxProxyEnvironmentWithEnvironment(http, socks, environment)) {
    // Splitting at the first "=" keeps later ones in the value, as in GIT_SSH_COMMAND, whose value
    // itself contains "ProxyCommand=" and "proxyport=".
    const auto eq = entry.find('=');
    out = shellenv::WithEnvVar(out, std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
  }
  return out;
}

// ssh fills in %h and %p itself, and socat then asks the HTTP proxy on localhost to connect there.
// Port 3128 ends the command in "proxyport=3128'"; a port of 0 or less gives an empty string,
// which callers take as nothing to set.
std::string SandboxNetworkGitSSHCommandForPorts(int httpPort) {
  if (httpPort <= 0) return {};
  return fmt::format("ssh -o ProxyCommand='socat - PROXY:localhost:%h:%p,proxyport={}'", httpPort);
}

// Builds "NAME=value" entries in stages: the sandbox mark and TMPDIR are there in every case, the
// bypass list needs either port, and the rest depends on which port is positive. The early returns
// therefore make the order of the blocks significant.
std::vector<std::string> SandboxProxyEnvironmentWithEnvironment(int httpPort, int socksPort,
                                                                const std::optional<env::Map>& environment) {
  std::vector<std::string> out = {"SANDBOX_RUNTIME=1"};
  std::string tmp = EnvironmentValue(environment, "QUARN_TMPDIR");
  out.push_back("TMPDIR=" + (tmp.empty() ? std::string("/tmp/quarn") : tmp));
  if (httpPort <= 0 && socksPort <= 0) return out;
  // Loopback, link-local and private addresses and .local names bypass the proxies. Both spellings
  // are set because programs differ in which case they read.
  const std::string noProxy = "localhost,127.0.0.1,::1,*.local,.local,169.254.0.0/16,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16";
  out.push_back("NO_PROXY=" + noProxy);
  out.push_back("no_proxy=" + noProxy);
  const std::string httpURL = fmt::format("http://localhost:{}", httpPort);
  if (httpPort > 0) {
    for (auto name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) out.push_back(fmt::format("{}={}", name, httpURL));
  }
  if (socksPort <= 0) return out;
  // With socks5h the client passes the host name on unresolved, so the proxy can judge the name
  // rather than an address.
  const std::string socksURL = fmt::format("socks5h://localhost:{}", socksPort);
  out.push_back("ALL_PROXY=" + socksURL);
  out.push_back("all_proxy=" + socksURL);
  // This point needs a SOCKS port and the helper returns nothing without an HTTP one, so the
  // variable is set only when both ports are positive.
  if (auto ssh = SandboxNetworkGitSSHCommandForPorts(httpPort); !ssh.empty()) {
    out.push_back("GIT_SSH_COMMAND=" + ssh);
  }
  out.push_back("FTP_PROXY=" + socksURL);
  out.push_back("ftp_proxy=" + socksURL);
  out.push_back(fmt::format("RSYNC_PROXY=localhost:{}", socksPort));
  const std::string docker = fmt::format("http://localhost:{}", httpPort > 0 ? httpPort : socksPort);
  out.push_back("DOCKER_HTTP_PROXY=" + docker);
  out.push_back("DOCKER_HTTPS_PROXY=" + docker);
  if (httpPort > 0) {
    // These variables take type, address and port separately, so the URL built above cannot be
    // reused.
    out.emplace_back("CLOUDSDK_PROXY_TYPE=https");
    out.emplace_back("CLOUDSDK_PROXY_ADDRESS=localhost");
    out.push_back(fmt::format("CLOUDSDK_PROXY_PORT={}", httpPort));
  }
  out.push_back("GRPC_PROXY=" + socksURL);
  out.push_back("grpc_proxy=" + socksURL);
  return out;
}

std::vector<std::string> WithSandboxTmpEnv(std::span<const std::string> list, std::string_view tmp) {
  std::vector<std::string> out = shellenv::WithEnvVar(list, "SANDBOX_RUNTIME", "1");
  out = shellenv::WithEnvVar(out, "TMPDIR", tmp);
  out = shellenv::WithEnvVar(out, "QUARN_TMPDIR", tmp);
  // TMPPREFIX is the start of a file name and not a directory: a tmp of "/tmp/x" gives
  // "/tmp/x/zsh".
  return shellenv::WithEnvVar(out, "TMPPREFIX", platform::Join(tmp, "zsh"));
}

// Builds an argument vector, not shell text, so nothing is quoted here; the bridge script quotes
// the result. The apply program is preferred over the helper when its path is not blank and it is
// available.
std::vector<std::string> LinuxSandboxSeccompCommandForExecutableWithEnvironment(
    std::string_view executable, std::span<const std::string> args, std::string_view filterPath,
    std::string_view applyPath, std::string_view helper) {
  std::vector<std::string> out;
  // Appends to whatever is in the vector, so a branch with a prefix must assign that prefix first;
  // assigning afterwards would wipe out the command.
  auto command = [&] {
    out.emplace_back(executable);
    out.insert(out.end(), args.begin(), args.end());
  };
  if (filterPath.empty()) {
    command();
  } else if (!platform::IsBlank(applyPath) && SandboxExecutablePathAvailable(applyPath)) {
    out = {std::string(applyPath), std::string(filterPath)};
    command();
  } else if (!helper.empty()) {
    out = {std::string(helper), std::string(kSeccompHelperFlag), std::string(filterPath)};
    command();
  } else {
    command();
  }
  return out;
}

// Produces a shell script with one statement per line: a background socat and a pid assignment for
// each socket, one trap if there is any bridge, then the command. When both socket paths are empty
// the script is the quoted command alone.
std::string LinuxSandboxBridgeCommandForExecutableWithEnvironment(
    std::string_view executable, std::span<const std::string> args, const NetworkRuntime& runtime,
    std::string_view filterPath, std::string_view applyPath, std::string_view helperPath) {
  std::vector<std::string> lines;
  auto bridge = [&](int port, const std::string& path, std::string_view pidName) {
    // The socket path is quoted because it becomes part of shell text and may hold spaces or other
    // special characters.
    const std::vector<std::string> quoted = {path};
    lines.push_back(fmt::format("socat TCP-LISTEN:{},fork,reuseaddr UNIX-CONNECT:{} >/dev/null 2>&1 &", port,
                                shellenv::ShellQuoteArgs(quoted)));
    // "$!" holds the pid of the latest background job, so this line must directly follow its own
    // socat line.
    lines.push_back(fmt::format("{}=$!", pidName));
  };
  if (!runtime.HTTPSocketPath().empty()) bridge(kSandboxHTTPProxyPort, runtime.HTTPSocketPath(), "http_pid");
  if (!runtime.SocksSocketPath().empty()) bridge(kSandboxSocksProxyPort, runtime.SocksSocketPath(), "socks_pid");
  if (!runtime.HTTPSocketPath().empty() || !runtime.SocksSocketPath().empty()) {
    // The single quotes delay expansion until the shell exits. With only one bridge the other
    // variable is unset and drops out of the loop.
    lines.emplace_back(
        "trap 'for pid in $http_pid $socks_pid; do if [ -n \"$pid\" ]; then kill \"$pid\" 2>/dev/null || true; fi; "
        "done' EXIT");
  }
  // The command comes last and without exec: the shell stays to run the trap, and the script ends
  // with the command's own exit status.
  lines.push_back(shellenv::ShellQuoteArgs(
      LinuxSandboxSeccompCommandForExecutableWithEnvironment(executable, args, filterPath, applyPath, helperPath)));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Looks only at the last path element, ignoring case and an ".exe" ending: "/opt/PWSH.EXE" becomes
// "pwsh.exe", then "pwsh", and matches, while "pwsh-preview" does not.
bool IsPowerShellExecutable(std::string_view path) {
  std::string base = platform::ToLower(platform::Base(platform::TrimSpace(path)));
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  return base == "pwsh" || base == "powershell";
}

// The launcher script is written in POSIX shell syntax, which PowerShell cannot run, so PowerShell
// is swapped for an sh; another shell is returned unchanged, without checking that it exists.
std::string SandboxLauncherShellWithEnvironment(std::string_view shell, const std::optional<env::Map>& environment) {
  if (!IsPowerShellExecutable(shell)) return std::string(shell);
  if (auto sh = shellenv::LookPathWithEnvironment("sh", environment ? &*environment : nullptr)) return *sh;
  // The PATH searched above may lack the system directories, so the usual places are tried before
  // giving up with an empty string.
  for (const char* candidate : {"/bin/sh", "/usr/bin/sh"}) {
    if (shellenv::IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

}  // namespace quarn::sandboxexec
