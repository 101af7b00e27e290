// Tries the calls the sandbox's seccomp filter governs and prints one line
// per call: its name and "ok" or the errno name it failed with. With the
// argument "namespaces" also the mount and namespace calls and the rest of
// the container baseline.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

const char* errnoName(int e) {
  switch (e) {
    case EPERM: return "EPERM";
    case ENOSYS: return "ENOSYS";
    case EACCES: return "EACCES";
    case EINVAL: return "EINVAL";
    case EFAULT: return "EFAULT";
    case ENOENT: return "ENOENT";
    case EBADF: return "EBADF";
    default: return strerror(e);
  }
}

void report(const char* name, long rc, bool closeResult = true) {
  if (rc >= 0) {
    std::printf("%s ok\n", name);
    if (closeResult) close(static_cast<int>(rc));
  } else {
    std::printf("%s %s\n", name, errnoName(errno));
  }
}

}  // namespace

// "none" when the probe holds no capability at all, else "some".
const char* capabilities() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return "unknown";
  char line[256];
  bool some = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    for (const char* key : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
      if (std::strncmp(line, key, std::strlen(key)) != 0) continue;
      for (const char* c = line + std::strlen(key); *c != '\0'; ++c) {
        some = some || (*c >= '1' && *c <= '9') || (*c >= 'a' && *c <= 'f');
      }
    }
  }
  std::fclose(status);
  return some ? "some" : "none";
}

int main(int argc, char** argv) {
  std::printf("capabilities %s\n", capabilities());
  report("unix", socket(AF_UNIX, SOCK_STREAM, 0));
  report("inet", socket(AF_INET, SOCK_STREAM, 0));
  // io_uring_setup(1, NULL): EFAULT when allowed, EPERM when filtered.
  report("io_uring_setup", syscall(425, 1, nullptr));
#if defined(__x86_64__)
  // socket through the x32 ABI: ENOSYS where x32 is off, EPERM when filtered.
  report("x32_socket", syscall(0x40000000 | 41, AF_UNIX, SOCK_STREAM, 0));
#endif
  if (argc < 2 || std::strcmp(argv[1], "namespaces") != 0) return 0;
  // The mount and namespace calls, each harmless when allowed: a mount on a
  // path that does not exist, a descriptor that is not open.
  report("mount", mount("none", "/nonexistent-quarn-probe", "tmpfs", 0, nullptr), false);
  report("umount2", umount2("/nonexistent-quarn-probe", 0), false);
  report("setns", setns(-1, 0), false);
  report("open_tree", syscall(428, AT_FDCWD, "/nonexistent-quarn-probe", 0));
  report("fsopen", syscall(430, "quarn-probe-none", 0));
  report("clone3", syscall(435, nullptr, 0), false);
  // The rest of the baseline, each harmless when allowed: no memory to
  // copy, no attributes, the session keyring's id, a descriptor that is not
  // open.
  report("process_vm_readv", process_vm_readv(getppid(), nullptr, 0, nullptr, 0, 0), false);
  report("bpf", syscall(SYS_bpf, 0, nullptr, 0), false);
  report("perf_event_open", syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0));
  report("keyctl", syscall(SYS_keyctl, 0, -3, 0), false);
  report("userfaultfd", syscall(SYS_userfaultfd, 0));
  report("open_by_handle_at", syscall(SYS_open_by_handle_at, -1, nullptr, 0));
  report("personality_query", personality(0xffffffff), false);
  // Tracing a child of one's own, which carries the same filter.
  const pid_t traced = fork();
  if (traced == 0) {
    pause();
    _exit(0);
  }
  if (traced > 0) {
    const long rc = ptrace(PTRACE_ATTACH, traced, nullptr, nullptr);
    const int saved = errno;
    kill(traced, SIGKILL);
    waitpid(traced, nullptr, 0);
    errno = saved;
    report("ptrace_child", rc, false);
  }
  // A child in a new user and mount namespace, and a plain one; each ends
  // at once.
  for (auto [name, flags] : {std::pair{"clone_newns", CLONE_NEWUSER | CLONE_NEWNS}, std::pair{"fork", 0}}) {
    const long pid = syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) _exit(0);
    if (pid > 0) waitpid(static_cast<pid_t>(pid), nullptr, 0);
    report(name, pid, false);
  }
  // Near the end: when allowed they change the probe itself.
  report("personality_no_randomize", personality(ADDR_NO_RANDOMIZE), false);
  report("unshare", unshare(CLONE_NEWUSER | CLONE_NEWNS), false);
  return 0;
}
