#pragma once

// Advisory locks (flock) that keep writers of one file apart, across
// threads and processes alike. Readers never lock: writers replace files
// whole, so a reader sees the old or the new content.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/file/descriptor.h"

namespace quarn::platform {

struct LockOptions {
  // Creates a missing file to hold the lock, with |mode|: a lock file of its
  // own. A symbolic link there is refused, never followed, and so is anything
  // but a regular file. Without it, the file (its target when a link) must
  // exist already; a missing or non-regular file leaves nothing to lock.
  bool create = false;
  mode_t mode = 0600;
  // How long a lock taken by another writer is waited for.
  std::chrono::steady_clock::duration wait = std::chrono::seconds(60);
};

// An exclusive lock on the regular file at |path|, held while the descriptor
// stays open. A file replaced (renamed over) or removed while we waited is
// locked again at whatever is there now, so the lock always belongs to the
// file the path names. An invalid descriptor when there is nothing to lock
// (see |create|, or a file system without locks); an error when |ctx| ends
// (its cause) or the lock stays taken for |wait| ("file is locked by another
// writer: <path>").
Result<UniqueFd> LockFileExclusive(const Context& ctx, std::string_view path, LockOptions options = {});

// A lock file beside what it guards, held from the read a change is based on
// through the change's write, and removed when released: nothing stays
// behind, and a writer that waited on the removed file locks its successor.
class HeldLockFile {
 public:
  HeldLockFile() = default;
  HeldLockFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  HeldLockFile(HeldLockFile&&) noexcept = default;
  HeldLockFile& operator=(HeldLockFile&& other) noexcept {
    if (this != &other) {
      Release();
      path_ = std::move(other.path_);
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~HeldLockFile() { Release(); }

  bool held() const { return fd_.valid(); }
  // Removes the lock file (when it still is ours) and then unlocks.
  void Release();

 private:
  std::string path_;
  UniqueFd fd_;
};

// Creates (mode |mode|) and locks the lock file |path|; see LockFileExclusive
// with |create| for the waiting and the failures.
Result<HeldLockFile> HoldLockFile(const Context& ctx, std::string_view path, mode_t mode,
                                  std::chrono::steady_clock::duration wait);

}  // namespace quarn::platform
