#include "platform/file/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kLockPoll = 2ms;
constexpr int kLockOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::unexpected<Error> lockFail(std::string_view op, std::string_view path, int errnum) {
  return std::unexpected<Error>(MakePathError(op, path, errnum));
}

// The lock file at |path|, created with exactly |mode| when missing; a
// symbolic link there fails (ELOOP) instead of being followed.
Result<UniqueFd> openLockFile(const std::string& path, mode_t mode) {
  for (;;) {
    UniqueFd created(RetryOnEintr([&] { return ::open(path.c_str(), kLockOpenFlags | O_CREAT | O_EXCL, 0600); }));
    if (created) {
      if (::fchmod(created.get(), mode & 07777) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return lockFail("chmod", path, err);
      }
      return created;
    }
    if (errno != EEXIST) return lockFail("open", path, errno);
    UniqueFd existing(RetryOnEintr([&] { return ::open(path.c_str(), kLockOpenFlags | O_NOFOLLOW); }));
    if (existing) return existing;
    // Removed between the two opens by a writer that was done: create anew.
    if (errno != ENOENT) return lockFail("open", path, errno);
  }
}

}  // namespace

Result<UniqueFd> LockFileExclusive(const Context& ctx, std::string_view pathView, LockOptions options) {
  const std::string path(pathView);
  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  // Each round locks what the path names; a file replaced or removed while
  // we waited sends us round again, to its successor.
  for (;;) {
    UniqueFd fd;
    if (options.create) {
      auto opened = openLockFile(path, options.mode);
      if (!opened) return std::unexpected(opened.error());
      fd = std::move(*opened);
    } else {
      fd = UniqueFd(RetryOnEintr([&] { return ::open(path.c_str(), kLockOpenFlags); }));
      if (!fd) return UniqueFd();
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      if (options.create) return lockFail("stat", path, errno);
      return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
      if (options.create) return Fail("lock " + path + ": not a regular file");
      return UniqueFd();
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        // A file system without locks: the caller goes on unlocked, and a
        // lock file made for nothing goes again.
        struct stat there;
        if (options.create && ::lstat(path.c_str(), &there) == 0 && sameFile(there, st)) ::unlink(path.c_str());
        return UniqueFd();
      }
      if (ctx.WaitFor(kLockPoll)) return std::unexpected(ctx.Cause().value_or(Canceled()));
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail("file is locked by another writer: " + path);
      }
    }
    struct stat now;
    const int rc = options.create ? ::lstat(path.c_str(), &now) : ::stat(path.c_str(), &now);
    if (rc == 0 && sameFile(now, st)) return fd;
    if (rc != 0 && !options.create) return UniqueFd();
    if (std::chrono::steady_clock::now() >= deadline) return Fail("file is locked by another writer: " + path);
  }
}

void HeldLockFile::Release() {
  if (!fd_) return;
  // Only the holder removes the file, so the path still names the one held.
  struct stat held, there;
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &there) == 0 && sameFile(held, there)) {
    ::unlink(path_.c_str());
  }
  fd_.reset();
}

Result<HeldLockFile> HoldLockFile(const Context& ctx, std::string_view path, mode_t mode,
                                  std::chrono::steady_clock::duration wait) {
  auto fd = LockFileExclusive(ctx, path, LockOptions{.create = true, .mode = mode, .wait = wait});
  if (!fd) return std::unexpected(fd.error());
  return HeldLockFile(std::string(path), std::move(*fd));
}

}  // namespace quarn::platform
