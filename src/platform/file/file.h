#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::platform {

// --- Error texts ------------------------------------------------------------

// The lower-case wording of a system error ("no such file or directory", "permission denied", "file exists");
// "errno N" for an unknown number. Shared by every facility that reports a
// failed system call (files, paths, processes).
std::string ErrnoText(int errnum);

// Detail of every error below: which operation failed on which path, and why.
struct PathError {
  std::string op;
  std::string path;
  int errnum = 0;
};

// "<op> <path>: <ErrnoText(errnum)>", carrying a PathError detail.
Error MakePathError(std::string_view op, std::string_view path, int errnum);
// The errno behind |err| (through wrapping), or 0 when it has none.
int ErrnoOf(const Error& err);
inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }
inline bool IsExist(const Error& err) { return ErrnoOf(err) == EEXIST; }

// --- Files --------------------------------------------------------------------
// Modes given here are applied exactly (fchmod/chmod), whatever the umask.

// Replaces |path| with |data| so that readers see the old or the new content,
// never a part: a temporary file in the same directory is written, flushed,
// given |mode| and renamed over the target, then the directory is flushed.
// On failure the temporary is removed and the target is untouched. The
// temporary is ".<name>.tmp-<random>"; a symlink at |path| is replaced,
// not followed.
Result<void> WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode);

// Creates |path| holding |data|; fails ("open <path>: file exists") when it
// already exists. A file left half-written by a failed write is removed.
Result<void> CreateExclusive(std::string_view path, std::string_view data, mode_t mode);

// Appends |line| plus "\n" (unless it ends with one) in one write with
// O_APPEND, so concurrent appenders never interleave parts of lines. A new
// file gets |mode|; an existing file keeps its own.
Result<void> AppendLine(std::string_view path, std::string_view line, mode_t mode);

// Creates |path| and any missing parents, each new directory with |mode|.
// Succeeds when |path| already is a directory.
Result<void> MkdirAll(std::string_view path, mode_t mode);

Result<std::string> ReadFile(std::string_view path);

// Whether |path| names something (following symlinks). A missing entry is
// false; any other failure (say, an unreadable parent) is an error.
Result<bool> Exists(std::string_view path);

Result<void> Chmod(std::string_view path, mode_t mode);

}  // namespace quarn::platform
