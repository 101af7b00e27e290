/*
 * Resolves a directory's ".git" entry to the git directory and the common directory behind it.
 * LocateAt looks at one directory and Locate climbs through the parents; both classify the entry
 * and hand its kind to locationOf, which follows a pointer file where there is one and then asks
 * CommonDirOf. Path text read from disk is trimmed by pointerText and then goes through resolved.
 * MainWorkTree works on a finished Location and reads the registration back from disk before it
 * names another tree. Nothing is cached between calls.
 */
#include "environment/git/locate.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/file/file.h"
#include "platform/path/path.h"

namespace quarn::git {
namespace {

// git reads no larger pointer file.
constexpr size_t kMaxPointerBytes = 1 << 20;
constexpr std::string_view kPointerPrefix = "gitdir: ";

// A pointer's text as git takes it: up to a NUL, line ends dropped from
// the end (no other blank).
std::string_view pointerText(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// |path| (joined to |base| when relative) through its links when it
// exists, so that a ".." after a link goes where the kernel goes.
std::string resolved(std::string_view base, std::string_view path) {
  // Joined as text: a lexical clean would take ".." before the kernel does.
  const std::string joined = platform::IsAbs(path) ? std::string(path) : std::string(base) + "/" + std::string(path);
  // With a null buffer realpath allocates the result, so it is copied and freed here.
  char* real = ::realpath(joined.c_str(), nullptr);
  // This covers each way realpath can fail, not just a missing path; ".." is then taken lexically,
  // so "/r/a/../b" gives "/r/b".
  if (real == nullptr) return platform::Clean(joined);
  std::string out(real);
  std::free(real);
  return out;
}

enum class EntryKind { Missing, Directory, File, Other };

EntryKind entryKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return EntryKind::Missing;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  return S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
}

platform::Result<Location> locationOf(const std::string& top, EntryKind kind) {
  const std::string dotGit = platform::Join(top, ".git");
  Location out;
  out.Top = top;
  if (kind == EntryKind::Directory) {
    out.GitDir = dotGit;
  } else {
    auto text = platform::ReadRegularFile(dotGit, kMaxPointerBytes);
    if (!text) return platform::Fail(platform::Error::Wrap("git: ", text.error()));
    const std::string_view line = pointerText(*text);
    if (!line.starts_with(kPointerPrefix)) return platform::Fail("git: " + dotGit + ": not a gitdir pointer");
    const std::string_view target = line.substr(kPointerPrefix.size());
    if (target.empty()) return platform::Fail("git: " + dotGit + ": gitdir names no path");
    out.GitDir = resolved(top, target);
    out.Pointer = true;
  }
  // In a linked worktree whose git directory is /r/.git/worktrees/x, a "commondir" of "../.."
  // leads to /r/.git.
  auto common = CommonDirOf(out.GitDir);
  if (!common) return platform::Fail(common.error());
  out.CommonDir = std::move(*common);
  return out;
}

}  // namespace

platform::Result<std::string> CommonDirOf(std::string_view gitDir) {
  const std::string file = platform::Join(gitDir, "commondir");
  struct stat st {};
  // lstat sees the entry itself, so a link that leads nowhere still counts as present and goes on
  // to the read instead of falling back to |gitDir|.
  if (::lstat(file.c_str(), &st) != 0) return std::string(gitDir);
  auto text = platform::ReadRegularFile(file, kMaxPointerBytes);
  if (!text) return platform::Fail(platform::Error::Wrap("git: ", text.error()));
  const std::string_view named = pointerText(*text);
  if (named.empty()) return platform::Fail("git: " + file + ": names no path");
  return resolved(gitDir, named);
}

platform::Result<Location> LocateAt(std::string_view directory) {
  const std::string top = platform::Clean(directory);
  const EntryKind kind = entryKind(platform::Join(top, ".git"));
  if (kind == EntryKind::Missing || kind == EntryKind::Other) {
    return platform::Fail("git: no repository at " + top);
  }
  return locationOf(top, kind);
}

platform::Result<Location> Locate(std::string_view directory) {
  std::string dir = platform::Clean(directory);
  for (;;) {
    const EntryKind kind = entryKind(platform::Join(dir, ".git"));
    if (kind == EntryKind::Directory || kind == EntryKind::File) return locationOf(dir, kind);
    std::string parent = platform::Dir(dir);
    // The parent of the root is the root itself, which ends the climb.
    if (parent == dir) return platform::Fail("git: no repository at or above " + platform::Clean(directory));
    dir = std::move(parent);
  }
}

std::string MainWorkTree(const Location& location) {
  if (!location.Pointer || platform::Base(location.CommonDir) != ".git") return {};
  if (platform::Dir(location.GitDir) != platform::Join(location.CommonDir, "worktrees")) return {};
  auto back = platform::ReadRegularFile(platform::Join(location.GitDir, "gitdir"), kMaxPointerBytes);
  if (!back) return {};
  const std::string_view named = pointerText(*back);
  // Both sides are resolved, so a link in either spelling does not hide a match. With Top /w, git
  // directory /r/.git/worktrees/x and a "gitdir" file reading /w/.git, the result is /r.
  if (named.empty() || resolved(location.GitDir, named) != resolved(location.Top, ".git")) return {};
  return platform::Dir(location.CommonDir);
}

}  // namespace quarn::git
