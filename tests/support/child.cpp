/*
 * Runs a child process for a test with pipes on all three standard streams, and looks into /proc
 * for processes that are still around. Standard output is read on the caller's thread, line by
 * line with a deadline, while a thread of its own collects standard error so that a full pipe
 * cannot block the child. Waiting first watches for the end without reaping and then collects the
 * status once, which later calls reuse. The destructor kills the whole process group, reaps the
 * child and stops the thread.
 */
#include "support/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace quarn::testing {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

int RemainingMs(SteadyClock::time_point deadline) {
  // Rounded up, so 0.3 ms left gives a wait of 1 ms instead of a poll that returns at once before
  // the deadline. The upper bound keeps the value within an int.
  auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// A write to a pipe whose reader is gone raises SIGPIPE in the writing
// thread; keep it from killing the test and report EPIPE instead.
bool WriteAll(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was already waiting belongs to someone else and must still be there afterwards.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool ok = true;
  int error = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      error = errno;
      break;
    }
    // A pipe may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok && error == EPIPE && !was_pending) {
    const timespec zero{};
    // Takes the signal that this write raised while it is still blocked. Otherwise restoring the
    // mask below would deliver it. The zero timeout means that this does not wait.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ok;
}

}  // namespace

// The mutex guards err and err_eof, which the stderr thread shares with the callers. The stdout
// buffer, the last read status and the exit status have no lock and belong to the thread that uses
// the Child.
struct Child::Impl {
  platform::Process process;
  pid_t pid = -1;
  platform::UniqueFd pidfd;  // readable once the child has ended

  std::string out_buffer;
  bool out_eof = false;
  ReadStatus last = ReadStatus::kTimeout;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string err;
  bool err_eof = false;
  std::thread err_thread;
  // One byte written here wakes the stderr thread out of its endless poll.
  platform::UniqueFd stop_read, stop_write;

  // Set once the child has been reaped; from then on its pid may be given to another process.
  std::optional<platform::ExitStatus> status;

  void DrainStderr(int fd);
  bool WaitExited(milliseconds limit);
};

void Child::Impl::DrainStderr(int fd) {
  char buf[8192];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the read, so a stop request wins over output that is still waiting.
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mu);
      err.append(buf, static_cast<std::size_t>(n));
    }
    cv.notify_all();
  }
  {
    // Reached on an error or a stop as well, so ReadAllStderr does not sit out its whole limit.
    std::lock_guard lock(mu);
    err_eof = true;
  }
  cv.notify_all();
}

// Whether the child has ended, without reaping it: Process::Wait does that.
bool Child::Impl::WaitExited(milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  if (pidfd.valid()) {
    while (true) {
      pollfd fds{pidfd.get(), POLLIN, 0};
      int rc = ::poll(&fds, 1, RemainingMs(deadline));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) break;  // fall back to polling below
    }
  }
  auto pause = milliseconds(1);
  while (true) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child in place for the later Wait. With WNOHANG and no ended child
    // the call succeeds and si_pid stays 0, which is why info is zeroed on each round.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return true;  // already reaped, or not our child: nothing to wait for
    }
    if (info.si_pid != 0) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // The pause doubles from 1 ms up to 20 ms: a quick exit is noticed early, a long wait costs
    // little.
    pause = std::min(pause * 2, milliseconds(20));
  }
}

// A failed start is reported as a test failure, not thrown. The pid then stays -1, which the other
// methods check before they touch the process.
Child::Child(std::vector<std::string> args, ChildOptions options)
    : impl_(std::make_unique<Impl>()) {
  platform::Command cmd;
  cmd.args = std::move(args);
  cmd.env = std::move(options.env);
  cmd.dir = std::move(options.dir);
  cmd.std_in = platform::Stdio::Pipe();
  cmd.std_out = platform::Stdio::Pipe();
  cmd.std_err = platform::Stdio::Pipe();
  platform::Result<platform::Process> spawned = platform::Spawn(cmd);
  if (!spawned) {
    ADD_FAILURE() << "child: cannot start " << (cmd.args.empty() ? "" : cmd.args[0]) << ": "
                  << spawned.error().message();
    impl_->last = ReadStatus::kEof;
    impl_->err_eof = true;
    return;
  }
  Impl& impl = *impl_;
  impl.process = std::move(*spawned);
  impl.pid = impl.process.Pid();
  // If the kernel gives no descriptor, pidfd stays invalid and WaitExited polls with waitid
  // instead.
  long pidfd = ::syscall(SYS_pidfd_open, impl.pid, 0);
  if (pidfd >= 0) impl.pidfd.reset(static_cast<int>(pidfd));

  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "child: cannot create a pipe";
    impl.err_eof = true;
    return;
  }
  impl.stop_read.reset(stop[0]);
  impl.stop_write.reset(stop[1]);
  // The thread works on the Impl object directly, so it has to be joined before that object is
  // destroyed.
  impl.err_thread = std::thread([&impl, fd = impl.process.Stderr().get()] { impl.DrainStderr(fd); });
}

Child::~Child() {
  Impl& impl = *impl_;
  if (impl.pid <= 0) return;
  // The group may outlive the leader (background jobs), so always kill it.
  (void)impl.process.KillGroup(SIGKILL);
  impl.process.Stdin().reset();
  // Skipped if Wait has already collected the child, since it can be reaped only once.
  if (!impl.status) impl.status = impl.process.Wait();
  if (impl.err_thread.joinable()) {
    // A process that left the group may still hold stderr open, so the end of the stream cannot be
    // relied on to finish the thread.
    char byte = 0;
    while (::write(impl.stop_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    impl.err_thread.join();
  }
}

bool Child::started() const { return impl_->pid > 0; }

pid_t Child::pid() const { return impl_->pid; }

bool Child::WriteLine(std::string_view line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data.push_back('\n');
  return Write(data);
}

bool Child::Write(std::string_view data) {
  if (impl_->pid <= 0 || !impl_->process.Stdin().valid()) return false;
  return WriteAll(impl_->process.Stdin().get(), data);
}

void Child::CloseStdin() {
  if (impl_->pid > 0) impl_->process.Stdin().reset();
}

std::optional<std::string> Child::ReadLine(milliseconds limit) {
  Impl& impl = *impl_;
  const auto deadline = SteadyClock::now() + limit;
  const int fd = impl.pid > 0 ? impl.process.Stdout().get() : -1;
  if (fd < 0) impl.out_eof = true;
  char buf[16384];
  while (true) {
    // Buffered lines are served before polling: after one read of "a\nb\n" the second call returns
    // "b" without touching the pipe, even with a limit of zero.
    if (std::size_t nl = impl.out_buffer.find('\n'); nl != std::string::npos) {
      std::string line = impl.out_buffer.substr(0, nl);
      impl.out_buffer.erase(0, nl + 1);
      impl.last = ReadStatus::kLine;
      return line;
    }
    if (impl.out_eof) {
      // Text after the last line feed counts as a line of its own; the call after that reports the
      // end.
      if (!impl.out_buffer.empty()) {
        impl.last = ReadStatus::kLine;
        return std::exchange(impl.out_buffer, {});
      }
      impl.last = ReadStatus::kEof;
      return std::nullopt;
    }
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      // An unfinished line stays in the buffer, and the next call carries on with it.
      impl.last = ReadStatus::kTimeout;
      return std::nullopt;
    }
    ssize_t n = rc < 0 ? -1 : ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      impl.out_eof = true;
      continue;
    }
    impl.out_buffer.append(buf, static_cast<std::size_t>(n));
  }
}

Child::ReadStatus Child::last_read_status() const { return impl_->last; }

std::string Child::ReadAllStderr(milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // When the limit passes first, the text collected so far is returned.
  impl_->cv.wait_for(lock, limit, [this] { return impl_->err_eof; });
  return impl_->err;
}

std::string Child::StderrSoFar() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

bool Child::Signal(int sig) {
  // Refused after reaping, because the pid could by then name another process. SignalGroup has no
  // such check, as background jobs can keep the group going after its leader.
  return impl_->pid > 0 && !impl_->status && impl_->process.Signal(sig).has_value();
}

bool Child::SignalGroup(int sig) {
  return impl_->pid > 0 && impl_->process.KillGroup(sig).has_value();
}

std::optional<int> Child::Wait(milliseconds limit) {
  Impl& impl = *impl_;
  if (impl.pid <= 0) return std::nullopt;
  if (!impl.status) {
    // A timeout stores nothing, so the caller can wait again.
    if (!impl.WaitExited(limit)) return std::nullopt;
    impl.status = impl.process.Wait();
  }
  return impl.status->code;
}

// Stays 0 until Wait has collected the child, even if a signal has already ended it.
int Child::term_signal() const { return impl_->status ? impl_->status->signal : 0; }

namespace {

// The "/proc/<pid>/stat" line, or "" once the process is gone.
std::string ReadStat(const char* pid) {
  std::string path = std::string("/proc/") + pid + "/stat";
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

bool ProcessGroupAlive(pid_t pgid) {
  if (pgid <= 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return false;
  while (dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    const std::string stat = ReadStat(entry->d_name);
    // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
    std::size_t close = stat.rfind(')');
    // Also covers a process that vanished during the scan, for which ReadStat returns an empty
    // text.
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &group) != 3) continue;
    // Zombies do not count: a group whose members have all ended but are not yet reaped is taken
    // as gone.
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

bool WaitProcessGroupGone(pid_t pgid, milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  // The state is checked before the deadline, so a limit of zero still gives one real check.
  while (ProcessGroupAlive(pgid)) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

bool WaitProcessGone(pid_t pid, milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return true;
    const std::string stat = ReadStat(std::to_string(pid).c_str());
    std::size_t close = stat.rfind(')');
    // The state letter is two places after the last parenthesis: in "42 (a) b) Z 1" that finds "Z"
    // although the name holds a parenthesis itself.
    if (close != std::string::npos && close + 2 < stat.size() &&
        (stat[close + 2] == 'Z' || stat[close + 2] == 'X')) {
      return true;
    }
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

bool ProcessWithArgumentAlive(std::string_view arg) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadStat(pid.c_str());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string args;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) args.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The kernel separates the arguments with NUL bytes. Each is compared whole, so looking for
    // "30" finds "sleep 30" but not "sleep 300".
    for (std::size_t start = 0; start < args.size() && !found;) {
      std::size_t end = args.find('\0', start);
      if (end == std::string::npos) end = args.size();
      found = std::string_view(args).substr(start, end - start) == arg;
      start = end + 1;
    }
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

bool WaitProcessWithArgument(std::string_view arg, bool alive, milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  // The flag picks the direction: true waits for such a process to appear, false for the last one
  // to go.
  while (ProcessWithArgumentAlive(arg) != alive) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

}  // namespace quarn::testing
