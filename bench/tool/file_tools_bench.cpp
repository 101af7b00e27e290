// The file tools on large files: Read of a 10 MB, 200,000-line file with
// line numbers (limits raised so the whole file is shown), goal under 30 ms
// per call; Edit of a 1 MB file, one replacement in the middle, with a fresh
// read state, no diff provider and the atomic write, goal under 5 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file/file.h"
#include "platform/path/path.h"
#include "tool/builtin/file/helpers.h"
#include "tool/builtin/file/edit/run.h"
#include "tool/builtin/file/read/run.h"

namespace {

using namespace quarn;

struct Scratch {
  std::string dir;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qrn-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

file::FileEnv env(const std::string& dir) {
  file::FileEnv e;
  e.MediaMaxBytes = 20000000;
  e.ReadMaxBytes = 0;    // off: the whole file is read
  e.ReadMaxTokens = 0;   // off
  e.DefaultLineLimit = 1000000;
  e.WorkingDirectory = dir;
  e.ResolvePath = [dir](std::string_view p) { return platform::Join(dir, p); };
  e.DisplayPath = [](std::string_view p) { return std::string(p); };
  e.RecordReadState = [](std::string_view, const tool::SharedText&, bool, int64_t) {};
  e.RecordReadRangeState = [](std::string_view, const tool::SharedText&, bool, int64_t, int64_t, bool) {};
  e.RequireFresh = [](std::string_view, std::string_view) -> platform::Result<void> { return {}; };
  return e;
}

tool::Request request(std::string name, jsonvalue::Object input) {
  tool::Request r;
  r.Name = std::move(name);
  r.ToolUseID = "toolu_bench";
  r.Input = std::move(input);
  return r;
}

void BM_ReadWholeLargeFile(benchmark::State& state) {
  Scratch s;
  {
    std::ofstream out(s.dir + "/big.log");
    std::string line(49, 'x');
    for (int i = 0; i < 200000; ++i) out << line << '\n';
  }
  const file::FileEnv e = env(s.dir);
  const auto req = request("Read", jsonvalue::Object{{"file_path", "big.log"}});
  for (auto _ : state) {
    auto r = fileread::Run(platform::Context::Background(), req, e);
    if (!r || r->IsError) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadWholeLargeFile)->Unit(benchmark::kMillisecond);

std::string megabyteOfLines() {
  std::string content;
  for (int i = 0; i < 26000; ++i) content += "line number " + std::to_string(i) + " of the file to edit\n";
  return content;
}

void BM_EditOneMegabyte(benchmark::State& state) {
  Scratch s;
  const std::string content = megabyteOfLines();
  const file::FileEnv e = env(s.dir);
  const auto req = request("Edit", jsonvalue::Object{{"file_path", "f.txt"},
                                                     {"old_string", "number 13000 of"},
                                                     {"new_string", "number 13000 OF"}});
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(s.dir + "/f.txt") << content;
    state.ResumeTiming();
    auto r = fileedit::Run(platform::Context::Background(), req, e);
    if (!r || r->IsError) state.SkipWithError("edit failed");
  }
}
BENCHMARK(BM_EditOneMegabyte)->Unit(benchmark::kMillisecond);

// The two largest parts of one Edit call above: the whole-file hunk of the
// structured result (one value per old and new line, built and freed) and
// the crash-safe write (temporary file, fsync, rename, directory fsync).
void BM_EditPartWholeFileHunk(benchmark::State& state) {
  const std::string before = megabyteOfLines();
  std::string after = before;
  after[after.size() / 2] = '#';
  for (auto _ : state) {
    auto patch = file::StructuredPatchForContents(tool::SharedText(before), tool::SharedText(after));
    benchmark::DoNotOptimize(patch);
  }
}
BENCHMARK(BM_EditPartWholeFileHunk)->Unit(benchmark::kMillisecond);

void BM_EditPartAtomicWrite(benchmark::State& state) {
  Scratch s;
  const std::string content = megabyteOfLines();
  for (auto _ : state) {
    if (!platform::WriteFileAtomic(s.dir + "/f.txt", content, 0644)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_EditPartAtomicWrite)->Unit(benchmark::kMillisecond);

}  // namespace
