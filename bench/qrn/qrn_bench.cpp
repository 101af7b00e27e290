// Real turns through the qrn binary against a fake Diredizar server on
// 127.0.0.1 that answers at once.
//
// BM_StartToFirstResult: from spawning qrn to the first "result" line of one
// user turn (goal: at most 5 ms); "peak_rss_kb" is qrn's peak resident set
// at that moment (goal: at most 10 MiB).
// BM_FurtherTurn: one more turn of a running qrn, line written to result
// read. BM_ServerOwnTurn: the same model call made straight to the fake
// server with the provider client, the server's own time; a further turn
// should cost at most 2 ms more than this. BM_EndlessStreamEvent: a turn
// whose answer is 64 MiB of data lines without the blank line that ends an
// event; the turn fails and "peak_rss_kb" stays bounded (goal: under 100 MiB).

#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/file/descriptor.h"
#include "platform/process/process.h"
#include "provider/client.h"
#include "quarn/client/options.h"
#include "support/fake_diredizar.h"

namespace quarn::qrn {
namespace {

constexpr const char* kModel = "zadivo-mezzo-4-6";
const std::string kUserLine = R"({"type":"user","message":{"role":"user","content":"hi"}})"
                              "\n";

// The peak resident set (VmHWM) of |pid| in KiB; 0 when it cannot be read.
long peakResidentKb(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

// A fake that answers every request with one short streamed text turn, and
// a home of its own so that no settings of the machine are read.
struct World {
  World() {
    fake.SetHandler([](const testing::DiredizarRequest&) {
      return testing::StreamReply(testing::SseTurn::TextTurn({"ok"}));
    });
    char tmpl[] = "/tmp/qrn-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    home = tmpl;
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::vector<std::string> env() const {
    std::vector<std::string> all = {"PATH=/usr/bin:/bin", "HOME=" + home,
                                    "QUARN_MANAGED_SETTINGS_PATH=" + home + "/managed.json",
                                    "DIREDIZAR_BASE_URL=" + fake.url(), "DIREDIZAR_API_KEY=test-key",
                                    std::string("DIREDIZAR_MODEL=") + kModel};
    all.insert(all.end(), extraEnv.begin(), extraEnv.end());
    return all;
  }
  std::vector<std::string> extraEnv;

  testing::FakeDiredizar fake;
  std::string home;
};

// qrn on pipes; reads its output line by line.
class Qrn {
 public:
  explicit Qrn(const World& world) {
    platform::Command cmd;
    cmd.args = {QRN_BINARY};
    cmd.env = world.env();
    cmd.dir = world.home;
    cmd.std_in = platform::Stdio::Pipe();
    cmd.std_out = platform::Stdio::Pipe();
    auto p = platform::Spawn(cmd);
    if (!p) std::abort();
    process_ = std::move(*p);
  }
  ~Qrn() {
    process_.Stdin().reset();
    while (readLine()) {
    }
    (void)process_.Wait();
  }

  bool send(std::string_view line) { return platform::WriteAll(process_.Stdin().get(), line).has_value(); }
  // Reads up to and including the next result line; false at end of output.
  bool untilResult() {
    while (auto line = readLine()) {
      if (line->find(R"("type":"result")") != std::string::npos) return true;
    }
    return false;
  }
  pid_t pid() const { return process_.Pid(); }

 private:
  std::optional<std::string> readLine() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[16384];
      const ssize_t n = platform::RetryOnEintr([&] { return ::read(process_.Stdout().get(), chunk, sizeof chunk); });
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  platform::Process process_;
  std::string buf_;
};

void BM_StartToFirstResult(benchmark::State& state) {
  World world;
  long peak = 0;
  for (auto _ : state) {
    std::optional<Qrn> qrn(std::in_place, world);
    if (!qrn->send(kUserLine) || !qrn->untilResult()) {
      state.SkipWithError("qrn gave no result");
      break;
    }
    // Neither the peak reading nor the shutdown is part of the measure.
    state.PauseTiming();
    peak = std::max(peak, peakResidentKb(qrn->pid()));
    qrn.reset();
    state.ResumeTiming();
  }
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

void BM_FurtherTurn(benchmark::State& state) {
  World world;
  Qrn qrn(world);
  if (!qrn.send(kUserLine) || !qrn.untilResult()) {
    state.SkipWithError("qrn gave no result");
    return;
  }
  for (auto _ : state) {
    if (!qrn.send(kUserLine) || !qrn.untilResult()) {
      state.SkipWithError("qrn gave no result");
      break;
    }
  }
  state.counters["peak_rss_kb"] = static_cast<double>(peakResidentKb(qrn.pid()));
}

void BM_ServerOwnTurn(benchmark::State& state) {
  World world;
  auto client = client::DiredizarProvider({.APIKey = "test-key", .BaseURL = world.fake.url()})
                    ->applyProvider({{}, {}});
  if (!client) {
    state.SkipWithError("no provider client");
    return;
  }
  provider::Request request;
  request.Model = kModel;
  request.MaxTokens = 1024;
  request.Messages.push_back({.Role = "user", .Content = jsonvalue::List{jsonvalue::Value(
                                                   jsonvalue::Object{{"type", "text"}, {"text", "hi"}})}});
  for (auto _ : state) {
    size_t events = 0;
    auto done = (*client)->Stream(platform::Context::Background(), request,
                                  [&](const provider::StreamEvent&) -> platform::Result<void> {
                                    ++events;
                                    return {};
                                  });
    if (!done || events == 0) {
      state.SkipWithError("the fake server did not answer");
      break;
    }
  }
}

struct IgnoreSigpipe {
  IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignoreSigpipe;

void BM_EndlessStreamEvent(benchmark::State& state) {
  World world;
  std::string line = "data: " + std::string((64 << 10) - 7, 'x') + "\n";
  std::string chunk;
  for (int i = 0; i < 16; ++i) chunk += line;
  world.fake.SetHandler([chunk](const testing::DiredizarRequest&) {
    std::vector<std::string> chunks = testing::SseTurn().Start().Chunks();
    chunks.insert(chunks.end(), 64, chunk);
    return testing::HttpResponse::Stream(std::move(chunks));
  });
  // Only the stream is measured: the call is not made again without it.
  world.extraEnv = {"QUARN_DISABLE_NONSTREAMING_FALLBACK=1"};
  Qrn qrn(world);
  for (auto _ : state) {
    if (!qrn.send(kUserLine) || !qrn.untilResult()) {
      state.SkipWithError("qrn gave no result");
      break;
    }
  }
  state.counters["peak_rss_kb"] = static_cast<double>(peakResidentKb(qrn.pid()));
}

BENCHMARK(BM_StartToFirstResult)->Unit(benchmark::kMillisecond)->UseRealTime();
// The conversation grows by one exchange a turn: a fixed count of turns keeps
// the measure comparable between runs.
BENCHMARK(BM_FurtherTurn)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServerOwnTurn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndlessStreamEvent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn::qrn
