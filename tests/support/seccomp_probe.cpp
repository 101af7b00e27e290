// Tries the calls the sandbox's seccomp filter governs and prints one line
// per call: its name and "ok" or the errno name it failed with.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* errnoName(int e) {
  switch (e) {
    case EPERM: return "EPERM";
    case ENOSYS: return "ENOSYS";
    case EACCES: return "EACCES";
    case EINVAL: return "EINVAL";
    case EFAULT: return "EFAULT";
    default: return strerror(e);
  }
}

void report(const char* name, long rc) {
  if (rc >= 0) {
    std::printf("%s ok\n", name);
    close(static_cast<int>(rc));
  } else {
    std::printf("%s %s\n", name, errnoName(errno));
  }
}

}  // namespace

int main() {
  report("unix", socket(AF_UNIX, SOCK_STREAM, 0));
  report("inet", socket(AF_INET, SOCK_STREAM, 0));
  // io_uring_setup(1, NULL): EFAULT when allowed, EPERM when filtered.
  report("io_uring_setup", syscall(425, 1, nullptr));
#if defined(__x86_64__)
  // socket through the x32 ABI: ENOSYS where x32 is off, EPERM when filtered.
  report("x32_socket", syscall(0x40000000 | 41, AF_UNIX, SOCK_STREAM, 0));
#endif
  return 0;
}
