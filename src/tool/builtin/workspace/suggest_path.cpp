/*
 * Examines a search path and, when it does not exist, looks for the file the caller probably meant
 * below the working directory. ExamineSearchPath stats the path and asks
 * SuggestPathUnderWorkingDirectory for a hint on ENOENT; that function runs candidate on the paths
 * as spelled and then on their resolved forms. EnvBoolDefault stands apart and reads a switch from
 * the process environment.
 */
#include "tool/builtin/workspace/suggest_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace quarn::workspace {

namespace {

// The slash matters: a name such as "..cache" begins with two dots but does not climb.
bool climbsOut(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

std::string candidate(std::string_view path, std::string_view workingDirectory, std::string_view buildUnder) {
  auto fromParent = platform::Rel(platform::Dir(workingDirectory), path);
  if (!fromParent || climbsOut(*fromParent) || platform::IsAbs(*fromParent)) return {};
  auto inside = platform::Rel(workingDirectory, path);
  if (inside && (*inside == "." || (!platform::IsAbs(*inside) && !climbsOut(*inside)))) return {};
  std::string suggestion = platform::Join(buildUnder, *fromParent);
  auto exists = platform::Exists(suggestion);
  // A failed existence check counts as no suggestion.
  if (!exists || !*exists) return {};
  return suggestion;
}

}  // namespace

std::string SuggestPathUnderWorkingDirectory(std::string_view path, std::string_view workingDirectory) {
  std::string wd = platform::Clean(platform::TrimSpace(workingDirectory));
  std::string first = candidate(path, wd, wd);
  if (!first.empty()) return first;

  std::string resolvedPath(path);
  // Resolves the parent and puts the last element back, because the path itself may not exist.
  if (auto dir = platform::EvalSymlinks(platform::Dir(path))) {
    resolvedPath = platform::Join(*dir, platform::Base(path));
  }
  std::string resolvedWd = platform::EvalSymlinks(wd).value_or(wd);
  // Nothing changed by resolving, so a second try would repeat the first.
  if (resolvedPath == path && resolvedWd == wd) return {};
  // The comparison uses resolved paths, but the suggestion keeps the working directory's own
  // spelling.
  return candidate(resolvedPath, resolvedWd, wd);
}

std::expected<bool, std::string> ExamineSearchPath(std::string_view kind, std::string_view resolved,
                                                   std::string_view named,
                                                   std::string_view workingDirectory) {
  struct stat st;
  std::string path(resolved);
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Saved at once, before later calls can overwrite errno.
  int err = errno;
  if (err != ENOENT) {
    return std::unexpected("failed to stat search path " + path + ": " +
                           platform::MakePathError("stat", path, err).message());
  }
  std::string text = std::string(kind) + " does not exist: " + std::string(named) +
                     ". Note: your current working directory is " + std::string(workingDirectory) + ".";
  std::string suggestion = SuggestPathUnderWorkingDirectory(path, workingDirectory);
  if (!suggestion.empty()) text += " Did you mean " + suggestion + "?";
  return std::unexpected(std::move(text));
}

bool EnvBoolDefault(bool fallback, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string value = platform::ToLower(platform::TrimSpace(platform::GetenvOr(name, "")));
    if (value == "1" || value == "on" || value == "yes" || value == "true") return true;
    // A recognized "off" ends the search too, so a later name cannot turn the switch on again.
    if (value == "0" || value == "no" || value == "off" || value == "false") return false;
  }
  return fallback;
}

}  // namespace quarn::workspace
