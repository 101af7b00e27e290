// The memory store's costs.
//
// BM_ScanMemoryFiles: the scan of a topic directory of 250 topic files, as
// every recall makes it (goal: under 5 ms).
// BM_FirstRequestWithRecall / BM_FirstRequestWithoutRecall: from writing a
// user line to a running qrn to the arrival of the turn's first model
// request at the fake server, with a store whose topic files make the turn
// recall (its selection answered after 50 ms) and without topic files. The
// selection runs beside the first model call, so both take about the same
// time (goal: the recalling turn's first request no later).

#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "memory/memdir/memdir.h"
#include "platform/file/descriptor.h"
#include "platform/process/process.h"
#include "support/fake_diredizar.h"

namespace quarn::memdir {
namespace {

constexpr const char* kModel = "zadivo-mezzo-4-6";

std::string makeTempDir() {
  char tmpl[] = "/tmp/qrn-memory-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

void writeTopics(const std::string& dir, int count) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::string path = dir + "/topic_" + std::to_string(i) + ".md";
    std::ofstream(path) << "---\nname: topic " << i << "\ndescription: what topic " << i
                        << " is about\ntype: project\n---\n\nSome durable fact number " << i << ".\n";
    struct timeval times[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
    ::utimes(path.c_str(), times);
  }
}

void BM_ScanMemoryFiles(benchmark::State& state) {
  const std::string root = makeTempDir();
  writeTopics(root + "/memory", 250);
  for (auto _ : state) {
    std::vector<Header> headers = ScanMemoryFiles({}, root + "/memory");
    if (headers.size() != kMaxScannedMemoryFiles) state.SkipWithError("scan lost files");
    benchmark::DoNotOptimize(headers);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_ScanMemoryFiles)->Unit(benchmark::kMillisecond);

// qrn on pipes over a fake that answers every turn request with text and
// every memory selection after |selectionDelay|.
struct RecallWorld {
  explicit RecallWorld(bool withTopics) : home(makeTempDir()) {
    fake.SetHandler([](const testing::DiredizarRequest&) {
      return testing::StreamReply(testing::SseTurn::TextTurn({"ok"}));
    });
    fake.SetMemorySelectHandler([](const testing::DiredizarRequest&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return testing::StreamReply(testing::SseTurn::TextTurn({R"({"selected_memories":["topic_1.md"]})"}));
    });
    std::filesystem::create_directories(home + "/mem/memory");
    if (withTopics) writeTopics(home + "/mem/memory", 20);
    platform::Command cmd;
    cmd.args = {QRN_BINARY};
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + home, "QUARN_MANAGED_SETTINGS_PATH=" + home + "/managed.json",
               "DIREDIZAR_BASE_URL=" + fake.url(), "DIREDIZAR_API_KEY=test-key",
               std::string("DIREDIZAR_MODEL=") + kModel, "QUARN_MEMORY_DIR=" + home + "/mem"};
    cmd.dir = home;
    cmd.std_in = platform::Stdio::Pipe();
    cmd.std_out = platform::Stdio::Pipe();
    auto p = platform::Spawn(cmd);
    if (!p) std::abort();
    process.emplace(std::move(*p));
  }
  ~RecallWorld() {
    process->Stdin().reset();
    while (readLine()) {
    }
    (void)process->Wait();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  bool untilResult() {
    while (auto line = readLine()) {
      if (line->find(R"("type":"result")") != std::string::npos) return true;
    }
    return false;
  }
  std::optional<std::string> readLine() {
    for (;;) {
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char chunk[16384];
      const ssize_t n = platform::RetryOnEintr([&] { return ::read(process->Stdout().get(), chunk, sizeof chunk); });
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  testing::FakeDiredizar fake{testing::HttpServerOptions{.keep_requests = false}};
  std::string home;
  std::optional<platform::Process> process;
  std::string buf;
};

void firstRequest(benchmark::State& state, bool withTopics) {
  RecallWorld world(withTopics);
  const std::string line =
      R"({"type":"user","message":{"role":"user","content":"how do we deploy the staging services"}})"
      "\n";
  size_t sent = 0;
  for (auto _ : state) {
    if (!platform::WriteAll(world.process->Stdin().get(), line).has_value()) {
      state.SkipWithError("qrn closed its input");
      break;
    }
    ++sent;
    if (!world.fake.WaitForRequests(sent, std::chrono::seconds(20))) {
      state.SkipWithError("no model request");
      break;
    }
    state.PauseTiming();
    if (!world.untilResult()) state.SkipWithError("qrn gave no result");
    state.ResumeTiming();
  }
}

void BM_FirstRequestWithRecall(benchmark::State& state) { firstRequest(state, true); }
void BM_FirstRequestWithoutRecall(benchmark::State& state) { firstRequest(state, false); }
BENCHMARK(BM_FirstRequestWithRecall)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstRequestWithoutRecall)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace quarn::memdir
