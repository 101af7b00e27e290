#include <benchmark/benchmark.h>

#include <string>

#include "protocol/jsonvalue/value.h"
#include "provider/diredizar/betas.h"
#include "provider/diredizar/ordered_json.h"
#include "provider/diredizar/payload.h"
#include "provider/diredizar/prompt_cache_diagnostics.h"
#include "provider/diredizar/request_body.h"

namespace quarn::diredizar {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// A long session: |turns| tool rounds of a few kilobytes each and 30 tools.
provider::Request conversation(int turns) {
  provider::Request r;
  r.Model = "zadivo-mezzo-4-6";
  r.MaxTokens = 32000;
  r.SystemBlocks = {{std::string(8000, 's'), "static", true}, {std::string(2000, 'd'), "dynamic", false}};
  const std::string output(3000, 'o');
  for (int i = 0; i < turns; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    r.Messages.push_back({.Role = "assistant",
                          .Content = List{Value(Object{{"type", "text"}, {"text", "Reading the file."}}),
                                          Value(Object{{"type", "tool_use"}, {"id", id}, {"name", "Read"},
                                                       {"input", Object{{"file_path", "/src/a.cpp"}}}})}});
    r.Messages.push_back({.Role = "user",
                          .Content = List{Value(Object{{"type", "tool_result"}, {"tool_use_id", id},
                                                       {"content", output}})}});
  }
  for (int i = 0; i < 30; ++i) {
    r.Tools.push_back({.Name = "Tool" + std::to_string(i),
                       .Description = std::string(600, 'x'),
                       .InputJSONSchema = R"({"type":"object","properties":{"path":{"type":"string"}}})"});
  }
  return r;
}

// Built, trimmed and written once per model call.
void BM_BodyToBytes(benchmark::State& state) {
  const provider::Request request = conversation(static_cast<int>(state.range(0)));
  const Options options;
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = buildPayloadWithStream(options, request, true);
    const auto betas = requestBetasForEndpointAndTransport({}, {}, *body, request.Model, "", {},
                                                           "schema_promotion");
    auto out = marshalPayload(finalizePayloadForEndpoint(*body, betas, request.Model, "", {}));
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BodyToBytes)->Arg(20)->Arg(200);

// The same through a client's kept bodies, the conversation one round
// longer or shorter on every call: the kept messages are copied, only the
// newest written (goal: the cost of the bytes, flat in the turn count).
void BM_KeptBodyToBytes(benchmark::State& state) {
  const provider::Request shorter = conversation(static_cast<int>(state.range(0)));
  provider::Request longer = shorter;
  const provider::Request more = conversation(static_cast<int>(state.range(0)) + 1);
  longer.Messages.insert(longer.Messages.end(), more.Messages.end() - 2, more.Messages.end());
  const Options options;
  BodyTextCache cache;
  size_t bytes = 0;
  bool odd = false;
  for (auto _ : state) {
    auto out = cache.Build(options, odd ? longer : shorter, true, "schema_promotion");
    odd = !odd;
    bytes = (*out).Bytes->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_KeptBodyToBytes)->Arg(20)->Arg(200);

// With a diagnostics handler every streamed call hashes the whole body under
// the tracker's mutex.
void BM_RequestSideObservation(benchmark::State& state) {
  const provider::Request request = conversation(static_cast<int>(state.range(0)));
  const Object body = *buildPayloadWithStream(Options{}, request, true);
  PromptCacheTracker tracker;
  const std::vector<std::string> betas = {"interleaved-thinking-2025-05-14"};
  for (auto _ : state) benchmark::DoNotOptimize(tracker.observe(body, std::nullopt, betas, false));
}
BENCHMARK(BM_RequestSideObservation)->Arg(20)->Arg(200);

}  // namespace
}  // namespace quarn::diredizar
