#include "cmd/qrn/entry.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fmt/core.h>

#include "cmd/qrn/cli.h"
#include "cmd/qrn/internal.h"
#include "cmd/qrn/server.h"
#include "platform/env/env.h"
#include "platform/file/descriptor.h"
#include "platform/http/client.h"
#include "platform/process/process.h"
#include "tool/builtin/bash/sandboxexec/seccomp_helper.h"

namespace quarn::qrn {

using platform::Context;

namespace {

// Start-up and exit messages: a failed write has nowhere to be reported.
void writeFd(int fd, std::string_view text) { platform::IgnoreResult(platform::WriteAll(fd, text)); }

// SIGTERM ends the process at once, whatever the input loop is doing: the
// shutdown gets this long, and then a line still being written this long to
// be finished. A host that has stopped reading stdout cannot hold the
// process beyond both.
constexpr auto kTermShutdownWait = std::chrono::milliseconds(500);
constexpr auto kTermLineWait = std::chrono::milliseconds(250);
// What the commands left running ends with the session: asked with SIGTERM,
// then killed after this long (less on SIGTERM, which exits at once).
constexpr auto kOrphanGrace = std::chrono::seconds(1);
constexpr auto kTermOrphanGrace = std::chrono::milliseconds(200);

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Takes SIGINT and SIGTERM from a signalfd on a thread of its own. Main
// blocks the two in every thread from early on (children get a clean mask
// when they are spawned), so a signal sent during start-up waits for the
// watcher instead of killing the process.
class SignalWatcher {
 public:
  explicit SignalWatcher(RuntimeServer& server) : server_(server) {
    const sigset_t set = watchedSignals();
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd_ >= 0 && stopFd_ >= 0) thread_ = std::thread([this] { watch(); });
  }

  ~SignalWatcher() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
      thread_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
  }

 private:
  void watch() {
    for (;;) {
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      const ssize_t n = ::read(signalFd_, &info, sizeof info);
      if (n != static_cast<ssize_t>(sizeof info)) continue;
      if (info.ssi_signo == SIGINT) {
        server_.interrupt(Context::Background(), "");
      } else if (info.ssi_signo == SIGTERM) {
        // The shutdown may wait for a forwarder stuck on a full stdout, so
        // it runs on a task of its own and gets a bounded wait.
        server_.shutdownInBackground();
        server_.waitShutdownFor(kTermShutdownWait);
        // No new line starts from here on; one that is being written gets
        // a moment to be finished.
        [[maybe_unused]] const bool held = server_.writer().holdForExit(kTermLineWait);
        platform::EndOrphanedChildren(kTermOrphanGrace);
        ::_exit(kExitOK);
      }
    }
  }

  RuntimeServer& server_;
  int signalFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace

int Main(std::span<const std::string> args, client::SessionFactory newSession) {
  // Before anything else: children, and the sandbox deciding whether this
  // executable can serve as its helper, read it.
  platform::IgnoreResult(platform::Setenv("QUARN_RUNTIME_KIND", "qrn"));  // a valid name always sets

  if (sandboxexec::SeccompHelperOutcome helper = sandboxexec::HandleSandboxSeccompHelper(args); helper.handled) {
    writeFd(STDERR_FILENO,
            fmt::format("qrn sandbox helper: {}\n", helper.error ? helper.error->message() : std::string("failed")));
    return kExitRunError;
  }

  // Blocked for the rest of the process, never unblocked: a signal that
  // arrives after the watcher has stopped is dropped at exit instead of
  // ending the process in place of its exit code.
  const sigset_t watched = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);

  auto cli = parseRuntimeCLI(args);
  if (!cli) {
    writeFd(STDERR_FILENO, fmt::format("qrn: {}\n", cli.error().message()));
    return kExitUsage;
  }
  if (cli->ShowHelp) {
    writeFd(STDOUT_FILENO, usageText());
    return kExitOK;
  }
  if (cli->ShowVersion) {
    writeFd(STDOUT_FILENO, fmt::format("{} (qrn)\n", kVersion));
    return kExitOK;
  }

  // What a command leaves running comes back to this process, which ends it
  // with the session instead of leaving it to outlive qrn.
  platform::IgnoreResult(platform::BecomeChildSubreaper());
  // The guard of the children starts now, beside the rest of the start-up,
  // instead of in front of the first git.
  platform::PrepareSpawning();

  // A host that stops reading makes a write fail with EPIPE instead of
  // killing the process, so the server can shut down in order.
  std::signal(SIGPIPE, SIG_IGN);

  // The HTTP engine's library loads beside the start-up, so the first
  // request rarely waits for it; --version and the sandbox helper never
  // load it.
  std::jthread preloadHTTP(platform::http::PreloadLibrary);

  ServerConfig config;
  config.inputFd = STDIN_FILENO;
  config.stderrLines = stderrSink();
  config.writer = std::make_shared<JSONWriter>(STDOUT_FILENO);
  config.baseConfig = std::move(*cli);
  config.newSession = std::move(newSession);

  platform::Result<void> result;
  {
    RuntimeServer server(std::move(config));
    SignalWatcher watcher(server);
    result = server.run(Context::Background());
  }
  platform::EndOrphanedChildren(kOrphanGrace);
  if (!result) {
    writeFd(STDERR_FILENO, fmt::format("qrn: {}\n", result.error().message()));
    return kExitRunError;
  }
  return kExitOK;
}

}  // namespace quarn::qrn
