#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace quarn::platform {

// Repeats |call| while it fails with EINTR; returns its last result. For
// calls that report failure as -1 with errno set (read, write, open, ...).
template <class Call>
auto RetryOnEintr(Call&& call) {
  auto rc = call();
  while (rc == -1 && errno == EINTR) rc = call();
  return rc;
}

// Sole owner of a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (a close error is lost) and holds |fd|.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports close(2): 0 or an errno. Linux releases the
  // descriptor even when close fails, so it is never retried.
  int close() {
    const int fd = release();
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Writes all of |data| to |fd|: retries after signals and, on a
// non-blocking descriptor, waits for room. A write that makes no progress
// fails with EIO. Errors read "write: <errno text>" (ErrnoOf gives the errno).
Result<void> WriteAll(int fd, std::string_view data);
// As above, but a wait for room on a non-blocking descriptor ends when |ctx|
// does, with the context's error; a blocking descriptor cannot be aborted.
// The bytes written before the abort stay written.
Result<void> WriteAll(const Context& ctx, int fd, std::string_view data);

// Writes |line| to standard error the first time the process is given it;
// later calls with the same text write nothing. For what a person should
// hear of once, however often a session is made or a setting read.
void WriteStderrOnce(std::string_view line);

// Reads |fd| to its end. More than |maxBytes| fails with "read: more than
// <maxBytes> bytes" at once, without reading the rest; a non-blocking
// descriptor is waited on.
Result<std::string> ReadAll(int fd, size_t maxBytes);

}  // namespace quarn::platform
