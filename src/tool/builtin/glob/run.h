#pragma once

// The Glob tool: the files under a directory whose paths match a glob
// pattern, listed by ripgrep, oldest first.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::glob {

// One option of a run: path patterns excluded from the file search (the
// contents of the session's Read deny rules). Only the first is used.
struct Option {
  std::vector<std::string> ExcludePatterns;
  // Absolute directories left out of the search wherever they lie below it.
  std::vector<std::string> ExcludedDirectories;
  // True for the absolute path of a result that must not be shown (a file
  // the deny rules cover under any spelling or link); empty shows all.
  std::function<bool(const std::string&)> Hidden;
};

using PathFunction = std::function<std::string(std::string_view)>;

// Lists at most |limit| files. Never fails: every refusal is an error result
// with one text block.
platform::Result<tool::Result> RunGlob(const platform::Context& ctx, const std::string& workingDirectory,
                                       const PathFunction& resolvePath, const PathFunction& displayPath,
                                       int limit, const tool::Request& request,
                                       const std::vector<Option>& options);

// An absolute pattern's fixed leading directories and the rest:
// "/src/app/**/*.ts" gives "/src/app" and "**/*.ts"; no wildcard at all
// splits at the last element.
std::pair<std::string, std::string> ExtractGlobBaseDirectory(std::string_view pattern);

}  // namespace quarn::glob
