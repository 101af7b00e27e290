// The TaskList tool over a task list of 200 items, each blocked by the one
// before it and every other one completed, through the executor's handler
// and store as the model's call reaches them. Goal: under 2 ms a call.

#include <benchmark/benchmark.h>

#include <string>

#include "tool/executor/runtime.h"

namespace {

using namespace quarn;

void BM_TaskListOf200(benchmark::State& state) {
  auto rt = executor::NewRuntime(executor::Config{});
  for (int i = 1; i <= 200; ++i) {
    const std::string id = std::to_string(i);
    jsonvalue::List blockedBy = jsonvalue::List::New();
    if (i > 1) blockedBy.Append(jsonvalue::Value(std::to_string(i - 1)));
    rt->putTask(id, jsonvalue::Object{{"id", id},
                                      {"subject", "Step " + id + " of the migration"},
                                      {"description", "Move module " + id + " to the new store and test it"},
                                      {"status", i % 2 == 0 ? "completed" : "pending"},
                                      {"owner", "worker-" + std::to_string(i % 4)},
                                      {"blocks", jsonvalue::List::New()},
                                      {"blockedBy", std::move(blockedBy)}});
  }
  tool::Handler list;
  for (const tool::Definition& d : rt->Builtins()) {
    if (d.Name == "TaskList") list = d.Handler;
  }
  tool::Request request;
  request.Name = "TaskList";
  request.ToolUseID = "toolu_list";
  request.Input = jsonvalue::Object::New();
  for (auto _ : state) {
    auto result = list(platform::Context::Background(), request);
    benchmark::DoNotOptimize(result);
    if (!result || result->Content.empty() || result->Content[0].Text.size() < 200 * 20) {
      state.SkipWithError("TaskList did not list the items");
      break;
    }
  }
}
BENCHMARK(BM_TaskListOf200)->Unit(benchmark::kMicrosecond);

}  // namespace
