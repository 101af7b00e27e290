// The cost of deciding one PowerShell call before it runs: deny rules (every
// form of every segment), allow rules, the safety preflight and the
// workspace path checks, for a pipeline of 4 KiB that passes them all.
// Goal: under 50 us.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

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
  const std::string command = pipelineOf(static_cast<size_t>(state.range(0)));
  if (!decide(command, dir)) state.SkipWithError("the pipeline is not allowed");
  for (auto _ : state) benchmark::DoNotOptimize(decide(command, dir));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(command.size()));
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_PowerShellDecision)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);
