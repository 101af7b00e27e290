// The cost of a sandboxed Bash `true`: PrepareShellExecution (configuration
// loaded afresh, network runtime, seccomp filter file and helper, bubblewrap
// arguments), start, wait and Close, against a bare `bash -c true`. Goal:
// the sandboxed command stays within 15 ms of wall time of the bare one.
// The project does not change between iterations, so after the first one
// the discovery of dangerous files is reused, as between a session's calls.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/bare_bash.h"
#include "platform/env/env.h"
#include "platform/process/process.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/prepare.h"
#include "tool/builtin/bash/sandboxexec/load_config.h"
#include "tool/builtin/bash/sandboxexec/network_runtime.h"

namespace {

using namespace quarn;

void BM_BareBashTrue(benchmark::State& state) { bench::BareBashTrue(state); }

// A project with sandbox settings in a fresh temporary directory and the
// options a session hands every call.
struct SandboxBenchProject {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "qrn-sandbox-bench";
  sandboxexec::Options options;
  std::string proj;

  SandboxBenchProject() {
    std::filesystem::create_directories(dir / "home" / ".quarn");
    std::filesystem::create_directories(dir / "proj" / ".quarn");
    std::ofstream(dir / "proj" / ".quarn" / "settings.json") << R"({"sandbox":{"enabled":true}})";
    options.Environment = env::Map{{"HOME", (dir / "home").string()},
                                   {"SHELL", "/bin/bash"},
                                   {"QUARN_MANAGED_SETTINGS_PATH", (dir / "managed.json").string()},
                                   {"QUARN_SANDBOX_SECCOMP_HELPER", QRN_BINARY},
                                   {"PATH", platform::GetenvOr("PATH", "/usr/bin:/bin")}};
    options.ConfigDir = (dir / "home" / ".quarn").string();
    proj = (dir / "proj").string();
  }
  ~SandboxBenchProject() { std::filesystem::remove_all(dir); }
};

// |run| false: only the plan is prepared and closed.
void sandboxedBashTrue(benchmark::State& state, bool run) {
  const SandboxBenchProject project;
  const auto& options = project.options;
  const std::string& proj = project.proj;
  auto input = jsonvalue::Object::New();
  input.Set("command", "true");
  for (auto _ : state) {
    auto plan = bash::PrepareShellExecution("true", proj, input, options);
    if (!plan || !plan->Sandboxed) {
      state.SkipWithError(plan ? "not sandboxed" : plan.error().message().c_str());
      break;
    }
    if (run) {
      // Started as a Bash call starts it: with the plan's descriptors, which
      // bubblewrap reports on and waits for; settled once it has ended.
      auto out = platform::Run(platform::Context::Background(), bash::ShellExecutionCommand(*plan, proj));
      benchmark::DoNotOptimize(out);
      benchmark::DoNotOptimize(plan->SettleAfterExit());
    }
    plan->Close();
  }
}

// What bubblewrap costs with the rows every sandboxed plan has and no
// mounts of its own, around `true`: the part of the sandboxed figure no
// preparation can save.
void BM_BwrapFloor(benchmark::State& state) {
  for (auto _ : state) {
    platform::Command cmd;
    cmd.args = {"bwrap", "--new-session", "--die-with-parent", "--unshare-net", "--ro-bind", "/", "/", "--dev", "/dev",
                "--unshare-pid", "--proc", "/proc", "--", "/bin/true"};
    auto out = platform::Run(platform::Context::Background(), cmd);
    if (!out || !out->status.Exited() || out->status.code != 0) {
      state.SkipWithError("bwrap cannot run here");
      break;
    }
  }
}

// The configuration as every call loads it.
void BM_LoadRuntimeConfig(benchmark::State& state) {
  const SandboxBenchProject project;
  for (auto _ : state) benchmark::DoNotOptimize(sandboxexec::LoadRuntimeConfig(project.proj, project.options));
}

// A command's network runtime started and closed.
void BM_NetworkRuntime(benchmark::State& state) {
  const SandboxBenchProject project;
  sandboxexec::NetworkConfig network;
  network.AllowedDomainsConfigured = true;
  for (auto _ : state) {
    auto runtime = sandboxexec::PrepareSandboxNetwork(project.options, project.options.Environment, network);
    if (!runtime) {
      state.SkipWithError(runtime.error().message().c_str());
      break;
    }
    (*runtime)->Close();
  }
}

void BM_SandboxedBashTrue(benchmark::State& state) { sandboxedBashTrue(state, true); }
void BM_SandboxedPlanOnly(benchmark::State& state) { sandboxedBashTrue(state, false); }

BENCHMARK(BM_BareBashTrue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BwrapFloor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRuntimeConfig)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkRuntime)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SandboxedPlanOnly)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SandboxedBashTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
