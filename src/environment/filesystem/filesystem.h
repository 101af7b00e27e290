#pragma once

// File operations shared by the subsystems that keep artifacts on disk, and
// the modes of everything the runtime creates for itself.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"

namespace quarn::platform {
class Context;
}
namespace quarn::protocol {
struct FileChangeEvent;
struct FileReadEvent;
}  // namespace quarn::protocol

namespace quarn::filesystem {

inline constexpr std::string_view kRuntimeIsolationEnv = "QUARN_RUNTIME_ISOLATION";

// Group access is granted when the process environment (never a session's
// map) has QUARN_RUNTIME_ISOLATION=enforced, in any case. Read on every call.
bool CollaborativeMode();
mode_t PrivateDirectoryMode();  // 0770 collaborative, else 0700
mode_t PrivateFileMode();       // 0660 collaborative, else 0600
// For files meant to be read by other users (plan files, for instance).
mode_t SharedDirectoryMode();  // 0775 collaborative, else 0755
mode_t SharedFileMode();       // 0664 collaborative, else 0644

// One entry of a directory listing; the type is the entry's own (a symbolic
// link is a link, not what it points at).
struct DirEntry {
  enum class Type { kFile, kDirectory, kSymlink, kOther };
  std::string name;
  Type type = Type::kOther;
  bool IsDir() const { return type == Type::kDirectory; }
};

// The entries of |dir| other than "." and "..", sorted by name bytes.
// Failures read "open <dir>: <reason>"; IsNotExist tells a missing directory.
platform::Result<std::vector<DirEntry>> ReadDir(std::string_view dir);

// Copies the tree under |source| into |target| (created as needed). Files
// and symbolic links are copied by content; each target file is replaced
// atomically and keeps the source's modification time.
platform::Result<void> CloneDirectory(std::string_view source, std::string_view target);

// Moves the artifact |source| onto |target|: a rename when the target is
// absent; otherwise ".jsonl" sources are appended to the target and others
// replace it atomically (keeping the source's modification time), and the
// source is removed. When both name one file, nothing changes.
platform::Result<void> MergeFile(std::string_view source, std::string_view target);

// Sets access and modification time of |path| to |t|; nothing for an empty
// path or the zero time.
platform::Result<void> PreserveFileModTime(std::string_view path, platform::Time t);

// Every non-directory under |root| (not following links) named |name|, in
// depth-first name order. The first walk error is returned, with no paths.
platform::Result<std::vector<std::string>> FindFilesByName(std::string_view root,
                                                           std::string_view name);

// Whether |path| is a directory, following links; false on any failure.
bool IsDirectory(std::string_view path);

// A random version-4 UUID, 36 lower-case characters.
platform::Result<std::string> NewRandomUUID();

// |text| trimmed and cleaned when it is an absolute path without NUL, else "".
std::string ValidAbsoluteDir(std::string_view text);

// Whether |path| is |dir| or lies below it, judged lexically.
bool WithinDirectory(std::string_view path, std::string_view dir);
// The same judged where both lead: the part of each that exists resolved
// through links, the rest joined on; false for a relative path and for one
// that runs into a link that leads nowhere.
bool LeadsWithinDirectory(std::string_view path, std::string_view dir);

// Callbacks of the file tools.
using FileChangeHandler =
    std::function<void(const platform::Context&, const protocol::FileChangeEvent&)>;
using FileReadHandler =
    std::function<void(const platform::Context&, const protocol::FileReadEvent&)>;

}  // namespace quarn::filesystem
