// The cost of judging one shell command before it runs: deny and allow rule
// matching against a few rules, the read-only classification with its
// working-directory guard, and the local checks, all through the
// executor's shell-safety judgement; and the whole permission check of one
// call. Goals: under 20 us for a typical command; under 0.2 s for a corpus
// of 10,000 commands.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/executor/runtime.h"
#include "tool/executor/session_services.h"
#include "tool/executor/shell/shell_safety.h"

namespace {

using namespace quarn;

const std::vector<std::string> kDeny = {"rm:*", "curl:*", "git push:*"};
const std::vector<std::string> kAllow = {"npm test:*", "make:*", "git commit:*"};

// The command is parsed once, as a call's judges share its parse.
bool judge(executor::ShellSafety& safety, const std::string& text, const std::string& dir) {
  const bash::ParsedCommand command(text);
  bool verdict = false;
  for (const auto& rule : kDeny) verdict |= safety.RuleMatchesCommand(command, rule, true);
  for (const auto& rule : kAllow) verdict |= safety.RuleMatchesCommand(command, rule, false);
  verdict |= safety.IsReadOnlyCommandSafeForAutoAllow(command, dir);
  verdict |= safety.ValidateLocalAutoAllowCommand(command, dir, false).has_value();
  verdict |= safety.ValidatePathConstraints(command, dir, false).has_value();
  verdict |= safety.ValidateSedConstraints(command, false).has_value();
  return verdict;
}

std::vector<std::string> corpus(size_t n) {
  static const char* kShapes[] = {
      "ls -la src/%d",
      "git log --oneline -n %d",
      "git status --short",
      "grep -rn 'needle%d' src | head -n 20",
      "cat README.md | wc -l",
      "rg -i -n foo%d --glob '*.cpp'",
      "find . -name 'x%d' -type f",
      "sed -n '1,%dp' notes.txt",
      "npm test -- --grep case%d",
      "make -j%d all 2>&1 | tail -n 50",
      "rm -rf build/%d",
      "curl -s https://example.test/%d > out.json",
      "echo step %d && git diff --stat HEAD~1",
      "cd sub%d && git log -3",
      "python3 -c 'print(%d)'",
      "docker ps -a --format '{{.Names}}' | sort | uniq -c",
      "xargs -0 wc -l < files%d.txt",
      "jq '.items[%d].name' data.json",
      "for f in *.txt; do echo $f%d; done",
      "sleep %d & wait",
  };
  std::vector<std::string> out;
  out.reserve(n);
  char buf[256];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, kShapes[i % std::size(kShapes)], static_cast<int>(i));
    out.emplace_back(buf);
  }
  return out;
}

std::string benchDirectory() {
  const std::string dir = std::filesystem::temp_directory_path() / "qrn-classify-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_ClassifyTypicalCommand(benchmark::State& state) {
  auto safety = executor::DefaultShellSafety();
  const std::string dir = benchDirectory();
  const std::string command = "git log --oneline -n 5 | head -n 20";
  for (auto _ : state) benchmark::DoNotOptimize(judge(*safety, command, dir));
  std::filesystem::remove_all(dir);
}

// The read-only classification alone, for a command without and with git.
void BM_ReadOnlyClassificationAlone(benchmark::State& state) {
  auto safety = executor::DefaultShellSafety();
  const std::string dir = benchDirectory();
  const std::string command = state.range(0) ? "git log --oneline -n 5 | head -n 20" : "ls -la src | head -n 20";
  for (auto _ : state) benchmark::DoNotOptimize(safety->IsReadOnlyCommandSafeForAutoAllow(bash::ParsedCommand(command), dir));
  std::filesystem::remove_all(dir);
}

void BM_ClassifyCorpusOf10000(benchmark::State& state) {
  auto safety = executor::DefaultShellSafety();
  const std::string dir = benchDirectory();
  const auto commands = corpus(10000);
  for (auto _ : state) {
    size_t yes = 0;
    for (const auto& c : commands) yes += judge(*safety, c, dir) ? 1 : 0;
    benchmark::DoNotOptimize(yes);
  }
  std::filesystem::remove_all(dir);
}

// The read-only judgement of 1,000 typical commands in a repository's
// working tree, where every git command also looks at the repository's
// configuration. Goal: no slower than the judgement without that look by
// more than a fifth.
void BM_ReadOnlyJudgementOf1000(benchmark::State& state) {
  auto safety = executor::DefaultShellSafety();
  const std::string dir = benchDirectory();
  std::filesystem::create_directories(dir + "/.git");
  std::ofstream(dir + "/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(dir + "/.git/config") << "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n"
                                         "\tbare = false\n[remote \"origin\"]\n\turl = https://example.test/x\n";
  const auto commands = corpus(1000);
  for (auto _ : state) {
    size_t yes = 0;
    for (const auto& c : commands) yes += safety->IsReadOnlyCommandSafeForAutoAllow(bash::ParsedCommand(c), dir) ? 1 : 0;
    benchmark::DoNotOptimize(yes);
  }
  std::filesystem::remove_all(dir);
}

// The permission check of one Bash call as the executor makes it, with a few
// deny and allow rules, for a few representative commands: a read-only
// pipeline, a compound allowed command, a git command, one with a
// redirection, and one that no rule allows and that fails the local checks.
const char* const kPermissionCommands[] = {
    "git log --oneline -n 5 | head -n 20",
    "make -j8 all 2>&1 | tail -n 50 && git commit -m 'x'",
    "git status --short",
    "rg -i -n needle src > out.txt",
    "for f in *.txt; do sed -i 's/a/b/' \"$f\"; done",
};

void BM_PermissionCheckOfOneCall(benchmark::State& state) {
  const std::string dir = benchDirectory();
  executor::Config config;
  config.Workspace.WorkingDirectory = dir;
  executor::Services services;
  services.ShellSafety = executor::DefaultShellSafety();
  auto runtime = executor::NewRuntime(config, services);
  std::vector<std::string> allow, deny;
  for (const auto& r : kAllow) allow.push_back("Bash(" + r + ")");
  for (const auto& r : kDeny) deny.push_back("Bash(" + r + ")");
  runtime->permissions().SetPermissionRules(allow, deny, {}, {});
  tool::Request request;
  request.Name = "Bash";
  request.Input = jsonvalue::Object::New();
  request.Input.Set("command", std::string(kPermissionCommands[state.range(0)]));
  executor::PermissionContext context;
  context.Mode = "default";
  for (auto _ : state) benchmark::DoNotOptimize(runtime->permissions().localBashPermissionDecision(request, context));
  state.SetLabel(kPermissionCommands[state.range(0)]);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ClassifyTypicalCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PermissionCheckOfOneCall)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOnlyJudgementOf1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOnlyClassificationAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyCorpusOf10000)->Unit(benchmark::kMillisecond);

}  // namespace
