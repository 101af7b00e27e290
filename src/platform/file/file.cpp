#include "platform/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/crypto/crypto.h"

namespace quarn::platform {
namespace {

constexpr mode_t kPermBits = 07777;
// Room left in a file name for the temporary's prefix and suffix.
constexpr size_t kMaxTempBase = 200;

// Closes on scope exit unless released; close errors that matter are
// checked explicitly before that.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close(2) result (0 or an errno).
  int Close() {
    int fd = fd_;
    fd_ = -1;
    if (fd < 0) return 0;
    // Linux releases the descriptor even when close fails, so never retry.
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::unexpected<Error> pathFail(std::string_view op, std::string_view path, int errnum) {
  return std::unexpected<Error>(MakePathError(op, path, errnum));
}

int openRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of |data|; returns 0 or an errno (EIO for a write that makes no
// progress).
int writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int fsyncRetry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The directory part of |path| ("." when there is none) and the final name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  return {dir, path.substr(slash + 1)};
}

// Flushes the directory entry of a rename. Filesystems that cannot sync a
// directory (or a directory we may not open) are no reason to fail a write
// whose data is already in place.
Result<void> syncDirectory(const std::string& dir) {
  Fd fd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  int err = fsyncRetry(fd.get());
  if (err != 0 && err != EINVAL && err != ENOTSUP && err != EROFS && err != EBADF) {
    return pathFail("sync", dir, err);
  }
  return {};
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathFail("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto ok = mkdirAll(path.substr(0, j - 1), mode); !ok) return ok;
  }
  if (::mkdir(path.c_str(), mode & kPermBits) != 0) {
    int err = errno;
    // "foo/." and a directory made meanwhile by someone else both count.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathFail("mkdir", path, err);
  }
  // mkdir(2) masks the mode with the umask; the caller asked for this one.
  if (::chmod(path.c_str(), mode & kPermBits) != 0) return pathFail("chmod", path, errno);
  return {};
}

}  // namespace

std::string ErrnoText(int errnum) {
  switch (errnum) {
    case ENOENT: return "no such file or directory";
    case EACCES: return "permission denied";
    case EEXIST: return "file exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EPERM: return "operation not permitted";
    case EINVAL: return "invalid argument";
    case ENOSPC: return "no space left on device";
    case ELOOP: return "too many levels of symbolic links";
    case ENAMETOOLONG: return "file name too long";
    case EXDEV: return "invalid cross-device link";
    case EBADF: return "bad file descriptor";
    case EAGAIN: return "resource temporarily unavailable";
    case EINTR: return "interrupted system call";
    case EPIPE: return "broken pipe";
    default: break;
  }
  // The C library's locale-independent text, with the first letter lowered
  // unless it starts an acronym ("RPC ...").
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error MakePathError(std::string_view op, std::string_view path, int errnum) {
  std::string message;
  message.reserve(op.size() + path.size() + 32);
  message.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::WithDetail(std::move(message),
                           PathError{std::string(op), std::string(path), errnum});
}

int ErrnoOf(const Error& err) {
  const PathError* detail = err.As<PathError>();
  return detail != nullptr ? detail->errnum : 0;
}

Result<void> WriteFileAtomic(std::string_view pathView, std::string_view data, mode_t mode) {
  const std::string path(pathView);
  if (path.empty()) return pathFail("open", path, ENOENT);
  auto [dir, base] = splitPath(path);
  const std::string tmpPrefix =
      path.substr(0, path.size() - base.size()) + "." + base.substr(0, kMaxTempBase) + ".tmp-";

  std::string tmp;
  int fdNum = -1;
  // A random name with O_EXCL never lands on anyone else's file; collisions
  // are retried a few times.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = RandomHex(8);
    if (!suffix) return Fail(Error::Wrap("open " + path + ": ", suffix.error()));
    tmp = tmpPrefix + *suffix;
    fdNum = openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fdNum >= 0 || errno != EEXIST) break;
  }
  if (fdNum < 0) return pathFail("open", path, errno);
  Fd fd(fdNum);

  auto abandon = [&](std::string_view op, int err) -> Result<void> {
    fd.Close();
    ::unlink(tmp.c_str());
    return pathFail(op, path, err);
  };

  if (::fchmod(fd.get(), mode & kPermBits) != 0) return abandon("chmod", errno);
  if (int err = writeAll(fd.get(), data); err != 0) return abandon("write", err);
  if (int err = fsyncRetry(fd.get()); err != 0) return abandon("sync", err);
  if (int err = fd.Close(); err != 0) {
    ::unlink(tmp.c_str());
    return pathFail("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected<Error>(Error::WithDetail(
        "rename " + tmp + " " + path + ": " + ErrnoText(err), PathError{"rename", path, err}));
  }
  return syncDirectory(dir);
}

Result<void> CreateExclusive(std::string_view pathView, std::string_view data, mode_t mode) {
  const std::string path(pathView);
  Fd fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return pathFail("open", path, errno);
  auto abandon = [&](std::string_view op, int err) -> Result<void> {
    fd.Close();
    ::unlink(path.c_str());
    return pathFail(op, path, err);
  };
  if (::fchmod(fd.get(), mode & kPermBits) != 0) return abandon("chmod", errno);
  if (int err = writeAll(fd.get(), data); err != 0) return abandon("write", err);
  if (int err = fd.Close(); err != 0) {
    ::unlink(path.c_str());
    return pathFail("close", path, err);
  }
  return {};
}

Result<void> AppendLine(std::string_view pathView, std::string_view line, mode_t mode) {
  const std::string path(pathView);
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line);
  if (record.empty() || record.back() != '\n') record += '\n';

  // Open an existing file as it is; create a missing one exclusively so
  // that only the creator sets the mode.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
  int fdNum = openRetry(path.c_str(), kFlags, 0);
  bool created = false;
  if (fdNum < 0 && errno == ENOENT) {
    fdNum = openRetry(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fdNum >= 0) {
      created = true;
    } else if (errno == EEXIST) {  // another appender created it first
      fdNum = openRetry(path.c_str(), kFlags, 0);
    }
  }
  if (fdNum < 0) return pathFail("open", path, errno);
  Fd fd(fdNum);
  if (created && ::fchmod(fd.get(), mode & kPermBits) != 0) {
    int err = errno;
    fd.Close();
    ::unlink(path.c_str());
    return pathFail("chmod", path, err);
  }

  // One write(2) holds the whole line; O_APPEND makes the kernel place it
  // at the end atomically. Only a full disk or a signal can cut it short,
  // and then the rest follows at once, so the line is at least completed.
  if (int err = writeAll(fd.get(), record); err != 0) return pathFail("write", path, err);
  if (int err = fd.Close(); err != 0) return pathFail("close", path, err);
  return {};
}

Result<void> MkdirAll(std::string_view path, mode_t mode) {
  return mkdirAll(std::string(path), mode);
}

Result<std::string> ReadFile(std::string_view pathView) {
  const std::string path(pathView);
  Fd fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) return pathFail("open", path, errno);
  std::string content;
  struct stat st;
  size_t chunk = 64 * 1024;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One read past the size sees the end (or growth) without a realloc.
    content.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  size_t used = 0;
  for (;;) {
    if (content.capacity() - used == 0) content.reserve(std::max(chunk, content.capacity() * 2));
    content.resize(content.capacity());
    ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathFail("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  content.resize(used);
  return content;
}

Result<bool> Exists(std::string_view pathView) {
  const std::string path(pathView);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return pathFail("stat", path, errno);
}

Result<void> Chmod(std::string_view pathView, mode_t mode) {
  const std::string path(pathView);
  if (::chmod(path.c_str(), mode & kPermBits) != 0) return pathFail("chmod", path, errno);
  return {};
}

}  // namespace quarn::platform
