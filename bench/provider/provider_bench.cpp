/*
 * Times the provider's text and stream work around a model call: recognising a context overflow in
 * an error, reading its token counts, estimating tokens, and adapting streamed chunks. Each
 * benchmark builds its input before the timed loop, so the loop holds little but the call under
 * test.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/jsonvalue/value.h"
#include "provider/context_overflow.h"
#include "provider/openai/stream_adapter.h"
#include "provider/token/token.h"

namespace quarn::provider {
namespace {

// Every failed call runs the overflow test: it must stay far below the cost
// of the request it classifies, for matching and non-matching texts alike.
void BM_IsContextOverflowResponse(benchmark::State& state) {
  // Argument 0 picks the overflow text and 1 the unrelated one; the status is 400 for both, so
  // only the text can change the outcome.
  const std::string text = state.range(0) == 0
                               ? "invalid_request_error prompt is too long: 215000 tokens > 200000 maximum"
                               : "overloaded_error Overloaded: the service is temporarily unable to answer";
  for (auto _ : state) benchmark::DoNotOptimize(IsContextOverflowResponse(400, text));
}
BENCHMARK(BM_IsContextOverflowResponse)->Arg(0)->Arg(1);

void BM_ParseTokenCounts(benchmark::State& state) {
  // Both counts are written with thousands commas, the limit before the larger count that exceeded
  // it.
  const std::string text =
      "This model's maximum context length is 128,000 tokens. However, your messages resulted in 130,512 "
      "tokens.";
  for (auto _ : state) benchmark::DoNotOptimize(ParseContextOverflowTokenCounts(text));
}
BENCHMARK(BM_ParseTokenCounts);

// Estimates run on every file read: one pass over the text.
void BM_RoughFile(benchmark::State& state) {
  // Whole lines are appended until the size is reached, so the text can run slightly over: 34-byte
  // lines pass 1048576 at 1048594 bytes. That is why the throughput below uses text.size() and not
  // the argument. The two-byte é keeps the text from being pure ASCII.
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "fn main() { println!(\"héllo\"); }\n";
  for (auto _ : state) benchmark::DoNotOptimize(token::Rough(text, 4));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RoughFile)->Arg(1 << 20);

// 200 messages of alternating type, each with a 400-character text block and a tool call whose
// input is a nested object, so the estimate meets both block kinds.
void BM_RoughForMessages(benchmark::State& state) {
  using jsonvalue::List;
  using jsonvalue::Object;
  std::vector<jsonvalue::Value> messages;
  for (int i = 0; i < 200; ++i) {
    List content{Object{{"type", "text"}, {"text", std::string(400, 'a')}},
                 Object{{"type", "tool_use"}, {"name", "Read"}, {"input", Object{{"file_path", "/src/main.cpp"}}}}};
    messages.push_back(Object{{"type", i % 2 == 0 ? "user" : "assistant"}, {"message", Object{{"content", content}}}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(token::RoughForAnyMessages(messages));
}
BENCHMARK(BM_RoughForMessages);

// Every chunk of an OpenAI-compatible answer goes through the adapter: 10 000
// small decoded text deltas to a handler that keeps nothing. The goal is
// under 2 microseconds per delta ("seconds_per_delta" below 2u).
void BM_OpenAIChatAdapter(benchmark::State& state) {
  constexpr int kDeltas = 10000;
  // Built once and replayed in every iteration; the extra slot is for the closing chunk, which has
  // an empty delta and the finish reason "stop".
  std::vector<jsonvalue::Object> chunks;
  chunks.reserve(kDeltas + 1);
  for (int i = 0; i < kDeltas; ++i) {
    chunks.push_back(jsonvalue::Object{
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"choices", jsonvalue::List{jsonvalue::Value(jsonvalue::Object{
                        {"index", 0}, {"delta", jsonvalue::Object{{"content", "tok "}}}, {"finish_reason", nullptr}})}}});
  }
  chunks.push_back(jsonvalue::Object{
      {"choices", jsonvalue::List{jsonvalue::Value(jsonvalue::Object{{"index", 0}, {"delta", jsonvalue::Object::New()},
                                                                      {"finish_reason", "stop"}})}}});
  int64_t events = 0;
  for (auto _ : state) {
    // A new adapter per iteration, so each replay is a complete stream from first delta to finish.
    // Its construction is timed too, but spread over 10000 deltas.
    openai::StreamAdapter adapter(
        [&](const StreamEvent& e) -> platform::Result<void> {
          benchmark::DoNotOptimize(e.Raw);
          ++events;
          return {};
        },
        "gpt-4o");
    for (const jsonvalue::Object& chunk : chunks) {
      if (!adapter.Handle(chunk)) state.SkipWithError("adapter failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDeltas);
  // kIsRate divides the delta count by the elapsed time and kInvert turns that into seconds per
  // delta: 100 iterations of 10 ms each are 1000000 deltas in 1 s, shown as 1u. The closing chunk
  // is not counted.
  state.counters["seconds_per_delta"] = benchmark::Counter(static_cast<double>(state.iterations()) * kDeltas,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(events);
}
// One iteration is the whole stream, so the goal of 2 microseconds per delta means a reported time
// under 20 ms.
BENCHMARK(BM_OpenAIChatAdapter)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::provider
