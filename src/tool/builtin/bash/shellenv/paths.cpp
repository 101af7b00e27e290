/*
 * Turns paths into canonical form and answers containment questions about them. The strict
 * resolver walks up from the full path until lstat finds something, resolves links in that
 * ancestor and puts the missing names back; a lenient variant falls back to the lexically cleaned
 * path where the strict one reports an error. The comparison and containment checks work on text
 * alone, so paths that may pass through links have to be canonicalised before they are compared.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/path/path.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/shellenv/shellenv.h"

namespace quarn::shellenv {
namespace {

// The path without its last element, not cleaned: a ".." among the missing
// elements must stay visible to be refused.
std::pair<std::string, std::string> splitLast(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // "/a/b//c/" splits into "/a/b" and "c". For "/" the parent is "/" again, which is how the
  // caller's upward walk notices that it has reached the top.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  return {std::string(parent), std::string(path.substr(slash + 1))};
}

}  // namespace

platform::Result<std::string> CanonicalPathWithExistingParent(std::string_view raw) {
  const std::string path = platform::TrimSpace(raw);
  if (path.empty()) return platform::Fail("path is empty");
  if (path.starts_with("//") || path.starts_with("\\\\")) {
    return platform::Fail("UNC paths require manual approval");
  }
  if (!path.starts_with("/")) return platform::Fail("path must be absolute");

  std::vector<std::string> missing;  // innermost first
  std::string current = path;
  for (;;) {
    struct stat st {};
    // lstat rather than stat: a dangling link counts as existing, so it goes to EvalSymlinks
    // instead of being taken for a missing name.
    if (::lstat(current.c_str(), &st) == 0) break;
    const int err = errno;
    // Only a missing element may be stepped over. Any other error, such as a denied search, leaves
    // the real shape of the path unknown and ends the walk.
    if (err != ENOENT) {
      const platform::Error cause = platform::MakePathError("lstat", current, err);
      return std::unexpected(
          platform::Error("inspect " + platform::Quote(current) + ": " + cause.message(), cause));
    }
    auto [parent, last] = splitLast(current);
    if (parent == current) return platform::Fail("path has no existing parent");
    missing.push_back(std::move(last));
    current = std::move(parent);
  }
  auto resolved = platform::EvalSymlinks(current);
  if (!resolved) {
    return std::unexpected(platform::Error(
        "resolve " + platform::Quote(current) + ": " + resolved.error().message(), resolved.error()));
  }
  // For "/w/new/../x" with no "new", the walk collects "x", ".." and "new". The final Clean would
  // fold the ".." away by text, so it has to be caught before the parts are joined.
  if (std::find(missing.begin(), missing.end(), "..") != missing.end()) {
    return platform::Fail("path contains unresolved parent traversal");
  }
  std::vector<std::string> parts{platform::Clean(*resolved)};
  // The names were collected from the leaf upwards, so they go back in reverse: "c", "b" above
  // "/a" give "/a/b/c".
  parts.insert(parts.end(), missing.rbegin(), missing.rend());
  return platform::Clean(platform::Join(parts));
}

std::optional<std::string> CanonicalAbsolutePath(std::string_view raw) {
  const std::string path = platform::TrimSpace(raw);
  if (!path.starts_with("/")) return std::nullopt;
  auto canonical = CanonicalPathWithExistingParent(path);
  if (!canonical || !canonical->starts_with("/")) return std::nullopt;
  return platform::Clean(*canonical);
}

bool CanonicalPathsEqual(std::string_view a, std::string_view b) {
  return platform::Clean(a) == platform::Clean(b);
}

std::string RealPathOrClean(std::string_view raw) {
  const std::string cleaned = platform::Clean(raw);
  std::vector<std::string> removed;  // innermost first
  std::string current = cleaned;
  for (;;) {
    auto resolved = platform::EvalSymlinks(current);
    // Any failure to resolve moves one level up, whatever its cause; when the parent no longer
    // changes, the cleaned input is the answer.
    if (resolved && !resolved->empty()) {
      std::vector<std::string> parts{*resolved};
      parts.insert(parts.end(), removed.rbegin(), removed.rend());
      return platform::Clean(platform::Join(parts));
    }
    std::string parent = platform::Dir(current);
    if (parent == current) return cleaned;
    removed.push_back(platform::Base(current));
    current = std::move(parent);
  }
}

bool PathWithinDirectory(std::string_view path, std::string_view directory) {
  if (directory.empty()) return false;
  auto rel = platform::Rel(platform::Clean(directory), platform::Clean(path));
  if (!rel) return false;
  if (*rel == ".") return true;
  // The test is for ".." as a whole element: "/w/..a" is below "/w" with the relative path "..a",
  // while "/wx" gives "../wx" and is refused.
  return *rel != ".." && !rel->starts_with("../") && !platform::IsAbs(*rel);
}

}  // namespace quarn::shellenv
