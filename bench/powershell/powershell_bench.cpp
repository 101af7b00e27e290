// The cost of deciding one PowerShell call before it runs: deny rules (every
// form of every segment), allow rules, the safety preflight and the
// workspace path checks, for a pipeline of 4 KiB that passes them all.
// Goal: under 50 us.
//
// BM_PowerShellStart: one foreground start through the tool's own steps
// (status file, wrapper, sandbox decision, environment, spawn, wait, status
// read, close) on the tests' fake pwsh; BM_FakePwshAlone starts the same
// fake with the same arguments directly, so the difference is the tool's
// share. Goal: under 3 ms above the fake's own time.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "support/fake_pwsh.h"
#include "tool/builtin/powershell/execution.h"
#include "tool/builtin/powershell/judgement.h"

namespace {

using namespace quarn;

const std::vector<std::string> kDeny = {"Remove-Item:*", "Stop-Process:*", "Invoke-WebRequest:*"};
const std::vector<std::string> kAllow = {"git:*", "Get-ChildItem:*", "*"};

std::string pipelineOf(size_t bytes) {
  std::string out = "Get-ChildItem -Path src -Filter *.cpp -Recurse";
  for (int i = 0; out.size() < bytes; ++i) {
    out += " | Where-Object { $_.Length -gt " + std::to_string(1000 + i) + " } | Sort-Object Length -Descending";
    out += " | Select-Object -First 20 | Get-Content -Path docs/notes" + std::to_string(i) + ".txt -TotalCount 5";
  }
  return out;
}

bool decide(const std::string& command, const std::string& dir) {
  for (const auto& rule : kDeny) {
    if (powershell::PowerShellRuleMatchesCommand(command, rule, true)) return false;
  }
  bool allowed = false;
  for (const auto& rule : kAllow) allowed = allowed || powershell::PowerShellRuleMatchesCommand(command, rule, false);
  return allowed && powershell::ValidatePowerShell(command) &&
         powershell::ValidatePowerShellLocalAutoAllowCommand(command, dir);
}

void BM_PowerShellDecision(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "qrn-powershell-bench";
  std::filesystem::create_directories(dir + "/src");
  std::filesystem::create_directories(dir + "/docs");
  // Two commands in turn: each decision reads its command afresh, as a
  // session's next call does.
  const std::string commands[2] = {pipelineOf(static_cast<size_t>(state.range(0))),
                                   pipelineOf(static_cast<size_t>(state.range(0))) + " -Raw"};
  if (!decide(commands[0], dir) || !decide(commands[1], dir)) state.SkipWithError("the pipeline is not allowed");
  size_t turn = 0;
  for (auto _ : state) benchmark::DoNotOptimize(decide(commands[turn++ % 2], dir));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(commands[0].size()));
  std::filesystem::remove_all(dir);
}

// Its parts for one command read once: 0 the rules, 1 the preflight, 2 the
// workspace paths.
void BM_PowerShellDecisionPart(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "qrn-powershell-bench";
  std::filesystem::create_directories(dir + "/src");
  std::filesystem::create_directories(dir + "/docs");
  const std::string command = pipelineOf(4096);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        for (const auto& rule : kDeny) benchmark::DoNotOptimize(powershell::PowerShellRuleMatchesCommand(command, rule, true));
        for (const auto& rule : kAllow) benchmark::DoNotOptimize(powershell::PowerShellRuleMatchesCommand(command, rule, false));
        break;
      case 1:
        benchmark::DoNotOptimize(powershell::ValidatePowerShell(command));
        break;
      default:
        benchmark::DoNotOptimize(powershell::ValidatePowerShellLocalAutoAllowCommand(command, dir));
    }
  }
  std::filesystem::remove_all(dir);
}

// A fake pwsh in a directory of its own, found through the session's PATH.
struct FakePwsh {
  std::string dir = std::filesystem::temp_directory_path() / "qrn-powershell-bench-bin";
  std::string path;
  env::Map environment;
  FakePwsh() {
    std::filesystem::create_directories(dir);
    path = testing::WriteFakePwsh(dir);
    environment = {{"PATH", dir + ":/usr/bin:/bin"}};
  }
  ~FakePwsh() { std::filesystem::remove_all(dir); }
};

void BM_PowerShellStart(benchmark::State& state) {
  FakePwsh fake;
  const std::string cwd = std::filesystem::temp_directory_path();
  const auto input = jsonvalue::Object::New();
  for (auto _ : state) {
    auto resolved = powershell::ResolvePowerShellWithEnvironment(fake.environment);
    auto prepared = powershell::PrepareExecution(resolved->ExecutablePath, "status 0", "status 0", cwd, input,
                                                 fake.environment, {});
    if (!prepared) {
      state.SkipWithError(prepared.error().message().c_str());
      break;
    }
    platform::Command cmd = (*prepared)->NewCommand();
    auto process = platform::Spawn(cmd);
    if (!process) {
      state.SkipWithError(process.error().message().c_str());
      break;
    }
    process->Wait();
    benchmark::DoNotOptimize((*prepared)->Status());
    (*prepared)->Close();
  }
}

void BM_FakePwshAlone(benchmark::State& state) {
  FakePwsh fake;
  const std::string status = std::filesystem::temp_directory_path() / "qrn-powershell-bench-status.json";
  platform::Command cmd;
  cmd.args = {fake.path, "-NoProfile", "-NonInteractive", "-Command",
              powershell::CommandWithUTF8Output(powershell::WrapWithStatusFile("status 0", status))};
  cmd.env = std::vector<std::string>{"PATH=" + fake.dir + ":/usr/bin:/bin"};
  for (auto _ : state) {
    auto process = platform::Spawn(cmd);
    if (!process) {
      state.SkipWithError(process.error().message().c_str());
      break;
    }
    process->Wait();
  }
  std::filesystem::remove(status);
}

}  // namespace

BENCHMARK(BM_PowerShellStart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FakePwshAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PowerShellDecision)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowerShellDecisionPart)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
