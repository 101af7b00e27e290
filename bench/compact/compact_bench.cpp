// The compaction helpers run over the whole conversation before every model
// request: token estimates, the tool-result rule and cached micro-compaction.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/context/compact/state.h"
#include "agent/context/compact/token_estimate.h"

namespace {

using quarn::protocol::ReceivedMessage;

// Both decoded values are dereferenced unchecked, so json must be strictly valid and decode to a
// message.
ReceivedMessage decode(const std::string& json) {
  auto v = quarn::jsonvalue::DecodeStrict(json);
  auto m = quarn::protocol::DecodeMessage(*v);
  return *m;
}

// |turns| pairs of a Read tool use and its result of about 2 KB.
std::vector<ReceivedMessage> conversation(int turns) {
  const std::string body(2000, 'x');
  std::vector<ReceivedMessage> out;
  // Each turn adds two messages tied by the same id, so 100 turns give 200 messages, numbered
  // toolu_0 to toolu_99.
  for (int i = 0; i < turns; ++i) {
    std::string id = "toolu_" + std::to_string(i);
    out.push_back(decode(R"({"type":"assistant","message":{"role":"assistant","id":"msg_)" +
                         std::to_string(i) +
                         R"(","content":[{"type":"text","text":"reading"},{"type":"tool_use","id":")" +
                         id + R"(","name":"Read","input":{"file_path":"/src/a.cc"}}]}})"));
    out.push_back(decode(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
                         id + R"(","content":")" + body + R"("}]}})"));
  }
  return out;
}

void BM_RoughMessageTokens(benchmark::State& state) {
  std::vector<ReceivedMessage> m = conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quarn::compact::RoughMessageTokens(m));
  // Counts messages, not turns: with an argument of 1000, each iteration adds 2000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}
BENCHMARK(BM_RoughMessageTokens)->Arg(100)->Arg(1000);

void BM_PlanToolResultMicrocompact(benchmark::State& state) {
  std::vector<ReceivedMessage> m = conversation(static_cast<int>(state.range(0)));
  // One State serves the whole run, so anything a call keeps in it is there for the next
  // iteration.
  quarn::compact::State s;
  for (auto _ : state) benchmark::DoNotOptimize(s.PlanToolResultMicrocompact(m, 5, true));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}
BENCHMARK(BM_PlanToolResultMicrocompact)->Arg(100)->Arg(1000);

// Steady state: every result registered and deleted except the live ones.
void BM_PlanCachedMicrocompact(benchmark::State& state) {
  std::vector<ReceivedMessage> m = conversation(static_cast<int>(state.range(0)));
  quarn::compact::State s;
  // Has to come before the first plan, so that the untimed call and the timed ones all see the
  // tools as already sent.
  s.MarkCachedMicrocompactToolsSentToAPI();
  (void)s.PlanCachedMicrocompact(m, true, 20, 5);
  // Repeats the untimed call with the same messages and limits, so the work of the first pass over
  // the conversation stays out of the timing. With other arguments the loop's first iteration
  // could again differ from the later ones.
  for (auto _ : state) benchmark::DoNotOptimize(s.PlanCachedMicrocompact(m, true, 20, 5));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}
BENCHMARK(BM_PlanCachedMicrocompact)->Arg(100)->Arg(1000);

}  // namespace
