// Per-event recording cost and the cost of a snapshot of a long conversation.

#include <benchmark/benchmark.h>

#include <string>

#include "agent/context/state.h"

namespace quarn::context {
namespace {

// The recorder goes into the state's Config, so BM_RecordStreamEvent works on a state that has a
// session; BM_Snapshot5000 passes an empty Config instead.
std::shared_ptr<State> newState() {
  session::Config sc;
  sc.SessionID = "s";
  Config c;
  c.Session = session::NewRecorder(sc);
  return New(std::move(c));
}

// Both results are dereferenced untested, so json must be strict JSON that decodes to a message.
protocol::ReceivedMessage decode(std::string_view json) {
  return *protocol::DecodeMessage(*jsonvalue::DecodeStrict(json));
}

void BM_RecordStreamEvent(benchmark::State& st) {
  auto state = newState();
  auto delta = decode(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})");
  auto start = decode(R"({"type":"stream_event","event":{"type":"message_start","usage":{"input_tokens":10}}})");
  int64_t n = 0;
  for (auto _ : st) {
    // Bounded transcript list: start over every 4096 events.
    if ((n++ & 4095) == 0) {
      // The counter is zero here on the first pass and again after 4096 events. Building the new
      // state, freeing the old one and recording message_start happen with the clock stopped, so
      // only the deltas are timed.
      st.PauseTiming();
      state = newState();
      (void)state->RecordMessage(start);
      st.ResumeTiming();
    }
    benchmark::DoNotOptimize(state->RecordMessage(delta));
  }
}
BENCHMARK(BM_RecordStreamEvent);

void BM_Snapshot5000(benchmark::State& st) {
  auto state = New(Config{});
  // The uuids run from "0" to "4999", so no two messages share one.
  for (int i = 0; i < 5000; ++i) {
    state->AppendMutableMessage(decode(
        R"({"type":"user","uuid":")" + std::to_string(i) +
        R"(","message":{"role":"user","content":[{"type":"text","text":"a fairly long prompt text"}]}})"));
  }
  for (auto _ : st) benchmark::DoNotOptimize(state->Snapshot());
}
BENCHMARK(BM_Snapshot5000);

}  // namespace
}  // namespace quarn::context
