/*
 * Opens a file inside a working directory and refuses paths that lead out of it. A request is
 * first resolved to an absolute path by checks on the root, the parent directory and the leaf.
 * When the file may be created, the parent directories are made and the same checks run again,
 * because the tree has changed since the first pass. The open itself refuses a link at the leaf,
 * so a swap after the checks does not redirect it.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "environment/filesystem/filesystem.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::shellenv {
namespace {

std::unexpected<platform::Error> wrapped(std::string_view prefix, const platform::Error& cause) {
  return std::unexpected(platform::Error(std::string(prefix) + cause.message(), cause));
}

// Compares whole elements, so "a..b" passes and "a/../b" does not. The loop runs while start
// equals the size as well, which covers the empty element after a trailing slash.
bool pathHasParentComponent(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

platform::Result<std::string> workspaceArtifactPathAbsolute(std::string_view root,
                                                            std::string_view path) {
  constexpr std::string_view kRootUnsafe = "workspace artifact root is unsafe: ";
  auto canonicalRoot = CanonicalPathWithExistingParent(root);
  if (!canonicalRoot) return wrapped(kRootUnsafe, canonicalRoot.error());
  struct stat st {};
  if (::stat(canonicalRoot->c_str(), &st) != 0) {
    return wrapped(kRootUnsafe, platform::MakePathError("stat", *canonicalRoot, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return wrapped(kRootUnsafe, platform::Error("workspace root is not a directory"));
  }
  // This has to come before Clean, which would fold "a/../../x" by text and hide the traversal.
  if (pathHasParentComponent(path)) {
    return platform::Fail("workspace artifact path contains parent traversal");
  }
  const std::string cleaned = platform::Clean(path);
  const std::string leaf = platform::Base(cleaned);
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf == "/") {
    return platform::Fail("workspace artifact path must name a file");
  }
  // Only the parent is canonicalised. Resolving the leaf too would follow a link there and leave
  // the link check below nothing to find.
  auto parent = CanonicalPathWithExistingParent(platform::Dir(cleaned));
  if (!parent) return wrapped("workspace artifact path is unsafe: ", parent.error());
  const std::string candidate = platform::Join(*parent, leaf);
  // Both sides have their links resolved by now, which the purely textual containment check
  // depends on.
  if (!PathWithinDirectory(candidate, *canonicalRoot)) {
    return platform::Fail("workspace artifact path " + platform::Quote(cleaned) +
                          " escapes the working directory");
  }
  if (::lstat(cleaned.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return platform::Fail("workspace artifact leaf is a symlink");
    if (!S_ISREG(st.st_mode)) return platform::Fail("workspace artifact leaf is not a regular file");
  } else if (errno != ENOENT) {
    return wrapped("inspect workspace artifact leaf: ",
                   platform::MakePathError("lstat", cleaned, errno));
  }
  return candidate;
}

platform::Result<std::string> workspaceArtifactPath(std::string_view root, std::string_view rel) {
  if (rel.starts_with("/")) return platform::Fail("workspace artifact path must be relative");
  // Checked on the raw relative path, because joining it to the root may already fold the "..".
  if (pathHasParentComponent(rel)) {
    return platform::Fail("workspace artifact path contains parent traversal");
  }
  return workspaceArtifactPathAbsolute(root, platform::Join(root, rel));
}

platform::Result<std::string> workspaceArtifactPathForInput(std::string_view root,
                                                            std::string_view path) {
  if (path.starts_with("/")) return workspaceArtifactPathAbsolute(root, path);
  return workspaceArtifactPath(root, path);
}

}  // namespace

platform::Result<WorkspaceArtifact> OpenWorkspaceArtifact(std::string_view root,
                                                          std::string_view path, int flags,
                                                          mode_t perm) {
  auto resolved = workspaceArtifactPathForInput(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  const bool managed = filesystem::CollaborativeMode();
  if ((flags & O_CREAT) != 0) {
    if (auto made = platform::MkdirAll(platform::Dir(*resolved), managed ? 0770 : 0700); !made) {
      return std::unexpected(made.error());
    }
    // The directories exist now, so this pass resolves their links for real instead of appending
    // them as missing names.
    resolved = workspaceArtifactPathForInput(root, path);
    if (!resolved) return std::unexpected(resolved.error());
  }
  // The group bits are replaced by the owner's: 0644 loses its group bits to become 0604, gains
  // 060 and ends as 0664.
  if (managed) perm = (perm & ~mode_t{070}) | ((perm & 0700) >> 3);
  auto openWith = [&](int f) {
    // O_NOFOLLOW makes the open fail if the leaf has become a link since it was checked, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    return platform::RetryOnEintr(
        [&] { return ::open(resolved->c_str(), f | O_NOFOLLOW | O_CLOEXEC, perm); });
  };
  int fd = -1;
  if ((flags & O_CREAT) != 0) {
    // A file this call creates gets |perm| exactly, whatever the umask.
    fd = openWith(flags | O_EXCL);
    // The exclusive open succeeded, so the file is new and its mode may be set; a file that was
    // already there keeps its own mode.
    if (fd >= 0) {
      ::fchmod(fd, perm);
    } else if (errno == EEXIST && (flags & O_EXCL) == 0) {
      // The file exists and the caller did not ask for exclusivity. Without O_CREAT a file removed
      // in between gives an error rather than a new file with an unadjusted mode.
      fd = openWith(flags & ~O_CREAT);
    }
  } else {
    fd = openWith(flags);
  }
  if (fd < 0) return std::unexpected(platform::MakePathError("open", *resolved, errno));
  return WorkspaceArtifact{platform::UniqueFd(fd), std::move(*resolved)};
}

}  // namespace quarn::shellenv
