#pragma once

// Helpers the search tools share: the suggestion of an existing path for
// one that does not exist, and a boolean switch of the process environment.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quarn::workspace {

// For a path that names a sibling of the working directory
// (/home/u/src/a.txt while working in /home/u/proj), the same relative path
// under the working directory (/home/u/proj/src/a.txt) when it exists; tried
// again with both resolved through links. Empty when there is none.
std::string SuggestPathUnderWorkingDirectory(std::string_view path, std::string_view workingDirectory);

// Whether the search path |resolved| is a directory, or the text for the
// model when it cannot be searched: "<kind> does not exist: <named>. Note:
// your current working directory is <wd>." (with " Did you mean <p>?" when
// a path is suggested), or "failed to stat search path <resolved>: <why>".
std::expected<bool, std::string> ExamineSearchPath(std::string_view kind, std::string_view resolved,
                                                   std::string_view named, std::string_view workingDirectory);

// The first of |names| in the process environment whose trimmed value reads
// "1", "on", "yes", "true" (true) or "0", "no", "off", "false" (false), in
// any case; other and blank values are passed over. None: |fallback|.
bool EnvBoolDefault(bool fallback, std::initializer_list<std::string_view> names);

}  // namespace quarn::workspace
