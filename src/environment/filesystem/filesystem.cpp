/*
 * Copies, merges and searches files and answers questions about paths. CloneDirectory walks a tree
 * through ReadDir and copies file by file, while MergeFile moves one file into place or folds it
 * into an existing one, choosing append or replacement by suffix. New files and directories take
 * their permissions from the mode functions, which read an environment variable on each call.
 * Containment comes in two strengths: WithinDirectory compares path texts only, and
 * LeadsWithinDirectory first resolves links on disk.
 */
#include "environment/filesystem/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::filesystem {
namespace {

using platform::Error;
using platform::Result;

// Files with this ending are merged by appending; MergeFile replaces the content of all others.
constexpr std::string_view kJSONLSuffix = ".jsonl";

std::unexpected<Error> wrapFail(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}

std::unexpected<Error> pathFail(std::string_view op, std::string_view path, int errnum) {
  return std::unexpected<Error>(platform::MakePathError(op, path, errnum));
}

// Lets a unique_ptr close the stream on every way out of ReadDir, including the early return on a
// read error.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Uses the type delivered with the directory entry and spends a stat call only when the file
// system reports it as unknown.
DirEntry::Type typeOf(int dirfd, const char* name, unsigned char dtype) {
  switch (dtype) {
    case DT_DIR:
      return DirEntry::Type::kDirectory;
    case DT_REG:
      return DirEntry::Type::kFile;
    case DT_LNK:
      return DirEntry::Type::kSymlink;
    case DT_UNKNOWN:
      break;
    default:
      return DirEntry::Type::kOther;
  }
  struct stat st;
  // The name is resolved relative to the open directory, and links are not followed, so a link is
  // classed as a link here too. An entry that has vanished meanwhile becomes kOther and does not
  // fail the listing.
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DirEntry::Type::kOther;
  if (S_ISDIR(st.st_mode)) return DirEntry::Type::kDirectory;
  if (S_ISREG(st.st_mode)) return DirEntry::Type::kFile;
  if (S_ISLNK(st.st_mode)) return DirEntry::Type::kSymlink;
  return DirEntry::Type::kOther;
}

Result<struct stat> statPath(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // The error names the call that was really made, so a log shows whether links were being
  // followed.
  if (rc != 0) return pathFail(follow ? "stat" : "lstat", path, errno);
  return st;
}

platform::Time modTimeOf(const struct stat& st) {
  return platform::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The mode a replaced target should keep: its own when it exists, else the
// private file mode.
mode_t replacementMode(const std::string& target) {
  struct stat st;
  // The mask keeps the nine permission bits and drops the file type and the set-id and sticky
  // bits: 0100644 becomes 0644. A target that is not a regular file gives the private mode.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return PrivateFileMode();
}

Result<void> copyFile(const std::string& source, const std::string& target) {
  if (auto r = platform::MkdirAll(platform::Dir(target), PrivateDirectoryMode()); !r) {
    return wrapFail("fsutil: create copied file directory failed: ", r.error());
  }
  // Follows links, so a link to a file arrives at the target as a regular file with the content
  // and time of what it pointed to.
  auto st = statPath(source, true);
  if (!st) return wrapFail("fsutil: stat source artifact failed: ", st.error());
  auto data = platform::ReadFile(source);
  if (!data) return wrapFail("fsutil: read source artifact failed: ", data.error());
  // Written beside the target and renamed over it, so a crash leaves either
  // the old or the new content.
  if (auto r = platform::WriteFileAtomic(target, *data, replacementMode(target)); !r) {
    return wrapFail("fsutil: write copied artifact failed: ", r.error());
  }
  // Has to come last, because writing the target gives it a fresh modification time.
  return PreserveFileModTime(target, modTimeOf(*st));
}

Result<void> appendAll(const std::string& target, std::string_view data) {
  const mode_t mode = PrivateFileMode();
  auto open = [&](int flags) {
    return platform::RetryOnEintr([&] { return ::open(target.c_str(), flags, mode); });
  };
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
  // Tries an exclusive create first, since its success is what tells a new file from an existing
  // one. If the file exists, the second open goes without O_CREAT; should it vanish in between,
  // that open fails and is reported.
  platform::UniqueFd fd(open(kFlags | O_CREAT | O_EXCL));
  const bool created = fd.valid();
  if (!fd.valid() && errno == EEXIST) fd.reset(open(kFlags));
  if (!fd.valid()) {
    return wrapFail("fsutil: open merged jsonl target failed: ",
                    platform::MakePathError("open", target, errno));
  }
  // Only a file created here gets its mode set; an existing target keeps its permissions.
  if (created) ::fchmod(fd.get(), mode);  // exact, whatever the umask
  // The close result is ignored: the data has been handed to the kernel.
  if (Result<void> written = platform::WriteAll(fd.get(), data); !written) {
    return wrapFail("fsutil: append merged jsonl failed: ",
                    platform::MakePathError("write", target, platform::ErrnoOf(written.error())));
  }
  return {};
}

using Predicate = std::function<bool(const std::string&, const DirEntry&)>;

// Offers the entry to the predicate before going down, and directories are offered too. Only real
// directories are entered, so a link that points back up cannot cause an endless walk. The first
// directory that cannot be read ends the whole search.
Result<void> walk(const std::string& path, const DirEntry& entry, const Predicate& keep,
                  std::vector<std::string>& out) {
  if (keep(path, entry)) out.push_back(path);
  if (!entry.IsDir()) return {};
  auto entries = ReadDir(path);
  if (!entries) return std::unexpected(entries.error());
  for (const DirEntry& child : *entries) {
    if (auto r = walk(platform::Join(path, child.name), child, keep, out); !r) return r;
  }
  return {};
}

// Depth-first, the root first, each directory's entries in name order,
// links not followed.
Result<std::vector<std::string>> findFiles(std::string_view root, const Predicate& keep) {
  const std::string rootPath(root);
  auto st = statPath(rootPath, false);
  if (!st) return std::unexpected(st.error());
  // No listing yields the root itself, so its entry is built from the stat result. A root that is
  // a link is therefore not entered, and a root that is a plain file can itself be a match.
  DirEntry rootEntry{platform::Base(rootPath), S_ISDIR(st->st_mode)   ? DirEntry::Type::kDirectory
                                               : S_ISREG(st->st_mode) ? DirEntry::Type::kFile
                                               : S_ISLNK(st->st_mode) ? DirEntry::Type::kSymlink
                                                                      : DirEntry::Type::kOther};
  std::vector<std::string> out;
  if (auto r = walk(rootPath, rootEntry, keep, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace

// On only when the variable holds "enforced", with case and outer blanks ignored; unset or any
// other text means off.
bool CollaborativeMode() {
  std::optional<std::string> v = platform::Getenv(kRuntimeIsolationEnv);
  return v && platform::EqualFold(platform::TrimSpaceView(*v), "enforced");
}

// Collaborative mode gives the group the same rights as the owner in all four modes, for instance
// 0600 becomes 0660. Rights for others stay as they are: none for private, read or enter for
// shared.
mode_t PrivateDirectoryMode() { return CollaborativeMode() ? 0770 : 0700; }
mode_t PrivateFileMode() { return CollaborativeMode() ? 0660 : 0600; }
mode_t SharedDirectoryMode() { return CollaborativeMode() ? 0775 : 0755; }
mode_t SharedFileMode() { return CollaborativeMode() ? 0664 : 0644; }

// Lists one level, sorted by name in byte order, so callers get the same order whatever the file
// system returns.
Result<std::vector<DirEntry>> ReadDir(std::string_view dirView) {
  const std::string dir(dirView);
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return pathFail("open", dir, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what makes the two distinguishable.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return pathFail("readdirent", dir, errno);
      break;
    }
    std::string_view name(e->d_name);
    // Without this skip the recursive callers would enter the directory itself and its parent.
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::string(name), typeOf(::dirfd(d.get()), e->d_name, e->d_type)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Copies into a target that may already exist: files of the same name are replaced and others
// stay. The first failure stops the work and leaves what was copied so far. The target is created
// before the source is read, so it remains even when the source cannot be listed.
Result<void> CloneDirectory(std::string_view sourceView, std::string_view targetView) {
  const std::string source(sourceView), target(targetView);
  if (auto r = platform::MkdirAll(target, PrivateDirectoryMode()); !r) {
    return wrapFail("fsutil: create cloned directory failed: ", r.error());
  }
  auto entries = ReadDir(source);
  if (!entries) return wrapFail("fsutil: read source clone directory failed: ", entries.error());
  for (const DirEntry& entry : *entries) {
    std::string from = platform::Join(source, entry.name);
    std::string to = platform::Join(target, entry.name);
    auto r = entry.IsDir() ? CloneDirectory(from, to) : copyFile(from, to);
    if (!r) return r;
  }
  return {};
}

// Moves the source into the target's place, or merges it when the target exists. On success the
// source name is gone, unless both names already led to the same file.
Result<void> MergeFile(std::string_view sourceView, std::string_view targetView) {
  const std::string source(sourceView), target(targetView);
  if (auto r = platform::MkdirAll(platform::Dir(target), PrivateDirectoryMode()); !r) {
    return wrapFail("fsutil: create merged file directory failed: ", r.error());
  }
  struct stat targetStat;
  const bool targetFound = ::stat(target.c_str(), &targetStat) == 0;
  // A missing target allows a plain rename, which keeps content, mode and time. When the rename
  // fails, as it does across file systems, the slower path below copies and then removes.
  if (!targetFound && errno == ENOENT && ::rename(source.c_str(), target.c_str()) == 0) {
    return {};
  }
  auto st = statPath(source, true);
  if (!st) return wrapFail("fsutil: stat source artifact failed: ", st.error());
  // Source and target are one file (the same path, a link to it): it already
  // is where it belongs, and going on would append it to itself or remove it.
  if (targetFound && st->st_dev == targetStat.st_dev && st->st_ino == targetStat.st_ino) {
    return {};
  }
  auto data = platform::ReadFile(source);
  if (!data) return wrapFail("fsutil: read source artifact failed: ", data.error());
  if (source.ends_with(kJSONLSuffix)) {
    // Appended in place: the old lines stay intact whatever happens.
    if (auto r = appendAll(target, *data); !r) return r;
  } else {
    if (auto r = platform::WriteFileAtomic(target, *data, replacementMode(target)); !r) {
      return wrapFail("fsutil: write merged artifact failed: ", r.error());
    }
    // Only a replaced file takes over the source's time. An appended one keeps the time of the
    // append, since its content is now a mix.
    if (auto r = PreserveFileModTime(target, modTimeOf(*st)); !r) return r;
  }
  // The source is removed only after the target has been written, so a failure before this point
  // leaves it in place. A source that is already gone is the wanted outcome and not an error.
  if (::unlink(source.c_str()) != 0 && errno != ENOENT) {
    return wrapFail("fsutil: remove merged source artifact failed: ",
                    platform::MakePathError("remove", source, errno));
  }
  return {};
}

// An empty path or a zero time means there is nothing to preserve and counts as success. Otherwise
// both access and modification time are set to the given time, with nanoseconds.
Result<void> PreserveFileModTime(std::string_view pathView, platform::Time t) {
  if (pathView.empty() || t.IsZero()) return {};
  const std::string path(pathView);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(t.Unix());
  times[0].tv_nsec = t.Nanosecond();
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return wrapFail("fsutil: preserve artifact mod time failed: ",
                    platform::MakePathError("chtimes", path, errno));
  }
  return {};
}

Result<std::vector<std::string>> FindFilesByName(std::string_view root, std::string_view name) {
  return findFiles(root, [name](const std::string& path, const DirEntry& entry) {
    // Whole names are compared, sensitive to case. Anything but a directory can match, including a
    // link, which is listed under its own path.
    return !entry.IsDir() && platform::Base(path) == name;
  });
}

// Follows links, so a link to a directory counts, unlike in the listings of ReadDir. Any failure,
// such as a missing path, reads as false.
bool IsDirectory(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> NewRandomUUID() { return platform::NewUUIDv4(); }

std::string ValidAbsoluteDir(std::string_view text) {
  std::string_view t = platform::TrimSpaceView(text);
  // A zero byte is refused because system calls taking C strings would stop at it and see a
  // shorter path. The empty result means invalid; whether the directory exists is not checked.
  if (t.empty() || t.find('\0') != std::string_view::npos || !t.starts_with('/')) return "";
  return platform::Clean(t);
}

// Compares cleaned texts without touching the disk. A directory counts as within itself.
bool WithinDirectory(std::string_view path, std::string_view dir) {
  std::string p = platform::Clean(path), d = platform::Clean(dir);
  if (p == d) return true;
  auto rel = platform::Rel(d, p);
  if (!rel) return false;
  std::string_view r = *rel;
  // Testing for "../" with its slash keeps names that merely begin with two dots: for "/a", the
  // path "/a/..b" gives "..b" and is inside, while "/ab" gives "../ab" and is outside.
  return !(r.empty() || r == "." || r == ".." || r.starts_with("../"));
}

namespace {

// |path| (absolute, cleaned) with its longest existing ancestor resolved;
// none when that ancestor cannot be resolved (a link that leads nowhere).
std::optional<std::string> existingPartResolved(const std::string& path) {
  // Moves names from the head to the tail until the head exists. For "/data/x/y" with only "/data"
  // present, the tail grows from "y" to "x/y" and is then joined to the resolved "/data".
  std::string head = path;
  std::string tail;
  for (;;) {
    struct stat st {};
    // lstat sees a link even when its destination is missing. The walk thus stops at a dangling
    // link, which then fails to resolve, and does not step past it as if the name were free.
    if (::lstat(head.c_str(), &st) == 0) {
      auto real = platform::EvalSymlinks(head);
      if (!real) return std::nullopt;
      return tail.empty() ? *real : platform::Clean(platform::Join(*real, tail));
    }
    // Only a missing name justifies trying the parent. With another error, such as denied access,
    // it is unknown what lies there, so there is no result.
    if (errno != ENOENT) return std::nullopt;
    const std::string parent = platform::Dir(head);
    if (parent == head) return std::nullopt;
    const std::string base = platform::Base(head);
    tail = tail.empty() ? base : platform::Join(base, tail);
    head = parent;
  }
}

}  // namespace

// Both sides are resolved, because the directory may itself be reached through a link and would
// otherwise not match the real path. The path need not exist yet. Relative input or a side that
// cannot be resolved gives false.
bool LeadsWithinDirectory(std::string_view path, std::string_view dir) {
  const std::string p = platform::Clean(path), d = platform::Clean(dir);
  if (!platform::IsAbs(p) || !platform::IsAbs(d)) return false;
  auto realPath = existingPartResolved(p);
  auto realDir = existingPartResolved(d);
  return realPath && realDir && WithinDirectory(*realPath, *realDir);
}

}  // namespace quarn::filesystem
