#pragma once

// Files that share their data with a denied file through a hard link: a
// second name outside the denied tree must not carry its content past the
// rule. The denied trees are listed once and again when a denied
// directory's modification time changes.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::executor {

enum class LinkedIdentity { distinct, denied, unknown };

// The bare names that file deny rules name (a rule "secret.txt" denies that
// name at every depth) and the directory whose files of those names count.
struct DeniedNames {
  std::string Root;
  std::vector<std::string> Names;
};

// Whether the regular file |path|, when it has more than one link, is the
// same file (device and inode) as a file of |deniedPaths| (absolute paths of
// denied files and directories, walked below) or a file below
// |deniedNames|.Root named in it. |unknown| when a denied tree holds more
// than 10,000 entries, or the root searched for the names more than
// 200,000. The one test of a second name, whichever tool reaches the file.
LinkedIdentity linkedToDeniedFile(const std::string& path, const std::vector<std::string>& deniedPaths,
                                  const DeniedNames& deniedNames = {});

// The bare, glob-free names of the file deny rules of |rules|, below |root|.
DeniedNames deniedRuleNames(const std::vector<std::string>& rules, std::string_view root);

// The absolute paths that the file deny rules of |rules| name without glob
// characters ("secret/**" as <root>/secret, "~/.ssh/" as the home's .ssh),
// relative ones joined to |root|.
std::vector<std::string> deniedRulePaths(const std::vector<std::string>& rules, std::string_view root);

}  // namespace quarn::executor
