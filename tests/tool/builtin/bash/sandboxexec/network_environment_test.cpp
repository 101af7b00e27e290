/*
 * Checks the environment rows and command lines built for the sandbox, comparing whole lists where
 * order matters. The proxy rows depend on an HTTP port and a SOCKS port, where 0 stands for a
 * missing one, and on an environment map that may be absent. The later cases cover merging such
 * rows into an existing environment, wrapping a command in a seccomp step and choosing the
 * launcher shell. The built commands are compared as text and not run.
 */
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "support/temp_dir.h"
#include "tool/builtin/bash/sandboxexec/network_runtime.h"

namespace quarn::sandboxexec {
namespace {

// A row without '=' comes back whole, because find then gives npos and substr takes everything.
std::vector<std::string> rowNames(const std::vector<std::string>& rows) {
  std::vector<std::string> names;
  for (const std::string& row : rows) names.push_back(row.substr(0, row.find('=')));
  return names;
}

TEST(SandboxProxyEnvironmentTest, RowsForBothPortsInOrder) {
  const std::optional<env::Map> environment = env::Map{{"QUARN_TMPDIR", "/private/tmp"}};
  const std::vector<std::string> rows = SandboxProxyEnvironmentWithEnvironment(3128, 1080, environment);
  // The list is expected under both spellings of the variable, since programs differ in which case
  // they read. It keeps loopback, .local names and the private address ranges away from the
  // proxies.
  const std::string noProxy =
      "localhost,127.0.0.1,::1,*.local,.local,169.254.0.0/16,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16";
  // Port 3128 feeds the HTTP, Docker, gcloud and ssh rows, port 1080 the rest. The socks5h scheme
  // leaves name lookup to the proxy, which matters where the client has no DNS of its own.
  const std::vector<std::string> expected = {
      "SANDBOX_RUNTIME=1",
      "TMPDIR=/private/tmp",
      "NO_PROXY=" + noProxy,
      "no_proxy=" + noProxy,
      "HTTP_PROXY=http://localhost:3128",
      "HTTPS_PROXY=http://localhost:3128",
      "http_proxy=http://localhost:3128",
      "https_proxy=http://localhost:3128",
      "ALL_PROXY=socks5h://localhost:1080",
      "all_proxy=socks5h://localhost:1080",
      "GIT_SSH_COMMAND=ssh -o ProxyCommand='socat - PROXY:localhost:%h:%p,proxyport=3128'",
      "FTP_PROXY=socks5h://localhost:1080",
      "ftp_proxy=socks5h://localhost:1080",
      "RSYNC_PROXY=localhost:1080",
      "DOCKER_HTTP_PROXY=http://localhost:3128",
      "DOCKER_HTTPS_PROXY=http://localhost:3128",
      "CLOUDSDK_PROXY_TYPE=https",
      "CLOUDSDK_PROXY_ADDRESS=localhost",
      "CLOUDSDK_PROXY_PORT=3128",
      "GRPC_PROXY=socks5h://localhost:1080",
      "grpc_proxy=socks5h://localhost:1080",
  };
  EXPECT_EQ(rows, expected);
}

TEST(SandboxProxyEnvironmentTest, SocksPortAloneGivesItsRows) {
  // With no map passed, a value set in the developer's own environment could reach the TMPDIR row,
  // so it is cleared to get the /tmp/quarn default.
  testing::ScopedEnv tmp("QUARN_TMPDIR", std::nullopt);
  const std::vector<std::string> rows = SandboxProxyEnvironmentWithEnvironment(0, 1080, std::nullopt);
  // Entries 1-4, 9, 10, 12-16, 20, 21: no ssh command and no gcloud rows.
  EXPECT_EQ(rowNames(rows), (std::vector<std::string>{"SANDBOX_RUNTIME", "TMPDIR", "NO_PROXY", "no_proxy", "ALL_PROXY",
                                                      "all_proxy", "FTP_PROXY", "ftp_proxy", "RSYNC_PROXY",
                                                      "DOCKER_HTTP_PROXY", "DOCKER_HTTPS_PROXY", "GRPC_PROXY",
                                                      "grpc_proxy"}));
  EXPECT_EQ(rows[1], "TMPDIR=/tmp/quarn");
  // With the HTTP port at 0 the Docker rows fall back to the SOCKS port.
  EXPECT_EQ(rows[9], "DOCKER_HTTP_PROXY=http://localhost:1080");
  EXPECT_EQ(SandboxNetworkGitSSHCommandForPorts(0), "");
}

TEST(SandboxProxyEnvironmentTest, AppliedOnlyWithAPortOrTheMark) {
  // HTTP_PROXY appears twice to show that duplicates stay as they are until a proxy row replaces
  // them.
  const std::vector<std::string> base = {"PATH=/bin", "HTTP_PROXY=http://corp:8080", "HTTP_PROXY=dup"};
  NetworkConfig network;
  EXPECT_EQ(ApplySandboxNetworkEnvWithEnvironment(base, std::nullopt, nullptr, network), base);

  network.AllowedDomainsConfigured = true;
  const std::vector<std::string> marked = ApplySandboxNetworkEnvWithEnvironment(base, std::nullopt, nullptr, network);
  EXPECT_EQ(marked[0], "PATH=/bin");
  EXPECT_EQ(marked[1], "HTTP_PROXY=http://corp:8080");  // no port: no proxy rows
  EXPECT_EQ(marked[2], "HTTP_PROXY=dup");
  EXPECT_EQ(marked[3], "SANDBOX_RUNTIME=1");

  network.HTTPProxyPort = 8888;
  const std::vector<std::string> outside = ApplySandboxNetworkEnvWithEnvironment(base, std::nullopt, nullptr, network);
  // The new row takes the first HTTP_PROXY's place and the second is dropped, so one value is left
  // for the name.
  EXPECT_EQ(outside[1], "HTTP_PROXY=http://localhost:8888");
  EXPECT_EQ(std::count(outside.begin(), outside.end(), "HTTP_PROXY=dup"), 0);

  // None of the added names is in base, so its three rows stay in front and the additions start at
  // index 3.
  const std::vector<std::string> tmp = WithSandboxTmpEnv(base, "/w/.quarn/sandbox-tmp");
  EXPECT_EQ(std::vector<std::string>(tmp.begin() + 3, tmp.end()),
            (std::vector<std::string>{"SANDBOX_RUNTIME=1", "TMPDIR=/w/.quarn/sandbox-tmp",
                                      "QUARN_TMPDIR=/w/.quarn/sandbox-tmp", "TMPPREFIX=/w/.quarn/sandbox-tmp/zsh"}));
}

TEST(SandboxSeccompCommandTest, FilterApplyPathAndHelper) {
  testing::TempDir dir;
  // The script is not run here; it only gives a path that exists, in contrast to /missing below,
  // where the helper executable steps in.
  const std::string apply = testing::WriteScript(dir, "apply", "exec \"$@\"\n");
  const std::vector<std::string> args = {"-c", "echo hi"};
  using V = std::vector<std::string>;
  EXPECT_EQ(LinuxSandboxSeccompCommandForExecutableWithEnvironment("/bin/bash", args, "", apply, "/qrn"),
            (V{"/bin/bash", "-c", "echo hi"}));
  EXPECT_EQ(LinuxSandboxSeccompCommandForExecutableWithEnvironment("/bin/bash", args, "/f.bpf", apply, "/qrn"),
            (V{apply, "/f.bpf", "/bin/bash", "-c", "echo hi"}));
  EXPECT_EQ(LinuxSandboxSeccompCommandForExecutableWithEnvironment("/bin/bash", args, "/f.bpf", "/missing", "/qrn"),
            (V{"/qrn", "--quarn-sandbox-apply-seccomp", "/f.bpf", "/bin/bash", "-c", "echo hi"}));
  EXPECT_EQ(LinuxSandboxSeccompCommandForExecutableWithEnvironment("/bin/bash", args, "/f.bpf", "", ""),
            (V{"/bin/bash", "-c", "echo hi"}));
}

TEST(SandboxLauncherShellTest, PowerShellGetsSh) {
  // The inputs vary in directory, letter case, .exe ending and surrounding blanks, none of which
  // may change the answer.
  for (std::string_view shell : {"/usr/bin/pwsh", " C:/x/PowerShell.EXE ", "pwsh.exe"}) {
    EXPECT_TRUE(IsPowerShellExecutable(shell)) << shell;
  }
  EXPECT_FALSE(IsPowerShellExecutable("/bin/bash"));
  EXPECT_EQ(SandboxLauncherShellWithEnvironment("/bin/zsh", std::nullopt), "/bin/zsh");
  // This PATH leads to no shell, so sh has to be found at a standard location; which of the two
  // depends on the system.
  const std::string shell =
      SandboxLauncherShellWithEnvironment("/usr/bin/pwsh", env::Map{{"PATH", "/nonexistent"}});
  EXPECT_TRUE(shell == "/bin/sh" || shell == "/usr/bin/sh") << shell;
}

}  // namespace
}  // namespace quarn::sandboxexec
