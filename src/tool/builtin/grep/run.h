#pragma once

// The Grep tool: file contents searched with a regular expression through
// ripgrep, shown as matching lines, matching files or counts per file.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::grep {

// One option of a run: path patterns excluded from the search (the contents
// of the session's Read deny rules). Only the first option is used.
struct Option {
  std::vector<std::string> ExcludePatterns;
  // Absolute directories left out of the search wherever they lie below it.
  std::vector<std::string> ExcludedDirectories;
  // True for the absolute path of a result that must not be shown (a file
  // the deny rules cover under any spelling or link); empty shows all.
  std::function<bool(const std::string&)> Hidden;
};

using PathFunction = std::function<std::string(std::string_view)>;

// |defaultHeadLimit| applies when the input has no "head_limit". Never
// fails: every refusal is an error result with one text block.
platform::Result<tool::Result> RunGrep(const platform::Context& ctx, const std::string& workingDirectory,
                                       const PathFunction& resolvePath, const PathFunction& displayPath,
                                       int defaultHeadLimit, const tool::Request& request,
                                       const std::vector<Option>& options);

}  // namespace quarn::grep
