#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/file/descriptor.h"

namespace quarn::platform {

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
// The same for data given as pieces, written one after another.
Result<void> WriteFileAtomic(std::string_view path, std::span<const std::string_view> pieces, mode_t mode);
// The same without waiting for the disk: every reader on this machine sees
// the old or the new content at once; SyncFile makes the new one durable.
Result<void> WriteFileAtomicUnsynced(std::string_view path, std::string_view data, mode_t mode);
// Flushes |path| (a link is not followed) and then its directory's entries.
Result<void> SyncFile(std::string_view path);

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

// The whole content of |path|, without a size limit: for files the runtime
// wrote itself. Files that someone else can place (settings, prompts named
// by flags, repository documents) go through ReadRegularFile.
Result<std::string> ReadFile(std::string_view path);

struct ReadFileOptions {
  // Refuses a symbolic link as the last component (ELOOP).
  bool noFollow = false;
};

// Why ReadRegularFile refused a file that it could open.
enum class FileRefusal { kNotRegular, kTooLarge };
// The refusal |err| carries (through wrapping); nullopt for any other error.
std::optional<FileRefusal> RefusalOf(const Error& err);

// Opens |path| for reading as ReadRegularFile does (without blocking, judged
// by fstat of the descriptor) and hands over the descriptor, for readers
// that stream. |size| receives the file's size when given.
Result<UniqueFd> OpenRegularFile(std::string_view path, ReadFileOptions options = {}, int64_t* size = nullptr);

// The content of |path| when it is a regular file of at most |maxBytes|.
// The file is opened without blocking (a named pipe with no writer does not
// hang the open) and judged by fstat of the open descriptor, so nothing can
// swap the file between the check and the read. A pipe, a device, a socket
// or a directory fails with "read <path>: not a regular file"; a file larger
// than the limit (by its size, or by growing while read) with "read <path>:
// file is larger than <maxBytes> bytes"; both at once, before reading.
Result<std::string> ReadRegularFile(std::string_view path, size_t maxBytes,
                                    ReadFileOptions options = {});

// Whether |path| names something (following symlinks). A missing entry is
// false; any other failure (say, an unreadable parent) is an error.
Result<bool> Exists(std::string_view path);

Result<void> Chmod(std::string_view path, mode_t mode);

// One version of a regular file: a write or a rename gives another, except a
// second write within the same clock tick that keeps the size. What is
// remembered by version should be a file that has been still a while (see
// SettledFor).
struct FileVersion {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;  // status change: modes and links too
  bool operator==(const FileVersion&) const = default;
  auto operator<=>(const FileVersion&) const = default;
  // Whether the file was last modified more than |seconds| ago.
  bool SettledFor(int64_t seconds) const;
};
// The version of the regular file at |path| (symbolic links followed);
// nullopt when there is none or it is not a regular file.
std::optional<FileVersion> RegularFileVersion(std::string_view path);

}  // namespace quarn::platform
