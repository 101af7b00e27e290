// The scheduler's cost per tool call: batches of ten concurrency-safe no-op
// tools, each batch through its own scheduler as the query loop uses one per
// model request. The "rss_growth_kb" counter is the resident-set growth over
// the whole run, which stays flat when nothing is kept between batches.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/resident_memory.h"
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

void BM_BatchOfTen(benchmark::State& state) {
  const tool::Definition def = noop();
  const stream::Config cfg = config(def);
  std::vector<tool::Request> requests(10);
  for (size_t i = 0; i < requests.size(); ++i) {
    requests[i].Name = "Noop";
    requests[i].ToolUseID = "toolu_" + std::to_string(i);
    requests[i].Input = jsonvalue::Object{{"i", static_cast<long long>(i)}};
  }
  const long before = bench::ResidentKb();
  size_t delivered = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto s = stream::NewStreaming(platform::Context::Background(), cfg);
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
// 10,000 batches: 100,000 calls.
BENCHMARK(BM_BatchOfTen)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_BatchOfTen)->UseRealTime();

}  // namespace
