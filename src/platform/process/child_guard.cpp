#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/process/child_guard_internal.h"
#include "platform/process/process.h"

namespace quarn::platform::childguard {
namespace {

// The groups the guard kills when this process dies. Lives in the guard's
// own copy of memory; a fixed table, since the guard may not allocate.
constexpr size_t kGuardedMax = 16384;
pid_t guardedGroups[kGuardedMax];

// The guard: a forked copy of this process that reads group ids from its
// socket (positive: guard, negative: release) until the socket ends, which
// happens when this process dies; it then kills every group still listed.
// Only calls that are safe after fork in a threaded process, made as plain
// system calls: a sanitizer's wrapper of prctl, open or recv may take a
// lock that another thread held at the fork, and the guard would wait on
// it forever.
[[noreturn]] void guardLoop(int sock) {
  ::syscall(SYS_setpgid, 0, 0);  // a host that kills this process's group spares the guard
  ::syscall(SYS_prctl, PR_SET_NAME, "qrn child guard", 0, 0, 0);
  const int nul = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR));
  for (int fd = 0; fd < 3; ++fd) {
    if (nul >= 0 && nul != fd) ::syscall(SYS_dup2, nul, fd);
  }
  if (sock != 3) {
    ::syscall(SYS_dup2, sock, 3);
    sock = 3;
  }
  ::syscall(SYS_close_range, 4, ~0U, 0);
  size_t count = 0;
  int32_t buf[256];
  for (;;) {
    const ssize_t n = ::syscall(SYS_recvfrom, sock, buf, sizeof buf, 0, nullptr, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(int32_t)); ++i) {
      int32_t v = buf[i];
      if (v > 0) {
        if (count < kGuardedMax) guardedGroups[count++] = v;
      } else {
        for (size_t j = 0; j < count; ++j) {
          if (guardedGroups[j] == -v) {
            guardedGroups[j] = guardedGroups[--count];
            break;
          }
        }
      }
    }
  }
  for (size_t j = 0; j < count; ++j) ::syscall(SYS_kill, -guardedGroups[j], SIGKILL);
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// Everything that forks: one thread for the life of the process, with every
// signal blocked so that none runs a handler in a child before exec.
class Spawner {
 public:
  Spawner() : owner_(::getpid()) {
    std::thread([this] { loop(); }).detach();
  }

  pid_t owner() const { return owner_; }

  void run(const std::function<void()>& job) {
    Job j{&job};
    std::unique_lock lock(mu_);
    jobs_.push_back(&j);
    wake_.notify_one();
    done_.wait(lock, [&] { return j.done; });
  }

  int guardSocket() const { return sock_; }

  void send(int32_t value) {
    if (sock_ < 0) return;
    ssize_t n;
    do {
      n = ::send(sock_, &value, sizeof value, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  }

  // Held across a fork, so that no look at the children sees the new one
  // before it is known as owned.
  std::unique_lock<std::mutex> holdOwned() { return std::unique_lock(ownedMu_); }
  void rememberHeld(pid_t pid) { owned_.insert(pid); }
  // The leader |pid| is reaped: its group is kept as left over while members
  // of it still run (a command's "cmd &"). Once empty, a group never gains a
  // member again, so one look now is enough.
  void forget(pid_t pid) {
    const bool leftOver = ::kill(-pid, 0) == 0;
    std::lock_guard lock(ownedMu_);
    owned_.erase(pid);
    if (leftOver) leftOver_.insert(pid);
  }
  bool owns(pid_t pid) {
    std::lock_guard lock(ownedMu_);
    return owned_.contains(pid);
  }
  // The left-over groups that still have members, each handed out once:
  // the caller ends them. The leader's pid stays taken while its group has a
  // member, so a process of that pid means the group emptied and the number
  // went to someone else.
  std::vector<pid_t> takeLeftOverGroups() {
    std::lock_guard lock(ownedMu_);
    std::vector<pid_t> out;
    for (pid_t g : leftOver_) {
      const bool members = ::kill(-g, 0) == 0;
      const bool reused = ::kill(g, 0) == 0 || errno == EPERM;
      if (members && !reused) out.push_back(g);
    }
    leftOver_.clear();
    return out;
  }

  // On the spawning thread, before its first child. The guard is handed to
  // init through a short-lived middle process, so it is no child of this
  // one: with no child running, a wait that finds no child tells that
  // nothing is left to end, with no look at /proc. A subreaper would take
  // the guard back, so this process is none while the middle process ends;
  // no child exists yet that could leave an orphan meanwhile.
  void startGuard() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    int subreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
    if (subreaper != 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::close(pair[0]);
      // A plain system call: no fork handler runs in this copy of a
      // threaded process.
      const long guard = ::syscall(SYS_clone, static_cast<long>(SIGCHLD), nullptr, nullptr, nullptr, 0L);
      if (guard == 0) guardLoop(pair[1]);
      ::syscall(SYS_exit_group, guard < 0 ? 1 : 0);
      __builtin_unreachable();
    }
    int status = 0;
    if (middle > 0) {
      while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (subreaper != 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::close(pair[1]);
    if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ::close(pair[0]);
      return;
    }
    sock_ = pair[0];
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  void loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    startGuard();
    for (;;) {
      Job* j;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        j = jobs_.front();
        jobs_.pop_front();
      }
      (*j->fn)();
      std::lock_guard lock(mu_);
      j->done = true;
      done_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Job*> jobs_;
  int sock_ = -1;  // written only before the first job
  std::mutex ownedMu_;
  std::unordered_set<pid_t> owned_;
  std::unordered_set<pid_t> leftOver_;
};

std::mutex spawnerMu;
Spawner* current = nullptr;

// Never destroyed: it must outlive every thread that may still spawn. A
// forked copy of this process (which has none of its threads) makes its own.
Spawner& spawner() {
  std::lock_guard lock(spawnerMu);
  if (current == nullptr || current->owner() != ::getpid()) current = new Spawner;
  return *current;
}

// What the child reads: plain values only, since it runs in this process's
// memory on a stack of its own, before exec, and may call nothing that a
// sanitizer instruments.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  const int* sources;
  int sourceCount;
  int firstFree;
  pid_t parent;
  int guardFd;       // the guard's socket; -1 when no guard runs
  volatile int err;  // set by the child when it cannot exec
  int errFd;         // where a forked child writes that error; -1 for none
};

// The kernel's own sigaction record (a handler, flags, restorer and mask).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// The child's side, sharing this process's memory until it execs (the
// parent thread waits meanwhile): raw system calls only.
__attribute__((no_sanitize("address", "undefined"))) int execChild(void* raw) {
  ChildArgs* a = static_cast<ChildArgs*>(raw);
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  ::syscall(SYS_setpgid, 0, 0);
  // The guard learns the new group before anything runs in it: told by the
  // parent after the exec, a parent killed in between would leave what the
  // command started meanwhile unguarded.
  if (a->guardFd >= 0) {
    const int32_t self = static_cast<int32_t>(::syscall(SYS_getpid));
    ::syscall(SYS_sendto, a->guardFd, &self, sizeof self, MSG_NOSIGNAL, nullptr, 0);
  }
  long err = 0;
  // Dies with this process; when it died before the signal was set, the
  // parent is already another one.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) err = errno;
  if (err == 0 && ::syscall(SYS_getppid) != a->parent) err = ESRCH;
  for (int t = 0; err == 0 && t < a->sourceCount; ++t) {
    int src = a->sources[t];
    if (src >= 0 && ::syscall(SYS_dup3, src, t, 0) < 0) err = errno;
  }
  if (err == 0 && a->dir != nullptr && ::syscall(SYS_chdir, a->dir) != 0) err = errno;
  if (err == 0) {
    // A forked child keeps its report open until the exec closes it.
    ::syscall(SYS_close_range, static_cast<unsigned>(a->firstFree), ~0U, a->errFd >= 0 ? CLOSE_RANGE_CLOEXEC : 0U);
    unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, a->path, a->argv, a->envp);
    err = errno;
  }
  a->err = static_cast<int>(err);
  if (a->errFd >= 0) {
    const int value = a->err;
    ::syscall(SYS_write, a->errFd, &value, sizeof value);
  }
  ::syscall(SYS_exit, 127);
  return 127;
}

// The child's stack: spawns run one at a time on the spawning thread.
alignas(64) char childStack[256 * 1024];

// ThreadSanitizer cannot follow a child that runs in this process's memory:
// its clone hook does the child's fork bookkeeping over the parent's own
// state, which later shows as races between threads that never raced. Under
// it children start with a plain fork, which it follows, and a failed exec
// is told through a pipe instead of the shared record.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildByFork = true;
#else
constexpr bool kChildByFork = false;
#endif

// Starts the child and waits until it has exec'd or failed; -errno when it
// could not start.
pid_t startChild(ChildArgs& args) {
  if constexpr (!kChildByFork) {
    // As a vfork: the child borrows this memory and this thread waits until
    // it has exec'd or exited.
    const pid_t pid = ::clone(execChild, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    return pid < 0 ? -errno : pid;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  // Above every descriptor the child places, so none of them replaces it.
  args.errFd = ::fcntl(report[1], F_DUPFD_CLOEXEC, args.firstFree);
  ::close(report[1]);
  if (args.errFd < 0) {
    ::close(report[0]);
    return -errno;
  }
  const pid_t pid = ::fork();
  if (pid == 0) execChild(&args);
  const int forkErr = errno;
  ::close(args.errFd);
  if (pid < 0) {
    ::close(report[0]);
    return -forkErr;
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  args.err = n == static_cast<ssize_t>(sizeof err) ? err : 0;
  return pid;
}

}  // namespace

pid_t ForkExec(const ExecPlan& plan) {
  Spawner& s = spawner();
  pid_t result = -EAGAIN;
  std::function<void()> job = [&] {
    ChildArgs args{plan.path, plan.argv, plan.envp, plan.dir, plan.sources.data(),
                   static_cast<int>(plan.sources.size()), plan.firstFree, ::getpid(), s.guardSocket(), 0, -1};
    std::unique_lock owned = s.holdOwned();
    const pid_t pid = startChild(args);
    if (pid < 0) {
      result = pid;
      return;
    }
    // Also set in the parent, so the group exists whichever side runs first.
    ::setpgid(pid, pid);
    if (args.err != 0) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      s.send(-pid);
      result = -args.err;
      return;
    }
    s.rememberHeld(pid);
    result = pid;
  };
  s.run(job);
  return result;
}

void Prepare() { spawner(); }

void Release(pid_t pid) {
  if (pid <= 0) return;
  Spawner& s = spawner();
  s.forget(pid);
  s.send(-pid);
}

bool Owned(pid_t pid) { return spawner().owns(pid); }

std::vector<pid_t> TakeLeftOverGroups() { return spawner().takeLeftOverGroups(); }

}  // namespace quarn::platform::childguard

namespace quarn::platform {
namespace {

// The children of this process, from /proc: a task's "children" file where
// the kernel keeps one, else every process whose parent is this one.
std::vector<pid_t> childrenOfThisProcess() {
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = "/proc/" + std::string(e->d_name) + "/stat";
    int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold anything but ends at
    // the last ')'.
    char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

bool reapIfEnded(pid_t pid) {
  int status;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// Whether any child of this process is still there, running or not yet
// reaped; without one nothing can be left to end.
bool anyChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

// Reaps the children that ended and that no Process owns (what came back
// through the subreaper and was killed with its group), by the pids the
// kernel reports, until an owned one or none is reported.
void reapEndedOrphans() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid <= 0 || childguard::Owned(info.si_pid)) return;
    int status;
    if (::waitpid(info.si_pid, &status, WNOHANG) != info.si_pid) return;
  }
}

// Reaps the members of group |pgid| that are this process's children and
// have ended; true once none of its children is left in the group.
bool reapGroup(pid_t pgid) {
  for (;;) {
    int status;
    const pid_t r = ::waitpid(-pgid, &status, WNOHANG);
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    return r < 0;  // ECHILD: none left; 0: some still run
  }
}

bool groupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// SIGTERM to each group, SIGKILL to what is left after |grace|; the members
// that came back to this process are reaped.
void endGroups(std::vector<pid_t> groups, Clock::duration grace) {
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  const TimePoint deadline = Clock::now() + grace;
  for (;;) {
    std::erase_if(groups, [](pid_t g) { return reapGroup(g) && groupGone(g); });
    if (groups.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t g : groups) {
    ::kill(-g, SIGKILL);
    int status;
    while (::waitpid(-g, &status, 0) > 0 || errno == EINTR) {
    }
  }
}

// The same for single children, each with its group.
void endChildren(std::vector<pid_t> orphans, Clock::duration grace) {
  for (pid_t pid : orphans) {
    // A zombie is only reaped; a live one and its group are asked to end.
    if (reapIfEnded(pid)) continue;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
  }
  const TimePoint deadline = Clock::now() + grace;
  for (;;) {
    std::erase_if(orphans, reapIfEnded);
    if (orphans.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t pid : orphans) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

void PrepareSpawning() { childguard::Prepare(); }

Result<void> BecomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Fail("process: subreaper: " + ErrnoText(errno));
  return {};
}

// What commands leave behind mostly stays in the group they were started
// in: those groups are ended first, by their ids. Only a child that is
// still there after that (one that left its group) is looked for among the
// machine's processes.
void EndOrphanedChildren(Clock::duration grace) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    if (!anyChild()) return;
    reapEndedOrphans();
    if (!anyChild()) return;
    if (std::vector<pid_t> groups = childguard::TakeLeftOverGroups(); !groups.empty()) {
      endGroups(std::move(groups), grace);
      continue;
    }
    std::vector<pid_t> orphans;
    for (pid_t pid : childrenOfThisProcess()) {
      if (!childguard::Owned(pid)) orphans.push_back(pid);
    }
    if (orphans.empty()) return;
    endChildren(std::move(orphans), grace);
  }
}

}  // namespace quarn::platform
