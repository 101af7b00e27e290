#include "tool/builtin/bash/sandboxexec/workspace_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/path/path.h"
#include "tool/builtin/bash/sandboxexec/load_config.h"
#include "tool/builtin/bash/sandboxexec/sandbox_paths.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::sandboxexec {

namespace {

// Some element of the relative path names a hidden file or directory.
bool workspaceRelHasHiddenElement(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view element = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (element.starts_with('.')) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Absent, or present as a regular file; any other kind or a failed look refuses.
bool workspaceTargetIsWritableKind(const std::string& canonical) {
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// The deny-write entry leaves the path and all its ancestors alone, by
// pattern and, where it can be resolved, by canonical location.
bool workspaceClearOfDenyWrite(std::string_view entry, std::string_view path, std::string_view canonical) {
  auto matcher = sandboxGlobRegex(entry);
  if (!matcher) return false;
  std::string current(path);
  for (;;) {
    if (matcher->Match(current)) return false;
    std::string parent = platform::Dir(current);
    if (parent == current) break;
    current = std::move(parent);
  }
  auto resolved = shellenv::CanonicalPathWithExistingParent(entry);
  return !resolved || !sandboxPathWithin(canonical, *resolved);
}

}  // namespace

bool WorkspaceFileWriteAllowed(std::string_view path, std::string_view workingDirectory,
                               const Options& options) {
  auto canonicalDir = shellenv::CanonicalPathWithExistingParent(workingDirectory);
  auto canonical = shellenv::CanonicalPathWithExistingParent(path);
  if (!canonicalDir || !canonical) return false;
  auto rel = platform::Rel(workingDirectory, path);
  if (!rel) return false;
  if (!sandboxPathWithin(*canonical, *canonicalDir) || platform::Clean(*canonical) == platform::Clean(*canonicalDir)) {
    return false;
  }
  if (platform::Clean(*canonical) != platform::Join(*canonicalDir, *rel)) return false;
  if (workspaceRelHasHiddenElement(*rel)) return false;
  if (!workspaceTargetIsWritableKind(*canonical)) return false;
  RuntimeConfig config = LoadRuntimeConfig(workingDirectory, options);
  for (const auto& entry : config.DenyWrite) {
    if (!workspaceClearOfDenyWrite(entry, path, *canonical)) return false;
  }
  return true;
}

}  // namespace quarn::sandboxexec
