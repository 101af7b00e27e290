// The working-directory guard of the read-only judgement: git reads its
// configuration from the directory it runs in, so a directory that is the
// inside of a repository may configure what a "read-only" git runs.

#include <sys/stat.h>

#include <string>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/read_only.h"
#include "tool/builtin/bash/safety/read_only_internal.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::bash {
namespace {

// Names what lstat reports at a path, so a link stays distinct from the file or directory behind
// it.
enum class readOnlyEntryKind { none, link, file, directory };

// A missing path, a failed lstat and special files such as sockets all come back as none.
readOnlyEntryKind readOnlyEntryKindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return readOnlyEntryKind::none;
  if (S_ISLNK(st.st_mode)) return readOnlyEntryKind::link;
  if (S_ISREG(st.st_mode)) return readOnlyEntryKind::file;
  if (S_ISDIR(st.st_mode)) return readOnlyEntryKind::directory;
  return readOnlyEntryKind::none;
}

}  // namespace

std::optional<std::string> canonicalAbsoluteDirectory(std::string_view directory) {
  const std::string trimmed = platform::TrimSpace(directory);
  // A relative path ends here and is never resolved against the directory of the process.
  if (!trimmed.starts_with("/")) return std::nullopt;
  auto canonical = shellenv::CanonicalAbsolutePath(trimmed);
  if (!canonical) return std::nullopt;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return platform::Clean(*canonical);
}

// One marker is enough: a folder that holds nothing but a "refs" directory already answers true.
bool isBareGitRepositoryDirectory(std::string_view directory) {
  const std::string dir = platform::Clean(directory);
  if (dir.empty() || dir == ".") return false;
  switch (readOnlyEntryKindOf(platform::Join(dir, ".git"))) {
    case readOnlyEntryKind::link:
      return true;
    case readOnlyEntryKind::file:
      return false;
    case readOnlyEntryKind::directory:
      // An empty ".git", or one whose HEAD is a link, does not count as an ordinary repository, so
      // the directory's own entries still decide.
      if (readOnlyEntryKindOf(platform::Join(dir, ".git", "HEAD")) == readOnlyEntryKind::file) return false;
      break;
    case readOnlyEntryKind::none:
      break;
  }
  for (std::string_view name : {"HEAD", "objects", "refs"}) {
    const readOnlyEntryKind kind = readOnlyEntryKindOf(platform::Join(dir, name));
    if (kind == readOnlyEntryKind::link) return true;
    if (name == "HEAD" && kind == readOnlyEntryKind::file) return true;
    if (name != "HEAD" && kind == readOnlyEntryKind::directory) return true;
  }
  return false;
}

// The git checks come last because they read the disk and matter only when a segment runs git.
bool IsReadOnlyCommandSafeForAutoAllow(const ParsedCommand& command, std::string_view workingDirectory) {
  if (!IsReadOnlyCommand(command)) return false;
  if (!recursiveReadsStayInside(command, workingDirectory)) return false;
  if (!readOnlyCommandHasNormalizedGit(command)) return true;
  // Only the success of the resolution counts here; both calls below take the directory as it was
  // given.
  if (!canonicalAbsoluteDirectory(workingDirectory)) return false;
  return !isBareGitRepositoryDirectory(workingDirectory) && !repositoryConfigRunsPrograms(workingDirectory);
}

}  // namespace quarn::bash
