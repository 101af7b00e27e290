/*
 * Starts child processes and sees them through to their exit status. Spawn checks the command,
 * opens the descriptors and hands a plan to childguard::ForkExec. The resulting Process owns a
 * State holding the pid, a pidfd and the parent's pipe ends. Wait and Run both go through
 * State::supervise, one poll loop that moves pipe data, applies cancellation and time limits, and
 * reaps the child as its last act. Until that reap the pid, and so the group id, cannot be reused,
 * which is what the group kills in the loop rely on. The stored outcome then answers later Wait
 * and Status calls.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// This C library's header lacks C++ linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/process/child_guard_internal.h"
#include "platform/text/text.h"

namespace quarn::platform {
namespace {

using std::chrono::milliseconds;

// Empty when |file| is an executable regular file (or other non-directory).
std::string findExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return "stat " + file + ": " + ErrnoText(errno);
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  // AT_EACCESS tests the effective ids, the ones exec itself uses; plain access rules would test
  // the real ids.
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {};
  int err = errno;
  // ENOSYS or EPERM here can mean that the kernel or a sandbox refused the query, not that the
  // file is off limits, so the mode bits decide instead. Mode 0644 & 0111 is 0 and ends in EACCES;
  // 0755 & 0111 is nonzero and passes.
  if (err != ENOSYS && err != EPERM) return ErrnoText(err);
  if ((st.st_mode & 0111) != 0) return {};
  return ErrnoText(EACCES);
}

std::string execError(std::string_view name, std::string_view why) {
  return "exec: " + Quote(name) + ": " + std::string(why);
}

// Null for a signal not listed; ExitStatus::String then prints the number instead.
const char* signalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

// Keeps the last entry of each key, in the order of those last entries.
Result<std::vector<std::string>> dedupEnv(const std::vector<std::string>& env) {
  // Walking backwards makes the first sight of a key its last entry. {"A=1", "B=2", "A=3"}
  // collects A=3, B=2, skips A=1, and the final reverse gives {"B=2", "A=3"}. The set holds views
  // into |env|, which stays unchanged meanwhile.
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string& kv = *it;
    if (kv.find('\0') != std::string::npos) return Fail("exec: environment variable contains NUL");
    size_t eq = kv.find('=', kv.empty() ? 0 : 1);  // a leading '=' belongs to the key
    std::string_view key = eq == std::string::npos ? std::string_view(kv) : std::string_view(kv).substr(0, eq);
    // An entry without '=' has no key to compare, so it is kept even when repeated.
    if (eq != std::string::npos && !seen.insert(key).second) continue;
    out.push_back(kv);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Converts a wait to poll's milliseconds. Rounding up matters: 0.4 ms cut down to 0 would make
// poll return at once and the loop spin until the time came. The cap of 1 << 30 ms (about 12 days)
// keeps the value inside int; a longer wait wakes early and is computed again.
int durationMs(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

// How long a cancelled Run still reads pipes that survived the group kill
// (held by a process that left the group).
constexpr auto kPostKillPipeWait = std::chrono::seconds(5);

// What supervise needs to feed and drain the pipes of one Run. Everything here is borrowed: the
// descriptors belong to Process::State, the input and callbacks to Run's options, and the result
// to Run's frame, so all of them must outlive the supervise call.
struct RunIo {
  int in = -1;  // parent's non-blocking write end, -1 once closed
  std::string_view input;
  size_t written = 0;
  // Closing goes through these owners, so that the State sees the descriptor as gone too; |in| is
  // a plain copy of the number.
  UniqueFd* inOwner = nullptr;
  UniqueFd* outOwner = nullptr;
  UniqueFd* errOwner = nullptr;
  RunOutput* result = nullptr;
  size_t limit = 0;
  const std::function<void(std::string_view)>* onStdout = nullptr;
  const std::function<void(std::string_view)>* stdoutSink = nullptr;

  // Stdin is left out on purpose: input that the child never read must not hold up the end of a
  // Run.
  bool outputsOpen() const { return outOwner->valid() || errOwner->valid(); }
};

// One read per readiness report; poll tells when there is more.
void readInto(UniqueFd& fd, std::string& dst, bool& truncated, size_t limit,
              const std::function<void(std::string_view)>* onRead = nullptr) {
  char discard[16384];
  ssize_t n;
  // Room left under the limit. With limit 100 and 90 bytes kept, at most 10 more are read into
  // |dst|; what follows goes to |discard|. Draining past the limit keeps the child from blocking
  // on a full pipe.
  size_t room = limit > dst.size() ? limit - dst.size() : 0;
  if (room > 0) {
    size_t chunk = std::min<size_t>(room, 65536);
    size_t old = dst.size();
    // Grows the string first so read can write straight into it, then cuts it back to what
    // arrived; on end of file or error the size returns to |old|.
    dst.resize(old + chunk);
    n = ::read(fd.get(), dst.data() + old, chunk);
    dst.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    // The view points into |dst|, which the next read may reallocate, so the callback must copy
    // what it wants to keep.
    if (n > 0 && onRead != nullptr && *onRead) (*onRead)(std::string_view(dst).substr(old));
  } else {
    n = ::read(fd.get(), discard, sizeof discard);
    // Set when a byte beyond the limit really arrives; output that ends exactly at the limit does
    // not count as truncated.
    if (n > 0) truncated = true;
  }
  if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) return;
  fd.reset();  // end of file or a read error: the stream is finished
}

// As readInto, every piece handed to |sink| and none kept.
void readIntoSink(UniqueFd& fd, const std::function<void(std::string_view)>& sink) {
  char buf[65536];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) sink(std::string_view(buf, static_cast<size_t>(n)));
  if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) return;
  fd.reset();
}

// Writes until the pipe is full or the input ends. On EAGAIN the descriptor stays open and
// |written| marks where the next POLLOUT resumes. Otherwise the pipe is closed, which is how the
// child learns that its input is complete.
void writeInput(RunIo& io) {
  while (io.written < io.input.size()) {
    size_t chunk = std::min<size_t>(io.input.size() - io.written, 65536);
    ssize_t n = ::write(io.in, io.input.data() + io.written, chunk);
    if (n > 0) {
      io.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    break;  // EPIPE: the child stopped reading, which is its right
  }
  io.inOwner->reset();
  io.in = -1;
}

// Blocks SIGPIPE on this thread while feeding a child's stdin, and drops a
// SIGPIPE raised meanwhile, so a child that closes its stdin early cannot
// kill the server.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending before the guard belongs to somebody else. The destructor then drains
    // nothing, since standard signals do not queue and the two could not be told apart.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      struct timespec zero {};
      // The zero timeout makes this a poll: it takes a pending SIGPIPE and returns at once when
      // there is none. It must come before the old mask is restored, because unblocking would
      // deliver the signal.
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

}  // namespace

// For example "exit status 3", "signal: segmentation fault (core dumped)", or "signal: signal 40"
// for a number without a name.
std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* text = signalText(signal);
  std::string out = "signal: " + (text ? std::string(text) : "signal " + std::to_string(signal));
  if (core_dumped) out += " (core dumped)";
  return out;
}

// All that belongs to one child. It is held by pointer, so the mutexes and the pipe ends keep
// their addresses when a Process is moved, and dropping it ends a child that was never waited for.
struct Process::State {
  pid_t pid = -1;
  UniqueFd pidfd;
  std::string path;
  UniqueFd in, out, err;
  std::optional<TimePoint> deadline;
  int interruptSignal = SIGTERM;
  Clock::duration killGrace{};
  std::optional<Clock::duration> waitDelay;
  // Whether the group is killed once |waitDelay| has run out after a normal exit, or the remaining
  // members are left running.
  bool killAfterWaitDelay = false;

  // Held for the whole of supervise, which can take as long as the child runs. |outcomeMu| is held
  // just to read or store the result, so Status never waits for the child. Where both are needed,
  // |waitMu| is taken first.
  std::mutex waitMu;  // one waiter at a time
  mutable std::mutex outcomeMu;
  std::optional<Result<ExitStatus>> outcome;
  // Set by reap. From then on the pid may name another process, and the destructor must not signal
  // it.
  std::atomic<bool> reaped{false};

  ~State() {
    // The pid test matters: with the initial -1, kill would address every process this one may
    // signal. The second kill reaches a leader that moved itself out of its group.
    if (pid > 0 && !reaped.load()) {
      // The leader is not reaped yet, so its group id cannot have been reused.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap();
    }
    // Comes after the reap, so the guard still knows the child while it can be running.
    childguard::Release(pid);
  }

  // Falls back to the leader alone when the group cannot be signalled.
  Result<void> killGroup(int sig) const {
    if (::kill(-pid, sig) == 0) return {};
    return signalSelf(sig);
  }

  // The pidfd stands for this very process, not for its number, so a reused pid is never hit. Once
  // the child has been reaped the send fails with ESRCH.
  Result<void> signalSelf(int sig) const {
    if (::pidfd_send_signal(pidfd.get(), sig, nullptr, 0) == 0) return {};
    if (errno == ESRCH) return Fail("process: process already finished");
    return Fail("process: signal: " + ErrnoText(errno));
  }

  // Blocks until the leader has exited, then collects it, which frees the pid. Callers first see
  // the exit through the pidfd or send SIGKILL, so the wait is normally short. Group kills by
  // number have to happen before this call.
  ExitStatus reap() {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    reaped.store(true);
    ExitStatus st;
    if (rc != 0) return st;  // someone else reaped it; nothing is known
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signal = info.si_status;
      st.core_dumped = info.si_code == CLD_DUMPED;
    }
    return st;
  }

  Result<ExitStatus> supervise(const Context& ctx, RunIo* io);
};

// Waits for the leader (and, for Run, the output pipes) while watching the
// context and the time limit; never polls on a timer while nothing happens.
Result<ExitStatus> Process::State::supervise(const Context& ctx, RunIo* io) {
  // Phases move forward only: kRunning to kTerminating when there is a grace period, else straight
  // to kKilled. |exited| is tracked apart from them, because the leader can be gone while other
  // members still hold the pipes.
  enum class Phase { kRunning, kTerminating, kKilled };
  Phase phase = Phase::kRunning;
  // Set when cancellation or the time limit ended the run; it turns the result into an error even
  // if the child then exits with code 0.
  std::optional<Error> ended;
  TimePoint killAt{}, pipeDeadline{}, exitedAt{};
  bool exited = false;

  // Lets a cancellation from another thread interrupt poll.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  bool cancelSeen = false;
  Context::Registration reg;
  if (wake->valid()) {
    // The callback keeps the eventfd alive, so a late call never writes to a
    // closed (or reused) descriptor.
    reg = ctx.OnDone([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake->get(), &one, sizeof one);
    });
  }

  std::optional<SigpipeGuard> sigpipe;
  // Only feeding stdin can raise SIGPIPE here. The guard lives until this function returns, so
  // callbacks run with the signal blocked as well.
  if (io != nullptr && io->in >= 0) sigpipe.emplace();

  // Starts the ending. With a grace of 2 s the group gets the interrupt signal now and SIGKILL 2 s
  // later; with none, or when the interrupt signal is SIGKILL already, it is killed at once. Pipes
  // still open after the kill are read for |waitDelay| but at most 5 s: a delay of 1 s gives 1 s,
  // 30 s or none gives 5 s.
  auto terminate = [&](TimePoint now) {
    if (killGrace > Clock::duration::zero() && interruptSignal != SIGKILL) {
      IgnoreResult(killGroup(interruptSignal));
      phase = Phase::kTerminating;
      killAt = now + killGrace;
    } else {
      IgnoreResult(killGroup(SIGKILL));
      phase = Phase::kKilled;
      pipeDeadline = now + std::min<Clock::duration>(waitDelay.value_or(kPostKillPipeWait), kPostKillPipeWait);
    }
  };

  // Each round first acts on what is known, then builds the poll set and timeout from the
  // resulting state, then handles what poll reported. The exits at the top therefore see the
  // events of the previous round.
  for (;;) {
    TimePoint now = Clock::now();
    // Wait passes no |io|, so for it the exit of the leader is enough; Run also waits for both
    // output pipes to close.
    bool ioOpen = io != nullptr && io->outputsOpen();

    if (exited && !ioOpen) {
      // Members that ignored the interrupt signal do not outlive the call.
      if (phase == Phase::kTerminating) IgnoreResult(killGroup(SIGKILL));
      break;
    }
    // This also applies after the leader has exited while its pipes are still open. Restricting it
    // to kRunning means |ended| is set once, and a cancellation seen in the same round as the
    // deadline wins.
    if (phase == Phase::kRunning) {
      if (cancelSeen || (!wake->valid() && ctx.Done())) {
        ended = ctx.Err().value_or(Canceled());
        terminate(now);
      } else if (deadline && now >= *deadline) {
        ended = DeadlineExceeded();
        terminate(now);
      }
    }
    if (phase == Phase::kTerminating && now >= killAt) {
      IgnoreResult(killGroup(SIGKILL));
      phase = Phase::kKilled;
      pipeDeadline = now + std::min<Clock::duration>(waitDelay.value_or(kPostKillPipeWait), kPostKillPipeWait);
    }
    // Stops waiting for pipes that a background member inherited. Leader gone at 4 s with a delay
    // of 2 s: the loop ends at 6 s with the leader's own status and no error. Without a delay the
    // read goes on until the pipes close or the run is ended.
    if (exited && phase == Phase::kRunning && waitDelay && now >= exitedAt + *waitDelay) {
      // The leader is not reaped yet, so its group id still names this group.
      if (killAfterWaitDelay) IgnoreResult(killGroup(SIGKILL));
      break;
    }
    if (exited && phase == Phase::kKilled && now >= pipeDeadline) break;

    // Five is the maximum: pidfd, eventfd, stdin, stdout, stderr. An index left at -1 means that
    // the descriptor is not in this round's set.
    pollfd fds[5];
    int nfds = 0, iPid = -1, iWake = -1, iIn = -1, iOut = -1, iErr = -1;
    // A pidfd stays readable once the process has exited; polling it again would return at once
    // every time.
    if (!exited) {
      iPid = nfds;
      fds[nfds++] = {pidfd.get(), POLLIN, 0};
    }
    // Nobody reads the eventfd back to zero, so it too must leave the set once the cancellation
    // has been acted on.
    if (phase == Phase::kRunning && wake->valid()) {
      iWake = nfds;
      fds[nfds++] = {wake->get(), POLLIN, 0};
    }
    if (io != nullptr) {
      if (io->in >= 0) {
        iIn = nfds;
        fds[nfds++] = {io->in, POLLOUT, 0};
      }
      if (io->outOwner->valid()) {
        iOut = nfds;
        fds[nfds++] = {io->outOwner->get(), POLLIN, 0};
      }
      if (io->errOwner->valid()) {
        iErr = nfds;
        fds[nfds++] = {io->errOwner->get(), POLLIN, 0};
      }
    }

    // The nearest moment at which the checks at the top could change their answer; with none, poll
    // sleeps until a descriptor reports.
    std::optional<TimePoint> until;
    auto earliest = [&](TimePoint t) { until = until ? std::min(*until, t) : t; };
    if (phase == Phase::kRunning && deadline) earliest(*deadline);
    if (phase == Phase::kTerminating) earliest(killAt);
    if (exited && phase == Phase::kRunning && waitDelay) earliest(exitedAt + *waitDelay);
    if (exited && phase == Phase::kKilled) earliest(pipeDeadline);
    int timeout = until ? durationMs(*until - now) : -1;
    // Without an eventfd the context cannot wake poll, so it is looked at every 50 ms.
    if (phase == Phase::kRunning && !wake->valid()) timeout = timeout < 0 ? 50 : std::min(timeout, 50);

    int rc = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Cannot watch anything any more: finish the child off rather than leak it.
      IgnoreResult(killGroup(SIGKILL));
      break;
    }
    // Poll may have slept for long; |exitedAt| has to be the time after it, or the wait delay
    // would seem partly used up.
    now = Clock::now();
    // Any bit counts, not just POLLIN: a closed pipe may report POLLHUP or POLLERR alone, and the
    // read or write that follows finds out and closes our end.
    if (iPid >= 0 && fds[iPid].revents != 0) {
      exited = true;
      exitedAt = now;
    }
    if (iWake >= 0 && fds[iWake].revents != 0) cancelSeen = true;
    if (iIn >= 0 && fds[iIn].revents != 0) writeInput(*io);
    if (iOut >= 0 && fds[iOut].revents != 0) {
      // With a sink, stdout is passed on without being kept, so |std_out| stays empty and the
      // output limit does not apply to it. Stderr is always collected.
      if (io->stdoutSink != nullptr && *io->stdoutSink) {
        readIntoSink(*io->outOwner, *io->stdoutSink);
      } else {
        readInto(*io->outOwner, io->result->std_out, io->result->out_truncated, io->limit, io->onStdout);
      }
    }
    if (iErr >= 0 && fds[iErr].revents != 0) {
      readInto(*io->errOwner, io->result->std_err, io->result->err_truncated, io->limit);
    }
  }

  reg.Stop();
  ExitStatus st = reap();
  // The error still carries the exit status as its detail, which Wait, Status and Run fetch with
  // As<ExitStatus>. The context's own cause is added only if it differs from the reason already
  // listed.
  if (ended) {
    std::vector<Error> causes{*ended};
    if (std::optional<Error> cause = ctx.Cause(); cause && !(*cause == *ended)) causes.push_back(*cause);
    return Fail(Error::WithDetail(ended->message(), st, std::move(causes)));
  }
  return st;
}

Process::Process() = default;
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::Pid() const { return state_ ? state_->pid : -1; }

const std::string& Process::Path() const {
  static const std::string kEmpty;
  return state_ ? state_->path : kEmpty;
}

// These three need a started Process; unlike Pid and Path they do not check for a missing state.
UniqueFd& Process::Stdin() { return state_->in; }
UniqueFd& Process::Stdout() { return state_->out; }
UniqueFd& Process::Stderr() { return state_->err; }

// Cannot be cancelled, but the command's own time limit still applies. When that ends the child,
// the status is taken from the error and the reason is dropped.
ExitStatus Process::Wait() {
  Result<ExitStatus> r = Wait(Context::Background());
  if (r) return *r;
  const ExitStatus* st = r.error().As<ExitStatus>();
  return st ? *st : ExitStatus{};
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (!state_) return Fail("process: not started");
  std::lock_guard lock(state_->waitMu);
  {
    std::lock_guard o(state_->outcomeMu);
    // The first finished wait decides: later callers get its result, errors included, whatever
    // context they pass.
    if (state_->outcome) return *state_->outcome;
  }
  Result<ExitStatus> r = state_->supervise(ctx, nullptr);
  std::lock_guard o(state_->outcomeMu);
  state_->outcome = r;
  return r;
}

Result<void> Process::KillGroup(int sig) const {
  if (!state_) return Fail("process: not started");
  return state_->killGroup(sig);
}

Result<void> Process::Signal(int sig) const {
  if (!state_) return Fail("process: not started");
  return state_->signalSelf(sig);
}

// Empty until a wait has finished; an exited child that nobody waited for still has no status
// here. A child ended by cancellation or time limit reports the status held in the error.
std::optional<ExitStatus> Process::Status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->outcomeMu);
  if (!state_->outcome) return std::nullopt;
  if (*state_->outcome) return **state_->outcome;
  const ExitStatus* st = state_->outcome->error().As<ExitStatus>();
  return st ? std::optional<ExitStatus>(*st) : std::nullopt;
}

Result<std::string> LookPath(std::string_view file, std::optional<std::string_view> path) {
  std::string name(file);
  // A name with a slash is a path already and is returned as given, without a search.
  if (name.find('/') != std::string::npos) {
    std::string why = findExecutable(name);
    if (why.empty()) return name;
    return Fail(execError(name, why));
  }
  std::string fromEnv;
  if (!path) fromEnv = GetenvOr("PATH", "");
  std::string_view list = path ? *path : std::string_view(fromEnv);
  if (!name.empty()) {
    size_t i = 0;
    // For "/usr/bin::/bin" the entries are "/usr/bin", "" and "/bin"; an empty one means the
    // current directory. The last entry has no ':' after it, so |j| is npos and ends the loop.
    for (;;) {
      size_t j = list.find(':', i);
      std::string_view dir = list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      if (dir.empty()) dir = ".";
      std::string candidate = Clean(std::string(dir) + "/" + name);
      if (findExecutable(candidate).empty()) {
        // A hit through a relative entry stops the search with an error instead of running a
        // program that depends on where the process happens to be.
        if (candidate.front() != '/') {
          return Fail(execError(name, "cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  return Fail(execError(name, "executable file not found in $PATH"));
}

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(MakePathError("readlink", "/proc/self/exe", errno));
  // readlink adds no terminator and returns the length, so the buffer is cut to it.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Everything Spawn opens on the parent's side, closed on every way out.
struct SpawnFds {
  std::vector<UniqueFd> owned;  // child ends, opened files, temporary copies
  // Takes ownership and gives back the bare number for the plan. The descriptors close when Spawn
  // returns, after the fork: if the parent kept the child's write end, its own reads would never
  // see end of file.
  int adopt(int fd) {
    owned.emplace_back(fd);
    return fd;
  }
};

// Returns the descriptor the child is to get as |target|, or -1 to keep the inherited one. Opened
// files and the child's pipe end are adopted by |fds|; a kFd descriptor remains the caller's. Only
// kPipe fills |parentEnd|.
Result<int> openStdio(const Stdio& s, int target, SpawnFds& fds, UniqueFd& parentEnd) {
  switch (s.kind) {
    case Stdio::Kind::kInherit:
      return -1;
    case Stdio::Kind::kNull: {
      int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Fail(MakePathError("open", "/dev/null", errno));
      return fds.adopt(fd);
    }
    case Stdio::Kind::kFile: {
      int flags = target == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC));
      if (hasNul(s.path)) return Fail(MakePathError("open", s.path, EINVAL));
      int fd = ::open(s.path.c_str(), flags | O_CLOEXEC, 0666);
      if (fd < 0) return Fail(MakePathError("open", s.path, errno));
      return fds.adopt(fd);
    }
    case Stdio::Kind::kFd:
      if (s.fd < 0 || ::fcntl(s.fd, F_GETFD) < 0) {
        return Fail("process: descriptor " + std::to_string(s.fd) + ": " + ErrnoText(EBADF));
      }
      return s.fd;
    case Stdio::Kind::kPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return Fail("process: pipe: " + ErrnoText(errno));
      // The child reads stdin and writes the other two, so the pipe is turned round for target 0.
      int childEnd = target == 0 ? p[0] : p[1];
      int parent = target == 0 ? p[1] : p[0];
      parentEnd.reset(parent);
      return fds.adopt(childEnd);
    }
  }
  return -1;
}


}  // namespace

// Checks what it can before the fork, because a failure afterwards comes back as a bare errno. The
// plan holds raw pointers into |path|, |env|, |argv| and |cmd|, so none of them may change until
// ForkExec has returned.
Result<Process> Spawn(const Command& cmd) {
  if (cmd.args.empty()) return Fail("exec: no command");

  std::vector<std::string> env;
  if (cmd.env) {
    auto deduped = dedupEnv(*cmd.env);
    if (!deduped) return Fail(deduped.error());
    env = std::move(*deduped);
  } else {
    env = Environ();  // taken under the environment lock
  }

  std::string path;
  const std::string& name = cmd.args[0];
  if (name.find('/') != std::string::npos) {
    path = name;
  } else {
    // The PATH the child will see decides the search; this process's own is used only if the
    // child's environment has none.
    std::optional<std::string_view> childPath = LookupEnv(env, "PATH");
    auto found = childPath ? LookPath(name, *childPath) : LookPath(name);
    if (!found) return Fail(found.error());
    path = std::move(*found);
  }

  // The system calls take C strings and would stop at a NUL, running or passing something shorter
  // than what was asked for.
  bool nul = hasNul(path) || hasNul(cmd.dir) || (cmd.argv0 && hasNul(*cmd.argv0));
  for (const std::string& a : cmd.args) nul = nul || hasNul(a);
  if (nul) return Fail(MakePathError("fork/exec", path, EINVAL));

  if (!cmd.dir.empty()) {
    // The child cannot tell a bad directory from a bad program; say which.
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return Fail(MakePathError("chdir", cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(MakePathError("chdir", cmd.dir, ENOTDIR));
  }

  auto state = std::make_unique<Process::State>();
  SpawnFds fds;
  const Stdio* stdio[3] = {&cmd.std_in, &cmd.std_out, &cmd.std_err};
  UniqueFd* parentEnds[3] = {&state->in, &state->out, &state->err};
  // Targets are 0 to 2 plus one per extra descriptor: two extras make |firstFree| 5 and land on 3
  // and 4.
  const int firstFree = 3 + static_cast<int>(cmd.extra_fds.size());
  std::vector<int> sources(static_cast<size_t>(firstFree), -1);
  for (int t = 0; t < 3; ++t) {
    auto src = openStdio(*stdio[t], t, fds, *parentEnds[t]);
    if (!src) return Fail(src.error());
    sources[static_cast<size_t>(t)] = *src;
  }
  for (size_t i = 0; i < cmd.extra_fds.size(); ++i) {
    int fd = cmd.extra_fds[i];
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
      return Fail("process: descriptor " + std::to_string(fd) + ": " + ErrnoText(EBADF));
    }
    sources[3 + i] = fd;
  }

  childguard::ExecPlan plan;
  plan.firstFree = firstFree;
  plan.sources.assign(sources.begin(), sources.end());
  // Take stdout from descriptor 2 and stderr from 1. Applied in order, 2 onto 1 would destroy the
  // source of the second step; with both copied to numbers from 3 up, the order no longer matters.
  for (int t = 0; t < firstFree; ++t) {
    int src = plan.sources[static_cast<size_t>(t)];
    if (src < 0 || src >= firstFree) continue;
    // A source inside the target range could be overwritten by an earlier
    // dup2; move it above the range first.
    int copy = ::fcntl(src, F_DUPFD_CLOEXEC, firstFree);
    if (copy < 0) return Fail("process: dup: " + ErrnoText(errno));
    plan.sources[static_cast<size_t>(t)] = fds.adopt(copy);
  }

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 1);
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    // |argv0| changes just the name the program sees; the file to run still comes from args[0].
    const std::string& a = i == 0 && cmd.argv0 ? *cmd.argv0 : cmd.args[i];
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();

  pid_t pid = childguard::ForkExec(plan);
  if (pid < 0) return Fail(MakePathError("fork/exec", path, -pid));

  // From here on the State answers for the child: any early return destroys it, and its destructor
  // kills and reaps.
  state->pid = pid;
  state->path = std::move(path);
  // The child has not been reaped, so the pid still names it even if it has exited by now.
  state->pidfd.reset(::pidfd_open(pid, 0));
  if (!state->pidfd.valid()) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Marks the child as reaped, so the destructor only releases it from the guard.
    state->reap();
    return Fail("process: pidfd_open: " + ErrnoText(err));
  }
  // The time limit starts once the child has been started; setup does not count against it.
  if (cmd.timeout) state->deadline = Clock::now() + *cmd.timeout;
  state->interruptSignal = cmd.interrupt_signal;
  state->killGrace = cmd.kill_grace;
  state->waitDelay = cmd.wait_delay;
  state->killAfterWaitDelay = cmd.kill_group_after_wait_delay;
  return Process(std::move(state));
}

// Gives Run, a free function, the State that Process keeps private.
struct ProcessAccess {
  static Process::State& state(Process& p) { return *p.state_; }
};

// Runs a command to its end and collects its output. Stdout and stderr are always pipes here,
// whatever |cmd| asked for, and stdin becomes one when input is given.
Result<RunOutput> Run(const Context& ctx, Command cmd, RunOptions options) {
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  cmd.std_out = Stdio::Pipe();
  cmd.std_err = Stdio::Pipe();
  if (options.input) cmd.std_in = Stdio::Pipe();
  auto proc = Spawn(cmd);
  if (!proc) return Fail(proc.error());
  auto& st = ProcessAccess::state(*proc);

  RunOutput out;
  RunIo io;
  io.inOwner = &st.in;
  io.outOwner = &st.out;
  io.errOwner = &st.err;
  io.result = &out;
  io.limit = options.output_limit;
  io.onStdout = &options.on_stdout;
  io.stdoutSink = &options.stdout_sink;
  for (UniqueFd* fd : {&st.in, &st.out, &st.err}) {
    // One thread serves all three pipes. A blocking write to a full stdin, while the child blocks
    // on a full stdout, would hang both. The flag sits on the parent's ends alone; the child's
    // ends stay blocking.
    if (fd->valid()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  if (options.input && !options.input->empty()) {
    io.input = *options.input;
    io.in = st.in.get();
  } else {
    st.in.reset();  // a stdin pipe nobody feeds gives the child end of file
  }

  std::lock_guard lock(st.waitMu);
  Result<ExitStatus> r = st.supervise(ctx, &io);
  // After a wait delay or a kill the loop can leave pipes open, so they are closed here.
  st.in.reset();
  st.out.reset();
  st.err.reset();
  {
    std::lock_guard o(st.outcomeMu);
    st.outcome = r;
  }
  if (r) {
    out.status = *r;
    return out;
  }
  // A failed run still hands back the output read so far and the status, as the detail of an error
  // that keeps the original one as its cause.
  if (const ExitStatus* status = r.error().As<ExitStatus>()) out.status = *status;
  std::vector<Error> causes{r.error()};
  return Fail(Error::WithDetail(r.error().message(), std::move(out), std::move(causes)));
}

}  // namespace quarn::platform
