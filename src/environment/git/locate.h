#pragma once

// Where a repository's files are, read from its ".git" entry the way git
// reads it. Every part that needs the repository of a directory (the
// sandbox, the read-only judge, the prompt) asks here, so that they never
// disagree about one worktree.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quarn::git {

struct Location {
  std::string Top;        // the directory that holds ".git"
  std::string GitDir;     // the repository's own git directory
  std::string CommonDir;  // what its worktrees share: GitDir unless "commondir" names another
  bool Pointer = false;   // ".git" is a "gitdir: " file (a linked worktree, a submodule)
};

// The ".git" entry of |directory| itself (links followed). A directory is
// the git directory; a regular file must read "gitdir: <path>" (no other
// spelling, trailing line ends dropped, relative to |directory|); the git
// directory's "commondir", when present, names the common directory
// (relative to the git directory) and must not be empty. Named directories
// are resolved through their links when they exist. Neither is checked to
// be a valid repository. Fails with "git: ..." when there is no entry,
// when it is neither a directory nor a regular file, or when git would
// refuse it.
platform::Result<Location> LocateAt(std::string_view directory);

// The first entry of |directory| or one of its parents that git takes:
// missing entries and ones that are neither directory nor regular file are
// passed over as git passes them; a pointer file git refuses ends the walk
// with its error, as it ends git.
platform::Result<Location> Locate(std::string_view directory);

// The common directory that |gitDir|'s "commondir" names (resolved as
// LocateAt does), or |gitDir| itself when it has none.
platform::Result<std::string> CommonDirOf(std::string_view gitDir);

// The working tree of the repository a linked worktree belongs to: the
// directory whose ".git" is |location|'s common directory, when that
// repository registered the worktree (its git directory is one of the
// common directory's "worktrees" and its "gitdir" file names this ".git"
// back). Empty otherwise: a pointer file, which anyone can write, alone
// never names another repository.
std::string MainWorkTree(const Location& location);

}  // namespace quarn::git
