#pragma once

// The git section's two settings, read from git's configuration files or
// from git itself: for the section and its tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::runtime {

// The user name as `git config user.name` prints it (its last value) and
// whether `status --short` prints its "## " line itself.
struct GitConfigSettings {
  std::string User;
  std::optional<bool> StatusBranch = false;  // nullopt: no plain boolean
  bool Known = true;                         // false: ask `git config user.name`
  bool operator==(const GitConfigSettings&) const = default;
};

// What `git config -z --get-regexp` gives in |dir|, from the files git
// reads (system, global, the repository's and its worktree's); nullopt
// whenever anything leaves a doubt (an include, the environment's own
// settings or files, a repository git might not find or trust the same
// way, a file that is not a plain readable one, syntax this reader does
// not follow).
std::optional<GitConfigSettings> gitConfigSettingsFromFiles(std::string_view dir);
// The same from that command itself.
GitConfigSettings gitConfigSettingsFromCommand(std::string_view dir);

// Whether the configuration the start-up commands read in |dir| (the
// repository's file, its worktree files, what they include, and what the
// environment gives git) sets a key with which they would run a program
// that their command line cannot switch off; a file there that cannot be
// read or parsed, or a repository the files do not show, counts as one.
bool gitConfigRunsStartupProgram(std::string_view dir);

// A path as `status --short` writes it: within double quotes, with C
// escapes, when it holds special characters; as it stands otherwise.
std::string unquoteGitPath(std::string_view text);
// |status| without the lines that name a path |hidden| holds, the "## "
// line kept. Each path is taken from every one of |bases| (where git may
// have written it from: the directory, the repository's top).
std::string withoutHiddenStatusPaths(std::string_view status, const std::vector<std::string>& bases,
                                     const std::function<bool(const std::string&)>& hidden);

}  // namespace quarn::runtime
