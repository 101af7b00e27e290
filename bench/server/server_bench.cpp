// Control requests through the qrn server as a host sends them: JSON lines
// on the server's standard input, answers read from its standard output.
// "InProcess" runs the server in this process on two pipes; "Process" drives
// the built qrn binary. A round trip writes one line and reads its answer;
// a batch writes 100,000 lines while the answers are read. The batch's
// "rss_before_kb" and "rss_after_kb" counters are the server's resident set
// after a warm-up and after the last batch: they stay flat when a request
// leaves nothing behind.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/qrn/server.h"
#include "quarn/client/session.h"
#include "common/resident_memory.h"
#include "platform/file/descriptor.h"
#include "platform/process/process.h"

namespace quarn::qrn {
namespace {

constexpr int kBatch = 100000;
constexpr int kWarmup = 10000;

// A request the server answers at once, without a session.
std::string requestLine(int n) {
  return R"({"type":"control_request","request_id":"r)" + std::to_string(n) +
         R"(","request":{"subtype":"cancel_async_message"}})" + "\n";
}

// Reads answer lines from |fd|.
class LineCounter {
 public:
  explicit LineCounter(int fd) : fd_(fd) {}
  // Reads until |lines| more line ends have arrived; false at end of file.
  bool Skip(int lines) {
    while (lines > 0) {
      if (pos_ == len_) {
        const ssize_t n = platform::RetryOnEintr([&] { return ::read(fd_, buf_, sizeof buf_); });
        if (n <= 0) return false;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const void* nl = std::memchr(buf_ + pos_, '\n', len_ - pos_);
      if (nl == nullptr) {
        pos_ = len_;
        continue;
      }
      pos_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_) + 1;
      --lines;
    }
    return true;
  }

 private:
  int fd_;
  char buf_[64 * 1024];
  size_t pos_ = 0, len_ = 0;
};

// The server of this process on two pipes, with the factory of the real binary.
class InProcess {
 public:
  InProcess() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    input_.reset(in[0]);
    toServer_.reset(in[1]);
    fromServer_.reset(out[0]);
    output_.reset(out[1]);
    ServerConfig config;
    config.inputFd = input_.get();
    config.stderrLines = [](std::string_view) {};
    config.writer = std::make_shared<JSONWriter>(output_.get());
    config.baseConfig.InputFormat = std::string(kInputFormatStreamJSON);
    config.newSession = client::NewSession;
    server_ = std::make_unique<RuntimeServer>(std::move(config));
    runner_ = std::thread([this] { (void)server_->run(platform::Context::Background()); });
  }
  ~InProcess() {
    toServer_.reset();     // end of input
    fromServer_.reset();   // a late write fails instead of filling the pipe
    runner_.join();
    server_.reset();
  }
  int writeFd() const { return toServer_.get(); }
  int readFd() const { return fromServer_.get(); }
  long residentKb() const { return bench::ResidentKb(); }

 private:
  platform::UniqueFd input_, toServer_, fromServer_, output_;
  std::unique_ptr<RuntimeServer> server_;
  std::thread runner_;
};

// The built qrn binary on pipes.
class Process {
 public:
  Process() {
    platform::Command cmd;
    cmd.args = {QRN_BINARY};
    cmd.std_in = platform::Stdio::Pipe();
    cmd.std_out = platform::Stdio::Pipe();
    auto p = platform::Spawn(cmd);
    if (!p) std::abort();
    process_ = std::move(*p);
  }
  ~Process() {
    process_.Stdin().reset();
    LineCounter rest(readFd());
    while (rest.Skip(1)) {
    }
    (void)process_.Wait();
  }
  int writeFd() { return process_.Stdin().get(); }
  int readFd() { return process_.Stdout().get(); }
  long residentKb() const { return bench::ResidentKb(process_.Pid()); }

 private:
  platform::Process process_;
};

bool writeLines(int fd, std::string_view data) { return platform::WriteAll(fd, data).has_value(); }

template <class Server>
void BM_ControlRoundTrip(benchmark::State& state) {
  Server server;
  LineCounter answers(server.readFd());
  int n = 0;
  for (auto _ : state) {
    if (!writeLines(server.writeFd(), requestLine(n++)) || !answers.Skip(1)) {
      state.SkipWithError("the server stopped answering");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// 100,000 requests in one go per iteration: a writer thread sends them all
// while this thread reads the answers.
template <class Server>
void BM_ControlBatch(benchmark::State& state) {
  Server server;
  LineCounter answers(server.readFd());
  std::string warmup, batch;
  for (int i = 0; i < kBatch; ++i) (i < kWarmup ? warmup : batch) += requestLine(i);
  batch = warmup + batch;
  auto send = [&](std::string_view lines, int count) {
    std::jthread writer([&] { (void)writeLines(server.writeFd(), lines); });
    return answers.Skip(count);
  };
  if (!send(warmup, kWarmup)) {
    state.SkipWithError("the server stopped answering");
    return;
  }
  const long before = server.residentKb();
  for (auto _ : state) {
    if (!send(batch, kBatch)) {
      state.SkipWithError("the server stopped answering");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["rss_before_kb"] = static_cast<double>(before);
  state.counters["rss_after_kb"] = static_cast<double>(server.residentKb());
}

struct IgnoreSigpipe {
  IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignoreSigpipe;

BENCHMARK(BM_ControlRoundTrip<InProcess>)->Name("BM_ControlRoundTrip/InProcess")->UseRealTime();
BENCHMARK(BM_ControlRoundTrip<Process>)->Name("BM_ControlRoundTrip/Process")->UseRealTime();
BENCHMARK(BM_ControlBatch<InProcess>)
    ->Name("BM_ControlBatch/InProcess")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ControlBatch<Process>)
    ->Name("BM_ControlBatch/Process")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quarn::qrn
