// Transcript appends: one 2 KiB entry on a transcript whose chain tail is
// known, for transcripts of 1 MB and 100 MB. The cost must not grow with the
// file (no read of the whole transcript per append). The same for updating
// the newest entry (an assistant message's final usage, once a model call):
// the tail is written in place, not the file.
// Loading: LoadLog of a 100 MB transcript with compact boundaries, 5 MB after
// the last, goal under 0.5 s and under twice the loaded part in peak memory
// (the maxrss counter, of the whole process); List over 1,000 sessions of
// 200 KiB, goal under 100 ms with a warm page cache.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "session/paths.h"
#include "session/catalog.h"
#include "session/recorder.h"
#include "session/store.h"

namespace {

constexpr const char* kSessionID = "0f8fa3a2-1d3b-4c8e-9a4b-0123456789ab";

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qrn-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// A recorder over a transcript of about |bytes| of 1 KiB entries, in a
// temporary config folder removed when it goes.
struct FilledSession {
  explicit FilledSession(int64_t bytes) : dir(tempDir()), cwd(dir + "/cwd") {
    std::filesystem::create_directories(cwd);
    const std::string project = quarn::session::ProjectDir(dir, cwd);
    std::filesystem::create_directories(project);
    std::ofstream out(project + "/" + kSessionID + ".jsonl", std::ios::binary);
    const std::string line = R"({"type":"user","uuid":"x","content":")" + std::string(1000, 'p') + "\"}\n";
    for (int64_t written = 0; written < bytes; written += int64_t(line.size())) out << line;
    out.close();
    recorder = quarn::session::NewRecorder({.CWD = cwd, .SessionID = kSessionID, .ConfigDir = dir});
  }
  ~FilledSession() { std::filesystem::remove_all(dir); }
  const std::string dir, cwd;
  std::shared_ptr<quarn::session::Recorder> recorder;
};

// An assistant message of 2 KiB of text; |uuid| and |stop| when not empty.
quarn::platform::Result<quarn::protocol::ReceivedMessage> assistantMessage(std::string_view uuid = "",
                                                                         std::string_view stop = "") {
  quarn::jsonvalue::Object message{{"role", "assistant"}, {"content", std::string(2048, 'a')}};
  if (!stop.empty()) message.Set("stop_reason", std::string(stop));
  quarn::jsonvalue::Object raw{{"type", "assistant"}, {"message", message}};
  if (!uuid.empty()) raw.Set("uuid", std::string(uuid));
  return quarn::protocol::DecodeMessage(raw);
}

void BM_AppendEntry(benchmark::State& state) {
  FilledSession session(state.range(0));
  auto decoded = assistantMessage();
  if (!decoded) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    auto recorded = session.recorder->RecordReceivedMessage("default", *decoded);
    if (!recorded) state.SkipWithError(recorded.error().message().c_str());
  }
}
BENCHMARK(BM_AppendEntry)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);

void BM_UpdateNewestEntry(benchmark::State& state) {
  FilledSession session(state.range(0));
  // Two versions of one message, as streamed and as finished.
  const std::string uuid = "b3c9d7e1-0000-4000-8000-000000000001";
  auto streamed = assistantMessage(uuid, "none yet");
  auto finished = assistantMessage(uuid, "end_turn");
  if (!streamed || !finished || !session.recorder->RecordReceivedMessage("default", *streamed)) {
    state.SkipWithError("setup failed");
    return;
  }
  bool flip = false;
  for (auto _ : state) {
    auto updated = session.recorder->UpdateReceivedMessage("default", (flip = !flip) ? *finished : *streamed);
    if (!updated) state.SkipWithError(updated.error().message().c_str());
  }
}
BENCHMARK(BM_UpdateNewestEntry)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);

// One user or assistant entry of about 2 KiB, child of |parent|.
std::string chainedEntry(int64_t n, const std::string& parentUUID) {
  const bool user = n % 2 == 0;
  const std::string uuid = "u" + std::to_string(n), parent = parentUUID.empty() ? "null" : "\"" + parentUUID + "\"";
  return std::string(R"({"type":")") + (user ? "user" : "assistant") + R"(","uuid":")" + uuid + R"(","parentUuid":)" +
         parent + R"(,"sessionId":")" + kSessionID + R"(","message":{"role":")" + (user ? "user" : "assistant") +
         R"(","content":")" + std::string(2000, 'x') + "\"}}\n";
}

void BM_LoadLog100MB(benchmark::State& state) {
  const std::string dir = tempDir();
  const std::string cwd = dir + "/cwd";
  std::filesystem::create_directories(cwd);
  const std::string project = quarn::session::ProjectDir(dir, cwd);
  std::filesystem::create_directories(project);
  constexpr int64_t kTotal = 100 << 20, kAfter = 5 << 20;
  {
    std::ofstream out(project + "/" + kSessionID + ".jsonl", std::ios::binary);
    int64_t written = 0, n = 0;
    bool lastBoundary = false;
    std::string previous;
    while (written < kTotal) {
      // Boundaries every 20 MB and the last one 5 MB before the end.
      const bool boundaryDue =
          (written < kTotal - kAfter && (written / (20 << 20)) != ((written + 2100) / (20 << 20))) ||
          (!lastBoundary && written >= kTotal - kAfter);
      if (boundaryDue) {
        lastBoundary = lastBoundary || written >= kTotal - kAfter;
        const std::string b = R"({"type":"system","subtype":"compact_boundary","uuid":"b)" + std::to_string(n) +
                              R"(","parentUuid":null,"logicalParentUuid":"u)" + std::to_string(n - 1) +
                              R"(","sessionId":")" + kSessionID + R"(","content":"Conversation compacted"})" "\n";
        out << b;
        written += int64_t(b.size());
        previous = "b" + std::to_string(n);
      }
      const std::string e = chainedEntry(n, previous);
      previous = "u" + std::to_string(n++);
      out << e;
      written += int64_t(e.size());
    }
  }
  auto store = quarn::session::NewStore(dir);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  size_t messages = 0;
  for (auto _ : state) {
    auto log = store->LoadLog(kSessionID, cwd);
    if (!log || !*log) {
      state.SkipWithError("load failed");
      break;
    }
    messages = (*log)->Messages.size();
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["messages"] = double(messages);
  state.counters["maxrss_MB"] = double(usage.ru_maxrss) / 1024.0;
  state.counters["load_rss_MB"] = double(usage.ru_maxrss - before.ru_maxrss) / 1024.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadLog100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_List1000(benchmark::State& state) {
  const std::string dir = tempDir();
  const std::string cwd = dir + "/cwd";
  std::filesystem::create_directories(cwd);
  const std::string project = quarn::session::ProjectDir(dir, cwd);
  std::filesystem::create_directories(project);
  const std::string pad = R"({"type":"assistant","message":{"content":")" + std::string(1000, 'p') + "\"}}\n";
  for (int i = 0; i < 1000; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0f8fa3a2-1d3b-4c8e-9a4b-%012d", i);
    std::ofstream out(project + "/" + id + ".jsonl", std::ios::binary);
    out << R"({"type":"user","cwd":")" << cwd << R"(","message":{"role":"user","content":"prompt )" << i << "\"}}\n";
    for (int64_t written = 0; written < 200 * 1024; written += int64_t(pad.size())) out << pad;
    out << R"({"type":"custom-title","customTitle":"title )" << i << "\"}\n";
  }
  quarn::session::Catalog catalog(dir, [](std::string_view) { return std::vector<std::string>(); });
  size_t listed = 0;
  for (auto _ : state) listed = catalog.List(cwd, 0, 0).size();
  state.counters["listed"] = double(listed);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_List1000)->Unit(benchmark::kMillisecond);

}  // namespace
