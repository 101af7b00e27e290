#pragma once

// Stateless helpers that the shell tool, the command-safety checks, the
// sandbox and the background tasks share: files the runtime keeps inside the
// working directory, canonical paths, quoting, executable lookup against a
// per-call environment, and small environment-list operations.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/error/error.h"
#include "platform/file/descriptor.h"

namespace quarn::shellenv {

// An artifact file opened inside the working directory: the caller owns File.
struct WorkspaceArtifact {
  platform::UniqueFd File;
  std::string Path;  // the resolved absolute path that was opened
};

// Opens |path| (relative to |root|, or absolute inside it) with |flags| plus
// O_NOFOLLOW. Parent traversal, an escape from the root (through a link or
// otherwise) and a leaf that is a link or not a regular file are refused.
// With O_CREAT missing parents are made first (0700; 0770 when managed) and a
// managed runtime gets the owner's bits copied to the group.
platform::Result<WorkspaceArtifact> OpenWorkspaceArtifact(std::string_view root,
                                                          std::string_view path, int flags,
                                                          mode_t perm);

// The trimmed absolute |path| with the links of its deepest existing ancestor
// resolved and the missing elements appended.
platform::Result<std::string> CanonicalPathWithExistingParent(std::string_view path);
// As above for an absolute path; nullopt on any failure.
std::optional<std::string> CanonicalAbsolutePath(std::string_view path);
// Lexical: both cleaned, compared byte for byte.
bool CanonicalPathsEqual(std::string_view a, std::string_view b);
// The cleaned path with links resolved as far as it exists; never fails.
std::string RealPathOrClean(std::string_view path);
// Lexically: |path| is |directory| or lies below it. An empty directory holds nothing.
bool PathWithinDirectory(std::string_view path, std::string_view directory);

// The text in single quotes, every "'" inside written as '\''.
std::string ShellSingleQuote(std::string_view text);
// Words joined by spaces, each single-quoted when it is empty or holds a
// shell-special character.
std::string ShellQuoteArgs(std::span<const std::string> words);

// |name| with a slash must be executable itself; otherwise it is looked up in
// the map's PATH when the map has one, else in the process PATH.
platform::Result<std::string> LookPathWithEnvironment(std::string_view name,
                                                      const env::Map* environment);
// Exists (links followed), is not a directory, has an execute bit.
bool IsExecutableFile(std::string_view path);
// The value of the first entry whose trimmed key equals |name|; a null map has none.
std::optional<std::string> EnvironmentMapValue(const env::Map* environment, std::string_view name);
// A copy of |entries| with the first NAME= entry replaced, later ones dropped,
// or NAME=value appended.
std::vector<std::string> WithEnvVar(std::span<const std::string> entries, std::string_view name,
                                    std::string_view value);
// Trimmed, blanks and repeats dropped, first-seen order.
std::vector<std::string> DedupeStrings(std::span<const std::string> values);

}  // namespace quarn::shellenv
