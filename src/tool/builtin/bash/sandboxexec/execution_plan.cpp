/*
 * Turns a shell command and its request into a ShellExecution for the Linux sandbox. The run
 * directories are settled first, then a private copy of the configuration is widened with them,
 * the network runtime is prepared, and its ports flow into both the configuration and the child's
 * environment. All of this is handed to prepareLinuxSandboxExecution, and the resulting plan takes
 * over closing the network runtime.
 */
#include "tool/builtin/bash/sandboxexec/execution_plan.h"

#include "config/settings/settings_file.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "tool/builtin/bash/sandboxexec/environment.h"
#include "tool/builtin/bash/sandboxexec/internal.h"
#include "tool/builtin/bash/sandboxexec/leftovers.h"
#include "tool/builtin/bash/sandboxexec/load_config.h"
#include "tool/builtin/bash/sandboxexec/linux_sandbox.h"
#include "tool/builtin/bash/sandboxexec/network_runtime.h"
#include "tool/builtin/bash/sandboxexec/sandbox_paths.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

platform::Result<SandboxRunDirectories> makeSandboxRunDirectories(std::string_view workingDirectory) {
  auto abs = platform::Abs(workingDirectory);
  if (!abs) return std::unexpected(abs.error());
  SandboxRunDirectories out;
  out.Root = shellenv::RealPathOrClean(*abs);
  std::string tmp = platform::Join(out.Root, kSandboxTmpDirectory);
  // Checked before MkdirAll, so a refused path creates no directory.
  if (auto inside = settings::RefuseProjectPathOutside(out.Root, tmp); !inside) return std::unexpected(inside.error());
  if (auto made = platform::MkdirAll(tmp, 0700); !made) return std::unexpected(made.error());
  out.Tmp = shellenv::RealPathOrClean(tmp);
  return out;
}

platform::Result<ShellExecution> PrepareExecution(const std::string& executable, std::span<const std::string> args,
                                                  std::span<const std::string> environment,
                                                  const ExecutionRequest& request) {
  auto directories = makeSandboxRunDirectories(request.WorkingDirectory);
  if (!directories) return std::unexpected(directories.error());
  const std::string& root = directories->Root;
  const std::string& tmp = directories->Tmp;

  RuntimeConfig config = request.Config;
  AddDiscoveredDenyWritePaths(config);
  config.AllowWrite.push_back(root);
  config.AllowWrite.push_back(tmp);
  // The request may already list the root or the temporary directory, so duplicates are dropped
  // after both are added.
  config.AllowWrite = dedupePaths(config.AllowWrite);
  const std::vector<std::string> cmdArgs = sandboxPowerShellArgs(executable, args);

  const std::optional<env::Map> map = EnvironmentMapFromList(environment);
  auto network = PrepareSandboxNetwork(request.CallOptions, map, config.Network);
  if (!network) return std::unexpected(network.error());
  std::shared_ptr<NetworkRuntime> runtime = *network;
  // Success can still carry a null runtime; the ports then stay as the request configured them.
  // They must be set before the environment is built from config.Network and before config is
  // moved into the request below.
  if (runtime) {
    config.Network.HTTPProxyPort = runtime->HTTPProxyPort();
    config.Network.SocksProxyPort = runtime->SocksProxyPort();
  }
  std::vector<std::string> env = ApplySandboxNetworkEnvWithEnvironment(environment, map, runtime.get(), config.Network);

  LinuxSandboxRequest linuxRequest;
  linuxRequest.Executable = executable;
  linuxRequest.Args = cmdArgs;
  linuxRequest.Env = std::move(env);
  linuxRequest.Network = runtime;
  linuxRequest.WorkingDirectory = root;
  linuxRequest.TempDirectory = tmp;
  linuxRequest.Config = std::move(config);
  linuxRequest.Required = request.Required;
  linuxRequest.RecordDirectory = protectedPathRecordDirectory(SandboxConfigDirectory(request.CallOptions));
  auto plan = prepareLinuxSandboxExecution(linuxRequest);
  // Without a plan there is no Cleanup to close the runtime, so it is closed here.
  if (!plan) {
    if (runtime) runtime->Close();
    return std::unexpected(plan.error());
  }
  if (runtime) plan->SandboxConfig.NetworkRefusals = runtime->RefusalsReader();
  // The plan's own cleanup is moved out first, because the wrapper replaces it; it runs before the
  // network closes. The wrapper holds the shared runtime, keeping it alive as long as a copy of
  // the plan exists.
  std::function<void()> own = std::move(plan->Cleanup);
  plan->Cleanup = [own, runtime] {
    if (own) own();
    if (runtime) runtime->Close();
  };
  return plan;
}

}  // namespace quarn::sandboxexec
