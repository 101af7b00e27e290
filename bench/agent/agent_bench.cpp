#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/query/loop/loop.h"
#include "provider/diredizar/client.h"
#include "support/fake_diredizar.h"
#include "support/query/fake_conversation.h"

namespace quarn::loop {
namespace {

// CPU time of the calling thread. On this path the runtime works on the
// query's thread alone: the HTTP transport reads on it, no tool runs and the
// stream watchdog is off, so the fake server's own threads stay out.
double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

testing::SseTurn fiftyDeltaTurn() {
  std::vector<std::string> deltas;
  for (int i = 0; i < 50; ++i) deltas.push_back("word" + std::to_string(i) + " ");
  testing::SseTurn turn;
  turn.Start("msg_bench", "zadivo-mezzo-4-5").Text(deltas).Stop();
  return turn;
}

// One user turn through Run: the prompt is prepared, the request built and
// sent, 50 text deltas streamed, mirrored, accumulated and recorded, and the
// result folded with usage and cost.
void BM_StreamedTextTurn(benchmark::State& state) {
  testing::FakeDiredizar fake;
  const testing::SseTurn turn = fiftyDeltaTurn();
  fake.SetHandler([&turn](const testing::DiredizarRequest&) { return testing::StreamReply(turn); });
  diredizar::Options options;
  options.APIKey = "sk-bench";
  options.BaseURL = fake.url();
  auto client = diredizar::NewClient(options);
  const jsonvalue::Object prompt{
      {"type", "user"},
      {"session_id", "bench"},
      {"message", jsonvalue::Object{{"role", "user"}, {"content", "Say fifty words."}}}};
  int64_t messages = 0;
  const MessageEmitter emitter = [&messages](const protocol::ReceivedMessage&) {
    ++messages;
    return platform::Result<void>();
  };
  RunOptions run;
  run.Provider = client;
  run.SessionID = "bench";
  double cpu = 0;
  for (auto _ : state) {
    auto conversation = std::make_shared<testing::FakeConversation>();
    provider::Config model;
    model.Model = "zadivo-mezzo-4-5";
    conversation->SetModel(model);
    auto loop = Loop::New(conversation, Config{});
    const double start = threadCPUSeconds();
    auto prepared = loop->PrepareOutbound(prompt, "bench");
    auto result = loop->Run(platform::Context::Background(), emitter, run);
    cpu += threadCPUSeconds() - start;
    if (!prepared || !result || result->Result.empty()) {
      state.SkipWithError(result ? "empty answer" : result.error().message().c_str());
      break;
    }
  }
  const double turns = static_cast<double>(state.iterations());
  state.counters["runtime_cpu_ms_per_turn"] = turns > 0 ? cpu * 1e3 / turns : 0;
  state.counters["messages_per_turn"] = turns > 0 ? static_cast<double>(messages) / turns : 0;
}
BENCHMARK(BM_StreamedTextTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn::loop
