#pragma once

// A directory whose entries are reached only beneath it: the directory is
// opened once without following a link, and every entry is opened relative
// to that handle so that "..", an absolute name or a symbolic link anywhere
// on the way cannot lead outside it.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/file/descriptor.h"

namespace quarn::platform {

class ConfinedDir {
 public:
  // Opens |path| as a directory; a symbolic link as its last component
  // fails unless |followLast| (for a root the caller names itself).
  static Result<ConfinedDir> Open(std::string_view path, bool followLast = false);

  // The subdirectory |name| (one plain component, never a link), created
  // with exactly |mode| when missing; an existing one keeps its mode.
  Result<ConfinedDir> Subdir(std::string_view name, mode_t mode) const;

  // Opens the entry |name| beneath the directory with open(2) |flags|
  // (O_CLOEXEC and O_NOFOLLOW are added) and |mode| for a new file. Where the
  // kernel resolves beneath a handle itself, links are refused on the whole
  // way; elsewhere |name| must be a single plain component.
  Result<UniqueFd> OpenEntry(std::string_view name, int flags, mode_t mode = 0) const;
  // The whole content of the entry |name|, which must be a regular file
  // ("read <name>: not a regular file" otherwise, as RefusalOf reports).
  Result<std::string> ReadRegular(std::string_view name) const;
  // Removes the entry |name| (a file); a missing one is no error.
  Result<void> RemoveEntry(std::string_view name) const;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  ConfinedDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

}  // namespace quarn::platform
