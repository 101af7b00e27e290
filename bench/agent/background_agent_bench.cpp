// Background subagents in the executor: an Agent call with
// "run_in_background" from the call to its "async_launched" answer (input
// check, task record, output-file header, the run's reservation and start;
// the runner answers at once), and the copy of an agent record holding 2000
// messages that every reader of the task store gets.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "protocol/jsonvalue/value.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {
namespace {

// Returns the path of a new directory. mkdtemp overwrites the six X's inside dir's own buffer, so
// dir holds the real name once the call succeeds. An empty string means failure, and the caller
// has to test for it before using the path.
std::string tempDir(const char* name) {
  std::string dir = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  return mkdtemp(dir.data()) == nullptr ? std::string() : dir;
}

void BM_BackgroundAgentStart(benchmark::State& state) {
  const std::string dir = tempDir("qrn-bench-bg-agent");
  if (dir.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  Config config;
  config.Workspace.WorkingDirectory = dir;
  config.Agent.Runner = [](const platform::Context&,
                           const protocol::AgentRunRequest&) -> platform::Result<protocol::AgentRunResult> {
    protocol::AgentRunResult out;
    out.Result = "done";
    return out;
  };
  auto rt = NewRuntime(config);
  rt->permissions().SetPermissionMode("bypassPermissions");
  const jsonvalue::Object input{
      {"description", "d"}, {"prompt", "count"}, {"subagent_type", "helper"}, {"run_in_background", true}};
  int64_t n = 0;
  for (auto _ : state) {
    // Building the request and cloning its input fall inside the timed loop, so they count towards
    // each launch.
    tool::Request request;
    request.Name = "Agent";
    // The counter rises before use, giving toolu_1, toolu_2 and so on, so no two launches on this
    // shared runtime carry the same ID.
    request.ToolUseID = "toolu_" + std::to_string(++n);
    request.Input = jsonvalue::CloneMap(input);
    auto result = rt->Run(platform::Context::Background(), request, PermissionContext{});
    // Any other status means the call did not take the background path, and its time would say
    // nothing about a launch.
    if (jsonvalue::StringValue(result.Result.StructuredOutput.Get("status")) != "async_launched") {
      state.SkipWithError("the launch failed");
      break;
    }
  }
  // Teardown runs in order: background tasks, runtime, then the working directory they were given.
  // A failed launch leaves the loop by break, so it passes through here too.
  rt->CloseBackgroundTasks();
  rt.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_BackgroundAgentStart)->Unit(benchmark::kMillisecond);

void BM_AgentTaskSnapshot(benchmark::State& state) {
  auto rt = NewRuntime(Config{});
  jsonvalue::List messages = jsonvalue::List::New(2000);
  // Even indexes are user messages and odd ones assistant, 1000 of each; i = 3 gives an assistant
  // message with uuid u-3.
  for (int i = 0; i < 2000; ++i) {
    messages.Append(jsonvalue::Object{
        {"type", i % 2 == 0 ? "user" : "assistant"},
        {"uuid", "u-" + std::to_string(i)},
        {"message", jsonvalue::Object{{"role", i % 2 == 0 ? "user" : "assistant"},
                                      {"content", jsonvalue::List{jsonvalue::Object{
                                                      {"type", "text"}, {"text", "message number " + std::to_string(i)}}}}}}});
  }
  rt->tasks().put("agent-1", jsonvalue::Object{{"id", "agent-1"}, {"type", "local_agent"}, {"status", "running"},
                                           {"messages", std::move(messages)}});
  for (auto _ : state) {
    // The snapshot is destroyed at the end of each pass, so the time covers releasing it as well
    // as taking it.
    auto snapshot = rt->tasks().snapshot("agent-1");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_AgentTaskSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn::executor
