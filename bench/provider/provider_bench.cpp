// Reading a streamed answer: the event-stream reader alone over an in-memory
// body, and one whole streaming call against the loopback fake server.

#include <benchmark/benchmark.h>

#include "platform/io/io.h"
#include "provider/diredizar/client.h"
#include "provider/diredizar/event_stream.h"
#include "support/fake_diredizar.h"

namespace quarn::diredizar {
namespace {

testing::SseTurn FiftyDeltas() {
  std::vector<std::string> deltas;
  for (int i = 0; i < 50; ++i) deltas.push_back("word " + std::to_string(i) + " ");
  return testing::SseTurn::TextTurn(deltas);
}

void BM_ReadSSE50Deltas(benchmark::State& state) {
  const std::string body = FiftyDeltas().Body();
  std::size_t events = 0;
  for (auto _ : state) {
    platform::StringReader reader(body);
    platform::Result<void> r = readSSE(reader, [&](std::string_view, const jsonvalue::Object&) {
      ++events;
      return platform::Result<void>();
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadSSE50Deltas);

// CPU time is that of the calling thread: building, sending, reading and
// dispatching, not the server's work.
void BM_Stream50DeltasLoopback(benchmark::State& state) {
  testing::FakeDiredizar fake;
  const testing::HttpResponse reply = testing::StreamReply(FiftyDeltas());
  fake.SetHandler([&reply](const testing::DiredizarRequest&) { return reply; });
  Options options;
  options.APIKey = "bench-key";
  options.BaseURL = fake.url();
  std::shared_ptr<Client> client = NewClient(options);
  provider::Request request;
  request.Model = "bench-model";
  request.MaxTokens = 256;
  request.Messages.push_back({"user", jsonvalue::Value("Say fifty words."), "", jsonvalue::Object()});
  std::size_t events = 0;
  for (auto _ : state) {
    platform::Result<void> r = client->Stream(platform::Context::Background(), request,
                                              [&](const provider::StreamEvent&) {
                                                ++events;
                                                return platform::Result<void>();
                                              });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_Stream50DeltasLoopback);

}  // namespace
}  // namespace quarn::diredizar
