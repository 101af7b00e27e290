// One command hook `true` through the hook executor: preparing the process
// (environment, payload), starting `sh -c true`, waiting for it and reading
// its answer.

#include <benchmark/benchmark.h>

#include "tool/executor/hooks/executor.h"

namespace {

using namespace quarn;

void BM_CommandHookTrue(benchmark::State& state) {
  hooks::ExecutorConfig config;
  config.WorkingDirectory = ".";
  hooks::CommandRun run;
  run.Event = "PreToolUse";
  run.Match = "Bash";
  run.Command.Command = jsonvalue::Object{{"type", "command"}, {"command", "true"}};
  run.Payload = jsonvalue::Object{{"hook_event_name", "PreToolUse"},
                                  {"tool_name", "Bash"},
                                  {"tool_input", jsonvalue::Object{{"command", "ls"}}}};
  run.Request.ToolUseID = "toolu_1";
  const hooks::Executor executor = hooks::NewExecutor(config);
  for (auto _ : state) {
    hooks::CommandResult r = executor.Execute(platform::Context::Background(), run);
    if (!r.Succeeded) state.SkipWithError("the hook failed");
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_CommandHookTrue)->Unit(benchmark::kMillisecond)->UseRealTime();
