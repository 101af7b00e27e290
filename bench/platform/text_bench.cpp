#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/text/text.h"

namespace {

using quarn::platform::Quote;
using quarn::platform::RepairUTF8;
using quarn::platform::TrimSpaceView;

// Log-like text with some multi-byte runes, about |size| bytes.
std::string MixedText(size_t size) {
  static const char* const kPieces[] = {
      "GET /api/v1/items?id=42 200 OK\n", "\tcaf\u00E9 na\u00EFve \u65E5\u672C\u8A9E\n",
      "{\"key\": \"value\", \"n\": 3.25}\r\n", "emoji \U0001F600 and a tab\t\n",
  };
  std::string s;
  s.reserve(size + 64);
  for (size_t i = 0; s.size() < size; ++i) s += kPieces[i % 4];
  s.resize(size);
  return RepairUTF8(s);  // the cut may split a rune
}

// The same text with one stray byte roughly every 4 KiB.
std::string WithInvalidBytes(std::string s) {
  for (size_t i = 1000; i < s.size(); i += 4096) s[i] = '\xFF';
  return s;
}

constexpr size_t kMiB = 1 << 20;

// 1 MiB cut into short padded fields, as the values of JSON lines come.
void BM_TrimSpaceFields(benchmark::State& state) {
  const std::string text = MixedText(kMiB);
  std::vector<std::string> fields;
  size_t total = 0;
  for (size_t i = 0; i < text.size(); i += 24) {
    fields.push_back(" \t" + text.substr(i, 24) + (i % 48 == 0 ? "\u00A0\n" : " "));
    total += fields.back().size();
  }
  for (auto _ : state) {
    for (const std::string& f : fields) benchmark::DoNotOptimize(TrimSpaceView(f));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_TrimSpaceFields);

// 1 MiB of nothing but blanks, ASCII and not: every byte is looked at.
void BM_TrimSpaceBlank(benchmark::State& state) {
  std::string s;
  while (s.size() < kMiB) s += " \t\n\u3000\u00A0  \r\n";
  for (auto _ : state) benchmark::DoNotOptimize(TrimSpaceView(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_TrimSpaceBlank);

void BM_RepairUTF8Valid(benchmark::State& state) {
  const std::string s = MixedText(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(RepairUTF8(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_RepairUTF8Valid);

void BM_RepairUTF8Invalid(benchmark::State& state) {
  const std::string s = WithInvalidBytes(MixedText(kMiB));
  for (auto _ : state) benchmark::DoNotOptimize(RepairUTF8(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_RepairUTF8Invalid);

void BM_Quote(benchmark::State& state) {
  const std::string s = WithInvalidBytes(MixedText(64 * 1024));
  for (auto _ : state) benchmark::DoNotOptimize(Quote(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_Quote);

}  // namespace
