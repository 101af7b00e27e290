// The consolidation lock and completion marker.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "memory/autodream/autodream.h"
#include "memory/autodream/internal.h"
#include "memory/memdir/memdir.h"
#include "platform/crypto/crypto.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::autodream {

namespace {

// The cast comes first so that the product, 3.6e12, is computed in 64 bits and does not overflow
// int.
constexpr int64_t kStaleAfterNs = int64_t{3600} * 1000 * 1000 * 1000;
// The first attempt may do no more than clear a stale lock; the second can then create the new
// one.
constexpr int kAcquireAttempts = 2;

platform::Result<void> makeDirectory(const std::string& dir) {
  return platform::MkdirAll(dir, memdir::StoreDirectoryMode());
}

// Text that is not a number gives 0, which examineLock takes as an unknown holder and judges by
// age alone.
int64_t parsePID(std::string_view text) {
  platform::IntParse parsed = platform::ParseInt(platform::TrimSpaceView(text));
  return parsed.ok() ? parsed.value : 0;
}

// Writes "<pid>\n" to a new file at |path| (exclusive), flushed.
platform::Result<void> createWithPID(const std::string& path, int64_t pid, int* openErrno) {
  // O_EXCL is what makes this a lock: of several processes creating the path at once, one succeeds
  // and the others get EEXIST.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, memdir::StoreFileMode());
  // The errno is handed out beside the error so that the caller can tell "already exists" from a
  // real failure. It is 0 when the open worked and a later step failed.
  if (fd < 0) {
    *openErrno = errno;
    return std::unexpected(platform::MakePathError("open", path, errno));
  }
  *openErrno = 0;
  const std::string content = platform::FormatInt(pid) + "\n";
  platform::Result<void> written = platform::WriteAll(fd, content);
  if (written && ::fsync(fd) != 0) written = std::unexpected(platform::MakePathError("sync", path, errno));
  // The close runs even after a failed write, so the descriptor is not leaked, but the earlier
  // error is the one reported.
  if (::close(fd) != 0 && written) written = std::unexpected(platform::MakePathError("close", path, errno));
  // A partly written file must not stay behind, or it would stand as a lock without a readable
  // holder until it aged out.
  if (!written) ::unlink(path.c_str());
  return written;
}

struct LockState {
  bool exists = false;
  bool stale = false;
  int64_t pid = 0;
};

// The lock file at |path| as the staleness rules judge it at |now|.
platform::Result<LockState> examineLock(const std::string& path, platform::Time now, int64_t self,
                                        const ProcessRunning& running) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // The file may vanish before the stat or between the stat and the read; both count as "no
    // lock".
    if (errno == ENOENT) return LockState{};
    return std::unexpected(platform::MakePathError("stat", path, errno));
  }
  auto content = platform::ReadRegularFile(path, 4096);
  if (!content) {
    if (platform::IsNotExist(content.error())) return LockState{};
    return std::unexpected(content.error());
  }
  LockState state{.exists = true, .pid = parsePID(*content)};
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // On whole nanoseconds this means "at least an hour", so a lock exactly one hour old is stale.
  if (now.UnixNano() - modified > kStaleAfterNs - 1) state.stale = true;
  // A dead holder makes a lock stale early, but a live one does not keep an old lock fresh; that
  // takes RefreshConsolidationLock. The check is skipped for an unknown holder, for the caller's
  // own pid and without a callback.
  if (state.pid > 0 && state.pid != self && running && !running(state.pid)) state.stale = true;
  return state;
}

platform::Result<void> removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(platform::MakePathError("remove", path, errno));
  }
  return {};
}

}  // namespace

std::string activeLockPath(std::string_view dir) { return platform::Join(dir, kActiveLockName); }
std::string completionPath(std::string_view dir) { return platform::Join(dir, kCompletionName); }

bool ProcessIsRunning(int64_t pid) {
  // kill gives 0 and negative numbers a meaning for process groups, and a larger value would be
  // changed by the cast to pid_t.
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The time is the marker's modification time; its content is just the pid of the writer. Any stat
// failure gives 0, which Evaluate treats as long ago.
int64_t ReadLastConsolidatedAt(std::string_view dir) {
  struct stat st {};
  if (::stat(completionPath(dir).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The lock is not re-entrant: a fresh one already held by |pid| itself also gives false.
platform::Result<bool> TryAcquireConsolidationLock(std::string_view dir, platform::Time now, int64_t pid,
                                                   const ProcessRunning& running) {
  if (now.IsZero()) now = platform::Now();
  const std::string directory(dir);
  if (auto made = makeDirectory(directory); !made) return std::unexpected(made.error());
  const std::string lock = activeLockPath(directory);
  for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
    int openErrno = 0;
    auto created = createWithPID(lock, pid, &openErrno);
    if (created) return true;
    if (openErrno != EEXIST) return std::unexpected(created.error());
    auto state = examineLock(lock, now, pid, running);
    if (!state) return std::unexpected(state.error());
    // The holder released it after the create failed, so try again.
    if (!state->exists) continue;
    if (!state->stale) return false;
    // Taken over by moving it aside first: only one of two processes that
    // judged it stale can move it, and what was moved is judged again, so a
    // fresh lock that replaced the stale one meanwhile is put back.
    const std::string aside = lock + ".stale-" + platform::UniqueLongID("");
    if (::rename(lock.c_str(), aside.c_str()) != 0) {
      // Another process moved or released it first; the next attempt starts over from the create.
      if (errno == ENOENT) continue;
      return std::unexpected(platform::MakePathError("rename", lock, errno));
    }
    auto moved = examineLock(aside, now, pid, running);
    if (moved && moved->exists && !moved->stale) {
      // link fails if a newer lock has appeared at the path, where rename would silently replace
      // it.
      if (::link(aside.c_str(), lock.c_str()) != 0 && errno != EEXIST) {
        const int err = errno;
        ::unlink(aside.c_str());
        return std::unexpected(platform::MakePathError("link", lock, err));
      }
      ::unlink(aside.c_str());
      return false;
    }
    if (auto removed = removeIfPresent(aside); !removed) return std::unexpected(removed.error());
  }
  // Reached when the last attempt also ended with the lock gone or cleared but not yet created
  // anew; the caller may simply ask again later.
  return false;
}

platform::Result<void> RefreshConsolidationLock(std::string_view dir, int64_t pid) {
  const std::string lock = activeLockPath(dir);
  auto content = platform::ReadRegularFile(lock, 4096);
  if (!content) return platform::IsNotExist(content.error()) ? platform::Result<void>{} : std::unexpected(content.error());
  // Another pid here means the lock was taken over, and renewing it would prolong someone else's
  // hold.
  if (parsePID(*content) != pid) return {};
  // Null times set the file to the current time, which is the age examineLock measures.
  if (::utimensat(AT_FDCWD, lock.c_str(), nullptr, 0) != 0 && errno != ENOENT) {
    return std::unexpected(platform::MakePathError("utimes", lock, errno));
  }
  return {};
}

platform::Result<void> ReleaseConsolidationLock(std::string_view dir, int64_t pid) {
  const std::string lock = activeLockPath(dir);
  auto content = platform::ReadRegularFile(lock, 4096);
  if (!content) {
    if (platform::IsNotExist(content.error())) return {};
    return std::unexpected(content.error());
  }
  // A run that lost its lock to another process leaves the new holder's file in place.
  if (parsePID(*content) != pid) return {};
  return removeIfPresent(lock);
}

// The marker is written under a temporary name in the same directory and renamed, so an old marker
// is replaced in one step and the new file's time becomes the completion time. The lock is
// released last; otherwise another process could take it while the old time still says a run is
// due.
platform::Result<void> RecordConsolidation(std::string_view dir, int64_t pid) {
  const std::string directory(dir);
  if (auto made = makeDirectory(directory); !made) return std::unexpected(made.error());
  const std::string temp = platform::Join(directory, std::string(kCompletionTempPrefix) + platform::UniqueLongID(""));
  int openErrno = 0;
  platform::Result<void> written = createWithPID(temp, pid, &openErrno);
  if (written && ::rename(temp.c_str(), completionPath(directory).c_str()) != 0) {
    written = std::unexpected(platform::MakePathError("rename", temp, errno));
  }
  ::unlink(temp.c_str());
  // On failure the lock stays held, and releasing it is left to the caller.
  if (!written) return written;
  return ReleaseConsolidationLock(directory, pid);
}

}  // namespace quarn::autodream
