// Real turns through the qrn binary against a fake Diredizar server on
// 127.0.0.1 that answers at once.
//
// BM_StartToFirstResult: from spawning qrn to the first "result" line of one
// user turn (goal: at most 5 ms); "peak_rss_kb" is qrn's peak resident set
// at that moment (goal: at most 10 MiB).
// BM_FurtherTurn: one more turn of a running qrn, line written to result
// read. BM_ServerOwnTurn: the same model call made straight to the fake
// server with the provider client, the server's own time; a further turn
// should cost at most 2 ms more than this. BM_FurtherTurnWithTodoWrite: a
// turn whose first answer asks for one TodoWrite call, run through the
// executor's road, and whose second answer is text. "qrn_cpu_ms_per_turn"
// is qrn's own CPU time (user and system, every thread) per turn; beside
// the text-only turn's it shows what the tool round costs (goal: the road
// adds under 0.3 ms per call; the round also builds and reads one more
// model request). BM_EndlessStreamEvent: a turn whose answer is 64 MiB of
// data lines without the blank line that ends an event; the turn fails and
// "peak_rss_kb" stays bounded (goal: under 100 MiB).

#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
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

// A line of /proc/<pid>/status (such as "VmRSS:" or "RssAnon:") in KiB; 0
// when it cannot be read.
long statusKb(pid_t pid, const char* key) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0) kb = std::strtol(line + n, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

// qrn's CPU time so far, user and system of every thread, in ms; 0 when it
// cannot be read.
double cpuMs(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  // After the command's closing parenthesis: field 3 (state) onwards;
  // utime and stime are fields 14 and 15.
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time of qrn's live threads so far in ms, from the scheduler's
// nanosecond counts (finer than the clock ticks of cpuMs; threads that have
// ended are not counted); 0 when it cannot be read.
double threadsCpuMs(pid_t pid) {
  std::error_code ec;
  double ns = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
    if (!f) continue;
    unsigned long long run = 0;
    if (std::fscanf(f, "%llu", &run) == 1) ns += static_cast<double>(run);
    std::fclose(f);
  }
  return ns / 1e6;
}

// Whether the newest message of a model request carries a tool result.
bool answersATool(const testing::DiredizarRequest& request) {
  jsonvalue::List messages = request.body.AsObject().Get("messages").AsList();
  if (messages.empty()) return false;
  return jsonvalue::Stringify(messages.At(messages.size() - 1)).find("\"tool_result\"") != std::string::npos;
}

// A fake that answers every request with one short streamed text turn (or,
// with |todoFirst|, a user turn's first request with one TodoWrite call),
// and a home of its own so that no settings of the machine are read.
struct World {
  explicit World(bool todoFirst = false) {
    fake.SetHandler([todoFirst](const testing::DiredizarRequest& request) {
      if (todoFirst && !answersATool(request)) {
        testing::SseTurn turn;
        turn.Start()
            .ToolUse("toolu_bench", "TodoWrite",
                     {R"({"todos":[{"content":"Bench","status":"in_progress","activeForm":"Benching"}]})"})
            .Stop("tool_use");
        return testing::StreamReply(turn);
      }
      return testing::StreamReply(testing::SseTurn::TextTurn({"ok"}));
    });
    char tmpl[] = "/tmp/qrn-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    home = tmpl;
  }
  ~World() {
    std::error_code ec;
    if (!getenv("KEEPHOME")) std::filesystem::remove_all(home, ec);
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

  // Counts requests without keeping them: the server's own history would
  // grow every turn's time.
  testing::FakeDiredizar fake{testing::HttpServerOptions{.keep_requests = false}};
  std::string home;
};

// qrn on pipes; reads its output line by line.
class Qrn {
 public:
  explicit Qrn(const World& world) {
    platform::Command cmd;
    // QRN_BENCH_WRAPPER runs qrn under a tool (e.g. "valgrind --tool=callgrind").
    if (const char* wrap = std::getenv("QRN_BENCH_WRAPPER"); wrap != nullptr) {
      std::istringstream words(wrap);
      for (std::string word; words >> word;) cmd.args.push_back(word);
    }
    cmd.args.push_back(QRN_BINARY);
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

void startToFirstResult(benchmark::State& state, std::vector<std::string> extraEnv) {
  World world;
  world.extraEnv = std::move(extraEnv);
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

void BM_StartToFirstResult(benchmark::State& state) { startToFirstResult(state, {}); }
// With NODE_EXTRA_CA_CERTS naming the system bundle, as on many machines
// (goal: within 5% of the run without it, the model server being plain http).
void BM_StartToFirstResultWithSystemBundleAsExtraCAs(benchmark::State& state) {
  startToFirstResult(state, {"NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt"});
}

void furtherTurns(benchmark::State& state, bool todoFirst) {
  World world(todoFirst);
  Qrn qrn(world);
  if (!qrn.send(kUserLine) || !qrn.untilResult()) {
    state.SkipWithError("qrn gave no result");
    return;
  }
  const double cpuBefore = cpuMs(qrn.pid());
  for (auto _ : state) {
    if (!qrn.send(kUserLine) || !qrn.untilResult()) {
      state.SkipWithError("qrn gave no result");
      break;
    }
  }
  state.counters["qrn_cpu_ms_per_turn"] =
      (cpuMs(qrn.pid()) - cpuBefore) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["peak_rss_kb"] = static_cast<double>(peakResidentKb(qrn.pid()));
}

void BM_FurtherTurn(benchmark::State& state) { furtherTurns(state, false); }
void BM_FurtherTurnWithTodoWrite(benchmark::State& state) { furtherTurns(state, true); }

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

// One qrn process, 200 turns of 50 text deltas each. Resident memory at
// turn 200 against turn 10 (goal: within 2 MiB plus the conversation's own
// growth, "request_growth_kb", the growth of the request body between the
// two turns), and a turn's time near turns 10, 100 and 200 (the mean of
// turns 2-21, 91-110 and 181-200, the first turn left out as it starts up;
// goal: no rise with the turn number): wall time "turn_ms_N", qrn's own
// CPU time "qrn_cpu_ms_N" and the harness's (the fake server reading each
// request) "bench_cpu_ms_N", N the window's last turn. The anonymous
// memory read every ten turns from turn 20 gives "anon_b_per_turn" and, less
// the request's growth per turn, "anon_b_per_turn_beyond": the median of the
// slopes between every two readings, which a pool thread's buffers coming
// or going at one reading do not move as they move a difference of two.
void BM_LongSession(benchmark::State& state) {
  World world;
  std::vector<std::string> deltas;
  for (int i = 0; i < 50; ++i) deltas.push_back("word" + std::to_string(i) + " ");
  std::atomic<size_t> lastBody{0};
  std::atomic<int> answers{0};
  world.fake.SetHandler([&deltas, &lastBody, &answers](const testing::DiredizarRequest& request) {
    lastBody = request.http.body.size();
    // Every answer has a message id of its own, as a real provider's.
    testing::SseTurn turn;
    turn.Start("msg_bench_" + std::to_string(++answers)).Text(deltas).Stop();
    return testing::StreamReply(turn);
  });
  // QRN_BENCH_TURNS shortens the session, e.g. to compare instruction counts
  // of two lengths under a wrapper. QRN_BENCH_PROBE is a shell command run
  // after each turn listed in QRN_BENCH_PROBE_TURNS (default "10,200"), with
  // %p the spawned process's id and %t the turn: e.g. gdb calling
  // malloc_info, or a kill -9 of qrn under heaptrack, whose live
  // allocations at two turns tell by call stack what a turn keeps.
  const char* turnsEnv = std::getenv("QRN_BENCH_TURNS");
  const int kTurns = turnsEnv != nullptr ? std::max(1, std::atoi(turnsEnv)) : 200;
  struct Mark {
    int first, last;
  };
  const Mark marks[] = {{2, 21}, {91, 110}, {181, 200}};
  for (auto _ : state) {
    Qrn qrn(world);
    std::vector<std::pair<int, long>> anon;  // turn, RssAnon in KiB
    long rss10 = 0, anon10 = 0;
    size_t body10 = 0;
    double wallMs = 0, cpuStart = 0, benchStart = 0;
    for (int turn = 1; turn <= kTurns; ++turn) {
      const auto at = [turn, &marks](int Mark::*end) {
        return std::find_if(std::begin(marks), std::end(marks), [&](const Mark& m) { return m.*end == turn; });
      };
      if (at(&Mark::first) != std::end(marks)) {
        wallMs = 0;
        cpuStart = threadsCpuMs(qrn.pid());
        benchStart = threadsCpuMs(::getpid());
      }
      const auto start = std::chrono::steady_clock::now();
      if (!qrn.send(kUserLine) || !qrn.untilResult()) {
        state.SkipWithError("qrn gave no result");
        return;
      }
      wallMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (const Mark* m = at(&Mark::last); m != std::end(marks)) {
        const std::string n = std::to_string(turn);
        const double turns = m->last - m->first + 1;
        state.counters["turn_ms_" + n] = wallMs / turns;
        state.counters["qrn_cpu_ms_" + n] = (threadsCpuMs(qrn.pid()) - cpuStart) / turns;
        state.counters["bench_cpu_ms_" + n] = (threadsCpuMs(::getpid()) - benchStart) / turns;
      }
      if (const char* probe = std::getenv("QRN_BENCH_PROBE"); probe != nullptr) {
        const char* at = std::getenv("QRN_BENCH_PROBE_TURNS");
        const std::string list = "," + std::string(at ? at : "10,200") + ",";
        if (list.find("," + std::to_string(turn) + ",") != std::string::npos) {
          std::string cmd = probe;
          for (size_t p; (p = cmd.find("%p")) != std::string::npos;) cmd.replace(p, 2, std::to_string(qrn.pid()));
          for (size_t p; (p = cmd.find("%t")) != std::string::npos;) cmd.replace(p, 2, std::to_string(turn));
          [[maybe_unused]] int rc = std::system(cmd.c_str());
        }
      }
      if (turn >= 20 && turn % 10 == 0) anon.emplace_back(turn, statusKb(qrn.pid(), "RssAnon:"));
      if (turn == 10) {
        rss10 = statusKb(qrn.pid(), "VmRSS:");
        anon10 = statusKb(qrn.pid(), "RssAnon:");
        body10 = lastBody;
      }
    }
    state.counters["rss_kb_turn10"] = static_cast<double>(rss10);
    state.counters["rss_kb_turn200"] = static_cast<double>(statusKb(qrn.pid(), "VmRSS:"));
    state.counters["anon_kb_turn10"] = static_cast<double>(anon10);
    state.counters["anon_kb_turn200"] = static_cast<double>(statusKb(qrn.pid(), "RssAnon:"));
    state.counters["request_growth_kb"] = static_cast<double>(lastBody - body10) / 1024.0;
    std::vector<double> slopes;
    for (size_t i = 0; i < anon.size(); ++i) {
      for (size_t j = i + 1; j < anon.size(); ++j) {
        slopes.push_back(1024.0 * static_cast<double>(anon[j].second - anon[i].second) /
                         (anon[j].first - anon[i].first));
      }
    }
    if (!slopes.empty() && kTurns > 10) {
      std::nth_element(slopes.begin(), slopes.begin() + static_cast<ptrdiff_t>(slopes.size() / 2), slopes.end());
      const double slope = slopes[slopes.size() / 2];
      state.counters["anon_b_per_turn"] = slope;
      state.counters["anon_b_per_turn_beyond"] = slope - static_cast<double>(lastBody - body10) / (kTurns - 10);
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
BENCHMARK(BM_StartToFirstResultWithSystemBundleAsExtraCAs)->Unit(benchmark::kMillisecond)->UseRealTime();
// The conversation grows by one exchange a turn: a fixed count of turns keeps
// the measure comparable between runs.
BENCHMARK(BM_FurtherTurn)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FurtherTurnWithTodoWrite)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServerOwnTurn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LongSession)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndlessStreamEvent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn::qrn
