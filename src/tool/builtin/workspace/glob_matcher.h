#pragma once

// The glob language of the search tools, translated into anchored regular
// expressions, and ignore matchers compiled from gitignore-like pattern
// texts in which the last matching pattern wins.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/regex/regex.h"

namespace quarn::workspace {

// One compiled ignore pattern.
struct GlobIgnoreMatcher {
  bool Absolute = false;      // matched against the cleaned absolute path only
  bool BasenameOnly = false;  // no "/": may also match the last path element
  platform::Regex Matcher;
  bool Negate = false;  // a match takes the path out again
};

// Texts that are blank, comments or do not compile are left out.
std::vector<GlobIgnoreMatcher> CompileGlobIgnoreMatchers(const std::vector<std::string>& patterns);
// Whether the list covers the path; the last matching matcher decides.
bool GlobMatchIgnored(std::string_view absolutePath, std::string_view path,
                      std::string_view displayPath, const std::vector<GlobIgnoreMatcher>& matchers);
// The exclusion globs for ripgrep's "--glob" of the pattern texts, in their
// order: one leading "!" dropped (a negated text still excludes), "/x" gives
// "!/x", anything else "!**/x"; blank texts are left out.
std::vector<std::string> RipgrepIgnorePatterns(const std::vector<std::string>& patterns);

// The exclusion globs of the absolute |directories| that lie below the
// absolute |searchDirectory|, as it is spelled or as its links lead: each
// names the directory as ripgrep prints it below the search path.
std::vector<std::string> RipgrepExcludedDirectoryGlobs(const std::vector<std::string>& directories,
                                                       std::string_view searchDirectory);
// The whole-text matcher of |pattern|; "empty pattern" for a blank one.
platform::Result<platform::Regex> CompileGlobMatcher(std::string_view pattern);
// The unanchored expression of |pattern|.
std::string GlobPatternToRegex(std::string_view pattern);

}  // namespace quarn::workspace
