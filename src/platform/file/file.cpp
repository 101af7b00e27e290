/*
 * Turns POSIX file calls into operations that report a failed call as an Error naming the
 * operation, the path and the errno. The atomic writers share replaceFile, which fills a temporary
 * and renames it; the unsynced variant needs a later SyncFile before its content is durable. The
 * regular-file readers open first, judge the open descriptor by fstat, then hand it to readOpen,
 * which turns ReadAll's failures into errors about the path. ConfinedDir holds one directory
 * handle and passes it to openat2, openat, mkdirat and unlinkat, so later renames of the
 * directory's own path do not redirect its work.
 */
#include "platform/file/file.h"

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/file/confined.h"

namespace quarn::platform {
namespace {

// The nine permission bits plus setuid, setgid and sticky. Masking with it drops file type bits,
// so a whole st_mode may be passed as a mode.
constexpr mode_t kPermBits = 07777;
// Room left in a file name for the temporary's prefix and suffix.
constexpr size_t kMaxTempBase = 200;

// Returns the bare unexpected, which converts to a Result of whatever type the calling function
// has.
std::unexpected<Error> pathFail(std::string_view op, std::string_view path, int errnum) {
  return std::unexpected<Error>(MakePathError(op, path, errnum));
}

int openRetry(const char* path, int flags, mode_t mode) {
  return RetryOnEintr([&] { return ::open(path, flags, mode); });
}

// Writes all of |data|; returns 0 or an errno.
int writeAll(int fd, std::string_view data) {
  // WriteAll's own error says nothing of the file, so it is reduced to the errno and the caller
  // builds one that names the path.
  Result<void> done = WriteAll(fd, data);
  return done ? 0 : ErrnoOf(done.error());
}

int fsyncRetry(int fd) { return RetryOnEintr([&] { return ::fsync(fd); }) == 0 ? 0 : errno; }

// The directory part of |path| ("." when there is none) and the final name.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  // "/a" gives "/" and "a", "x/y" gives "x" and "y", and a name ending in a slash gives an empty
  // final part.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  return {dir, path.substr(slash + 1)};
}

// Flushes the directory entry of a rename. Filesystems that cannot sync a
// directory (or a directory we may not open) are no reason to fail a write
// whose data is already in place.
Result<void> syncDirectory(const std::string& dir) {
  UniqueFd fd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  int err = fsyncRetry(fd.get());
  if (err != 0 && err != EINVAL && err != ENOTSUP && err != EROFS && err != EBADF) {
    return pathFail("sync", dir, err);
  }
  return {};
}

// Works from the target up to the first ancestor that exists, then creates directories on the way
// back down. For "a/b//", i stops at 3 and j at 2, so "a" is made first and "a/b//" after it.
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
  // With j at 0 the path is a single relative name, and with j at 1 its parent is the root;
  // neither has a parent to create, so the recursion ends.
  if (j > 1) {
    if (auto ok = mkdirAll(path.substr(0, j - 1), mode); !ok) return ok;
  }
  if (::mkdir(path.c_str(), mode & kPermBits) != 0) {
    // Saved before lstat can overwrite errno. For "foo/." the recursion has already made "foo", so
    // mkdir fails although the wanted directory is there.
    int err = errno;
    // "foo/." and a directory made meanwhile by someone else both count.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathFail("mkdir", path, err);
  }
  // mkdir(2) masks the mode with the umask; the caller asked for this one.
  if (::chmod(path.c_str(), mode & kPermBits) != 0) return pathFail("chmod", path, errno);
  return {};
}

// WriteFileAtomic's steps; without |sync| nothing waits for the disk.
Result<void> replaceFile(std::string_view pathView, std::span<const std::string_view> pieces, mode_t mode,
                         bool sync) {
  const std::string path(pathView);
  if (path.empty()) return pathFail("open", path, ENOENT);
  auto [dir, base] = splitPath(path);
  // For "/etc/app.conf" this is "/etc/.app.conf.tmp-". The temporary has to share the target's
  // directory, because rename cannot cross file systems. A base of 250 bytes is cut to its first
  // 200 to leave room for the additions.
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
    // The file starts out private to its owner; fchmod below sets the requested mode before any
    // data is written.
    fdNum = openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fdNum >= 0 || errno != EEXIST) break;
  }
  // errno still belongs to the last open: EEXIST after sixteen collisions, or the error that ended
  // the loop early.
  if (fdNum < 0) return pathFail("open", path, errno);
  UniqueFd fd(fdNum);
  // Held until the rename: a temporary nobody holds belongs to a writer that
  // died, and a cleaner may remove it.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);

  // Takes the errno by value, because close and unlink may change errno before the error is built.
  auto abandon = [&](std::string_view op, int err) -> Result<void> {
    fd.close();
    ::unlink(tmp.c_str());
    return pathFail(op, path, err);
  };

  if (::fchmod(fd.get(), mode & kPermBits) != 0) return abandon("chmod", errno);
  for (std::string_view data : pieces) {
    if (int err = writeAll(fd.get(), data); err != 0) return abandon("write", err);
  }
  // The data must reach the disk before the rename does; otherwise a crash could leave the
  // target's name on an empty or partial file.
  if (int err = sync ? fsyncRetry(fd.get()) : 0; err != 0) return abandon("sync", err);
  // Some file systems report a failed write only at close, so this result is checked while the old
  // target is still in place. The descriptor is already given up here, which leaves just the
  // temporary to remove.
  if (int err = fd.close(); err != 0) {
    ::unlink(tmp.c_str());
    return pathFail("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // The text names both paths, while the attached PathError keeps the target and the errno for
    // code that inspects the error.
    return std::unexpected<Error>(Error::WithDetail(
        "rename " + tmp + " " + path + ": " + ErrnoText(err), PathError{"rename", path, err}));
  }
  return sync ? syncDirectory(dir) : Result<void>{};
}

}  // namespace

Result<void> WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  return replaceFile(path, std::span<const std::string_view>(&data, 1), mode, true);
}

Result<void> WriteFileAtomic(std::string_view path, std::span<const std::string_view> pieces, mode_t mode) {
  return replaceFile(path, pieces, mode, true);
}

Result<void> WriteFileAtomicUnsynced(std::string_view path, std::string_view data, mode_t mode) {
  return replaceFile(path, std::span<const std::string_view>(&data, 1), mode, false);
}

Result<void> SyncFile(std::string_view pathView) {
  const std::string path(pathView);
  // A read-only descriptor is enough: fsync flushes the file's data whichever descriptor wrote it.
  UniqueFd fd(openRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (fd.get() < 0) return pathFail("open", path, errno);
  if (int err = fsyncRetry(fd.get()); err != 0) return pathFail("sync", path, err);
  return syncDirectory(splitPath(path).first);
}

// Writes straight under the final name, so a reader may see the file before its data is complete,
// and nothing is flushed to disk.
Result<void> CreateExclusive(std::string_view pathView, std::string_view data, mode_t mode) {
  const std::string path(pathView);
  UniqueFd fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // Returns before the cleanup below can apply, so a file that already existed is not unlinked.
  if (fd.get() < 0) return pathFail("open", path, errno);
  auto abandon = [&](std::string_view op, int err) -> Result<void> {
    fd.close();
    ::unlink(path.c_str());
    return pathFail(op, path, err);
  };
  if (::fchmod(fd.get(), mode & kPermBits) != 0) return abandon("chmod", errno);
  if (int err = writeAll(fd.get(), data); err != 0) return abandon("write", err);
  if (int err = fd.close(); err != 0) {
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
  // An empty line is still a record and becomes a lone "\n". The newline joins the buffer here so
  // that text and ending go out in the same write.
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
  UniqueFd fd(fdNum);
  if (created && ::fchmod(fd.get(), mode & kPermBits) != 0) {
    int err = errno;
    fd.close();
    ::unlink(path.c_str());
    return pathFail("chmod", path, err);
  }

  // One write(2) holds the whole line; O_APPEND makes the kernel place it
  // at the end atomically. Only a full disk or a signal can cut it short,
  // and then the rest follows at once, so the line is at least completed.
  if (int err = writeAll(fd.get(), record); err != 0) return pathFail("write", path, err);
  if (int err = fd.close(); err != 0) return pathFail("close", path, err);
  return {};
}

Result<void> MkdirAll(std::string_view path, mode_t mode) {
  return mkdirAll(std::string(path), mode);
}

namespace {

// Detail of a refusal by ReadRegularFile.
struct RefusalDetail {
  FileRefusal why;
};

Error tooLarge(const std::string& path, size_t maxBytes) {
  return Error::WithDetail("read " + path + ": file is larger than " + std::to_string(maxBytes) + " bytes",
                           RefusalDetail{FileRefusal::kTooLarge});
}

// ReadAll's read and poll failures carry an errno; its over-limit failure does not. An errno of 0
// therefore means the limit was passed, and the error becomes a kTooLarge refusal.
Result<std::string> readOpen(const std::string& path, int fd, size_t maxBytes) {
  Result<std::string> data = ReadAll(fd, maxBytes);
  if (!data) {
    if (ErrnoOf(data.error()) != 0) return pathFail("read", path, ErrnoOf(data.error()));
    return Fail(tooLarge(path, maxBytes));
  }
  return data;
}

}  // namespace

std::optional<FileRefusal> RefusalOf(const Error& err) {
  const RefusalDetail* detail = err.As<RefusalDetail>();
  return detail != nullptr ? std::optional<FileRefusal>(detail->why) : std::nullopt;
}

Result<std::string> ReadFile(std::string_view pathView) {
  const std::string path(pathView);
  UniqueFd fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) return pathFail("open", path, errno);
  // With the largest size_t as limit, the room left in ReadAll stays above its chunk size, so the
  // extra byte it adds near the limit cannot wrap to zero.
  return readOpen(path, fd.get(), std::numeric_limits<size_t>::max());
}

Result<UniqueFd> OpenRegularFile(std::string_view pathView, ReadFileOptions options, int64_t* size) {
  const std::string path(pathView);
  // O_NOCTTY keeps a terminal at this path from becoming the controlling terminal of the process.
  // O_NONBLOCK stays set on the returned descriptor, where it has no effect on reads of a regular
  // file.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (options.noFollow) flags |= O_NOFOLLOW;
  UniqueFd fd(openRetry(path.c_str(), flags, 0));
  if (fd.get() < 0) return pathFail("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return pathFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error::WithDetail("read " + path + ": not a regular file", RefusalDetail{FileRefusal::kNotRegular}));
  }
  // Written on success alone; after an error the caller's value is unchanged.
  if (size != nullptr) *size = st.st_size;
  return fd;
}

Result<std::string> ReadRegularFile(std::string_view pathView, size_t maxBytes, ReadFileOptions options) {
  const std::string path(pathView);
  int64_t size = 0;
  auto fd = OpenRegularFile(path, options, &size);
  if (!fd) return std::unexpected(fd.error());
  // An early refusal only, since the size may change afterwards. With a limit of 100, a file of
  // 101 bytes stops here, while one of 60 that grows to 101 is caught by ReadAll. Files that
  // report size 0 but have content, as under /proc, also rely on that second check.
  if (size > 0 && static_cast<uint64_t>(size) > maxBytes) return Fail(tooLarge(path, maxBytes));
  return readOpen(path, fd->get(), maxBytes);
}

Result<bool> Exists(std::string_view pathView) {
  const std::string path(pathView);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR arises when a parent is a plain file, as in "file/x", so the name cannot exist. A
  // dangling link gives ENOENT and counts as missing too.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return pathFail("stat", path, errno);
}

Result<void> Chmod(std::string_view pathView, mode_t mode) {
  const std::string path(pathView);
  if (::chmod(path.c_str(), mode & kPermBits) != 0) return pathFail("chmod", path, errno);
  return {};
}

// --- Confined directories -------------------------------------------------

namespace {

// openat2 beneath |dirfd| without links; -1 with ENOSYS where the kernel
// lacks the call (or forbids it, as some seccomp filters do).
int openBeneath(int dirfd, const std::string& name, int flags, mode_t mode) {
  struct open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 rejects a non-zero mode when nothing is to be created, and unknown mode bits, with
  // EINVAL, where open would ignore them.
  how.mode = (flags & O_CREAT) != 0 ? (mode & kPermBits) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(RetryOnEintr([&] { return ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof(how)); }));
}

bool isSingleComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

Result<ConfinedDir> ConfinedDir::Open(std::string_view pathView, bool followLast) {
  std::string path(pathView);
  // O_NOFOLLOW guards the last component alone; links earlier in the path are followed.
  UniqueFd fd(openRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW), 0));
  if (!fd) return pathFail("open", path, errno);
  return ConfinedDir(std::move(fd), std::move(path));
}

Result<ConfinedDir> ConfinedDir::Subdir(std::string_view nameView, mode_t mode) const {
  const std::string name(nameView);
  std::string full = path_ + "/" + name;
  // EXDEV is also what openat2 gives for a path that leaves the directory, so both kinds of
  // refusal look alike to a caller.
  if (!isSingleComponent(name)) return pathFail("mkdir", full, EXDEV);
  bool created = ::mkdirat(fd_.get(), name.c_str(), mode & kPermBits) == 0;
  if (!created && errno != EEXIST) return pathFail("mkdir", full, errno);
  // After EEXIST the name may be anything, so O_DIRECTORY and O_NOFOLLOW make a file or a link
  // fail here. The mode is then set through this handle, and only if mkdirat made the directory.
  UniqueFd fd(RetryOnEintr(
      [&] { return ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return pathFail("open", full, errno);
  if (created && ::fchmod(fd.get(), mode & kPermBits) != 0) return pathFail("chmod", full, errno);
  return ConfinedDir(std::move(fd), std::move(full));
}

Result<UniqueFd> ConfinedDir::OpenEntry(std::string_view nameView, int flags, mode_t mode) const {
  const std::string name(nameView);
  flags |= O_CLOEXEC | O_NOFOLLOW;
  int fd = openBeneath(fd_.get(), name, flags, mode);
  // EPERM may come from a filter or from the file itself; in the second case openat meets the same
  // error again. O_NOFOLLOW checks only the last component, so the fallback must refuse "a/b",
  // where "a" could be a link.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    if (!isSingleComponent(name)) return pathFail("open", name, EXDEV);
    fd = RetryOnEintr([&] { return ::openat(fd_.get(), name.c_str(), flags, mode & kPermBits); });
  }
  if (fd < 0) return pathFail("open", name, errno);
  return UniqueFd(fd);
}

Result<std::string> ConfinedDir::ReadRegular(std::string_view nameView) const {
  const std::string name(nameView);
  auto fd = OpenEntry(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return pathFail("stat", name, errno);
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error::WithDetail("read " + name + ": not a regular file", RefusalDetail{FileRefusal::kNotRegular}));
  }
  return readOpen(name, fd->get(), std::numeric_limits<size_t>::max());
}

Result<void> ConfinedDir::RemoveEntry(std::string_view nameView) const {
  const std::string name(nameView);
  // The check keeps ".." and nested names from reaching unlinkat, which would resolve them. A link
  // is itself removed, not its target, and without AT_REMOVEDIR a directory fails.
  if (!isSingleComponent(name)) return pathFail("remove", name, EXDEV);
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return pathFail("remove", name, errno);
  return {};
}

std::optional<FileVersion> RegularFileVersion(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Joins both parts into one number: 5 s and 7 ns become 5000000007.
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileVersion{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

bool FileVersion::SettledFor(int64_t seconds) const {
  // Division drops the fraction of a second, and the strict comparison makes up for it. A file
  // modified at 100.9 with |seconds| 2 is settled from 103 on, not at 102, when just 1.1 seconds
  // may have passed. A modification time in the future is not settled.
  return ModifiedNs / 1000000000 + seconds < static_cast<int64_t>(std::time(nullptr));
}

}  // namespace quarn::platform
