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

// Whether the regular file |path|, when it has more than one link, is the
// same file (device and inode) as a file of |deniedPaths| (absolute paths of
// denied files and directories, walked below). |unknown| when a denied tree
// holds more than 10,000 entries.
LinkedIdentity linkedToDeniedFile(const std::string& path, const std::vector<std::string>& deniedPaths);

// The absolute paths that the file deny rules of |rules| name without glob
// characters ("secret/**" as <root>/secret, "~/.ssh/" as the home's .ssh),
// relative ones joined to |root|.
std::vector<std::string> deniedRulePaths(const std::vector<std::string>& rules, std::string_view root);

}  // namespace quarn::executor
