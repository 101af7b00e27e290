// The cost of a Bash call: `true` through the executor's whole tool-call
// road (an allow rule settles the permission; the shell snapshot is cached
// after the first call) against a bare `bash -c true`. Goal: the executor's
// call stays within 3 ms of wall time of the bare one. Two more cases split
// the difference: the tool's own shell script alone (snapshot sourced, the
// final-directory line) and the sandbox configuration each call loads, once
// and handed on from the permission step to the run.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "common/bare_bash.h"
#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/sandboxexec/load_config.h"
#include "tool/builtin/bash/shell_pipe.h"
#include "tool/builtin/bash/shell_snapshot.h"
#include "tool/executor/runtime.h"
#include "tool/executor/stream/streaming.h"

namespace {

using namespace quarn;

// The snapshots the cases made go when the benchmark ends.
platform::ScopeExit snapshotCleanup([] { bash::ShutdownShellSnapshots(); });

void BM_BareBashTrue(benchmark::State& state) { bench::BareBashTrue(state); }

void BM_BashTrueThroughExecutor(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "qrn-bash-bench";
  std::filesystem::create_directories(dir);
  executor::Config c;
  c.Permission.AllowedTools = {"Bash"};
  c.Workspace.WorkingDirectory = dir;
  auto rt = executor::NewRuntime(c);
  tool::Request request;
  request.Name = "Bash";
  request.Input = jsonvalue::Object{{"command", "true"}};
  int64_t n = 0;
  auto call = [&] {
    request.ToolUseID = "toolu_" + std::to_string(n++);
    auto s = rt->NewStreamingExecutor(platform::Context::Background(), executor::PermissionContext{});
    s->Add(request);
    auto rest = s->StreamRemainingUpdates(platform::Context::Background());
    benchmark::DoNotOptimize(rest);
  };
  call();  // the first call makes the snapshot
  for (auto _ : state) call();
  std::filesystem::remove_all(dir);
}

void BM_ToolShellScriptAlone(benchmark::State& state) {
  auto shell = bash::shellCommandWithEnvironment(bash::CommandWithFinalCWD("true"), nullptr);
  if (!shell) {
    state.SkipWithError("no shell");
    return;
  }
  for (auto _ : state) {
    platform::Command cmd;
    cmd.args = {shell->Shell};
    cmd.args.insert(cmd.args.end(), shell->Args.begin(), shell->Args.end());
    auto out = platform::Run(platform::Context::Background(), cmd);
    benchmark::DoNotOptimize(out);
  }
}

void BM_SandboxConfigurationOfOneCall(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "qrn-bash-bench-config";
  std::filesystem::create_directories(dir);
  for (auto _ : state) benchmark::DoNotOptimize(sandboxexec::LoadRuntimeConfig(dir, {}));
  std::filesystem::remove_all(dir);
}

// The permission step's load handed on and taken by the run's preparation,
// against the two loads a call made before.
void BM_SandboxConfigurationHandedOn(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "qrn-bash-bench-config";
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sandboxexec::LoadRuntimeConfigToHandOn(dir, {}));
    benchmark::DoNotOptimize(sandboxexec::TakeHandedOnRuntimeConfig(dir, {}));
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_BareBashTrue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BashTrueThroughExecutor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolShellScriptAlone)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SandboxConfigurationOfOneCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxConfigurationHandedOn)->Unit(benchmark::kMicrosecond);

}  // namespace
