#include "support/open_counter.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace quarn::testing {

OpenCounter::OpenCounter(const std::vector<std::string>& paths) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  for (const std::string& path : paths) {
    // Closes are watched too: the kernel folds an event into an identical
    // unread one before it, so open, open would count once; open, close,
    // open, close counts twice.
    int wd = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE);
    if (wd < 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    byWatch_[wd] = path;
    opens_[path] = 0;
  }
}

OpenCounter::~OpenCounter() {
  if (fd_ >= 0) ::close(fd_);
}

void OpenCounter::drain() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->mask & IN_OPEN) {
        if (auto it = byWatch_.find(ev->wd); it != byWatch_.end()) ++opens_[it->second];
      }
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

int OpenCounter::Opens(const std::string& path) {
  if (fd_ < 0) return -1;
  drain();
  auto it = opens_.find(path);
  return it == opens_.end() ? 0 : it->second;
}

}  // namespace quarn::testing
