// Transcript appends: one 2 KiB entry on a transcript whose chain tail is
// known, for transcripts of 1 MB and 100 MB. The cost must not grow with the
// file (no read of the whole transcript per append).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "session/paths.h"
#include "session/recorder.h"

namespace {

constexpr const char* kSessionID = "0f8fa3a2-1d3b-4c8e-9a4b-0123456789ab";

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qrn-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

void BM_AppendEntry(benchmark::State& state) {
  const std::string dir = tempDir();
  const std::string cwd = dir + "/cwd";
  std::filesystem::create_directories(cwd);
  const std::string project = quarn::session::ProjectDir(dir, cwd);
  std::filesystem::create_directories(project);
  {
    std::ofstream out(project + "/" + kSessionID + ".jsonl", std::ios::binary);
    const std::string line = R"({"type":"user","uuid":"x","content":")" + std::string(1000, 'p') + "\"}\n";
    for (int64_t written = 0; written < state.range(0); written += int64_t(line.size())) out << line;
  }
  auto recorder = quarn::session::NewRecorder({.CWD = cwd, .SessionID = kSessionID, .ConfigDir = dir});
  auto decoded = quarn::protocol::DecodeMessage(quarn::jsonvalue::Object{
      {"type", "assistant"},
      {"message", quarn::jsonvalue::Object{{"role", "assistant"}, {"content", std::string(2048, 'a')}}}});
  if (!decoded) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    auto recorded = recorder->RecordReceivedMessage("default", *decoded);
    if (!recorded) state.SkipWithError(recorded.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendEntry)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
