// Re-attaching a large file the model once read, as a compaction does: the
// bounded reader streams it, keeps what the cut needs and counts its lines;
// the baseline reads it whole first. "max_rss_mb" is the process's peak, so
// run one benchmark per process (--benchmark_filter) to compare them.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/runtime/post_compact.h"
#include "platform/file/file.h"

namespace quarn::runtime {
namespace {

class PostCompactBenchFile {
 public:
  explicit PostCompactBenchFile(size_t mib) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qrn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    path_ = (dir_ / "app.log").string();
    std::ofstream out(path_, std::ios::binary);
    const std::string line = "2026-12-16T06:00:00Z INFO request served in 12 ms\r\n";
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    for (size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ~PostCompactBenchFile() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

double maxResidentMB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RestoreReadFile(benchmark::State& state) {
  PostCompactBenchFile file(static_cast<size_t>(state.range(0)));
  const PostCompactFileCandidate candidate{.DisplayPath = "app.log", .MTime = 1, .ReadPath = file.path()};
  for (auto _ : state) {
    auto payloads = buildSingleReadFileCompactMessages("bench", candidate);
    benchmark::DoNotOptimize(payloads);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * (1 << 20));
  state.counters["max_rss_mb"] = maxResidentMB();
}
BENCHMARK(BM_RestoreReadFile)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond);

// The file read whole, normalised and counted before the cut.
void BM_RestoreReadFileWholeBaseline(benchmark::State& state) {
  PostCompactBenchFile file(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto raw = platform::ReadFile(file.path());
    if (!raw) {
      state.SkipWithError("read failed");
      return;
    }
    std::string text = normalizeCompactFileContent(*raw);
    int64_t lines = compactFileLineCount(text);
    auto cut = truncateCompactFileContent(text, kRestoredFileTokenLimit);
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(cut);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * (1 << 20));
  state.counters["max_rss_mb"] = maxResidentMB();
}
BENCHMARK(BM_RestoreReadFileWholeBaseline)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::runtime
