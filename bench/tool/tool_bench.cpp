// The cost per tool call: batches of ten concurrency-safe no-op tools, each
// batch through its own scheduler as the query loop uses one per model
// request; once with a bare run operation, once through the executor's
// scheduler and the whole tool-call road (an allow rule settles the
// permission, no hooks). The "rss_growth_kb" counter is the resident-set
// growth over the whole run, which stays flat when nothing is kept between
// batches.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/resident_memory.h"
#include "tool/executor/runtime.h"
#include "tool/executor/stream/streaming.h"
#include "tool/result_message.h"

namespace {

using namespace quarn;

tool::Definition noop() {
  tool::Definition d;
  d.Name = "Noop";
  d.ConcurrencySafe = true;
  return d;
}

stream::Config config(const tool::Definition& def) {
  stream::Config c;
  c.FindTool = [def](std::string_view) { return std::optional<tool::Definition>(def); };
  c.RunTool = [](const platform::Context&, const tool::Request& req,
                 const tool::ProgressCallback&) -> platform::Result<tool::ExecutionResult> {
    tool::Result r;
    r.Content.push_back(protocol::ResultContentBlock{.Text = "ok", .Type = "text"});
    return tool::NewExecution(tool::Definition{.Name = req.Name}, req, r);
  };
  return c;
}

std::vector<tool::Request> batch(std::string_view name) {
  std::vector<tool::Request> requests(10);
  for (size_t i = 0; i < requests.size(); ++i) {
    requests[i].Name = std::string(name);
    requests[i].ToolUseID = "toolu_" + std::to_string(i);
    requests[i].Input = jsonvalue::Object{{"i", static_cast<long long>(i)}};
  }
  return requests;
}

template <class MakeScheduler>
void runBatches(benchmark::State& state, const std::vector<tool::Request>& requests,
                const MakeScheduler& makeScheduler) {
  const long before = bench::ResidentKb();
  size_t delivered = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto s = makeScheduler();
    for (const auto& r : requests) s->Add(r);
    auto rest = s->StreamRemainingUpdates(platform::Context::Background());
    delivered += rest.Updates.size();
    benchmark::DoNotOptimize(rest);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests.size()));
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["per_call_us"] =
      us / static_cast<double>(state.iterations() * static_cast<int64_t>(requests.size()));
  state.counters["rss_growth_kb"] = static_cast<double>(bench::ResidentKb() - before);
  benchmark::DoNotOptimize(delivered);
}

void BM_BatchOfTen(benchmark::State& state) {
  const stream::Config cfg = config(noop());
  runBatches(state, batch("Noop"),
             [&] { return stream::NewStreaming(platform::Context::Background(), cfg); });
}

void BM_RoadBatchOfTen(benchmark::State& state) {
  tool::Definition def = noop();
  def.Name = "mcp__bench__noop";
  def.RequiresPermission = true;
  def.Handler = [](const platform::Context&, const tool::Request&) -> platform::Result<tool::Result> {
    tool::Result r;
    r.Content.push_back(protocol::ResultContentBlock{.Text = "ok", .Type = "text"});
    return r;
  };
  executor::Config c;
  c.Permission.AllowedTools = {def.Name};
  auto rt = executor::NewRuntime(c);
  rt->catalog().ReplaceAllMCPTools({{"bench", {def}}});
  runBatches(state, batch(def.Name), [&] {
    return rt->NewStreamingExecutor(platform::Context::Background(), executor::PermissionContext{});
  });
}

// One TodoWrite call of the model along the whole road on the calling
// thread: lookup, visibility, the (empty) hooks, the tool, result shaping and
// the tool-result message. CPU time is the road's own cost per call (goal:
// under 0.3 ms).
void BM_RoadTodoWrite(benchmark::State& state) {
  auto rt = executor::NewRuntime(executor::Config{});
  tool::Request request;
  request.Name = "TodoWrite";
  request.ToolUseID = "toolu_bench";
  request.Input = jsonvalue::Object{
      {"todos", jsonvalue::List{jsonvalue::Value(jsonvalue::Object{
                    {"content", "Bench"}, {"status", "in_progress"}, {"activeForm", "Benching"}})}}};
  for (auto _ : state) {
    tool::ExecutionResult result =
        rt->RunModelToolUse(platform::Context::Background(), request, executor::PermissionContext{}, {});
    if (result.Result.IsError) {
      state.SkipWithError("TodoWrite failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}

// 10,000 batches: 100,000 calls.
BENCHMARK(BM_BatchOfTen)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_BatchOfTen)->UseRealTime();
BENCHMARK(BM_RoadBatchOfTen)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_RoadBatchOfTen)->UseRealTime();
BENCHMARK(BM_RoadTodoWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
