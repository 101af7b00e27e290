// The TaskList tool over a task list of 200 items, each blocked by the one
// before it and every other one completed, through the executor's handler
// and store as the model's call reaches them. Goal: under 2 ms a call.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tool/executor/runtime.h"
#include "tool/executor/tasks/task_output_store.h"

namespace {

using namespace quarn;

void BM_TaskListOf200(benchmark::State& state) {
  auto rt = executor::NewRuntime(executor::Config{});
  for (int i = 1; i <= 200; ++i) {
    const std::string id = std::to_string(i);
    jsonvalue::List blockedBy = jsonvalue::List::New();
    if (i > 1) blockedBy.Append(jsonvalue::Value(std::to_string(i - 1)));
    rt->tasks().put(id, jsonvalue::Object{{"id", id},
                                      {"subject", "Step " + id + " of the migration"},
                                      {"description", "Move module " + id + " to the new store and test it"},
                                      {"status", i % 2 == 0 ? "completed" : "pending"},
                                      {"owner", "worker-" + std::to_string(i % 4)},
                                      {"blocks", jsonvalue::List::New()},
                                      {"blockedBy", std::move(blockedBy)}});
  }
  tool::Handler list;
  for (const tool::Definition& d : rt->catalog().Builtins()) {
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

// The bounded reader of task output files on a 100 MB file: two positional
// reads of its head and tail, never the whole file. Goal: under 0.2 ms.
namespace {

void BM_TaskOutputRead(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qrn-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  const std::string path = dir + "/.quarn/tasks/bash-bench.output";
  std::filesystem::create_directories(dir + "/.quarn/tasks");
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  for (auto _ : state) {
    auto text = executor::readTaskOutputArtifact(dir, path);
    benchmark::DoNotOptimize(text);
    if (!text || text->size() > 33000) {
      state.SkipWithError("the reader did not bound the output");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TaskOutputRead)->Unit(benchmark::kMicrosecond);

}  // namespace
