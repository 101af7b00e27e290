#pragma once

// The Glob tool's entry point; a stand-in until the tool lands.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "tool/tool.h"

namespace quarn::glob {

// One option of a run: path patterns excluded from the file search.
struct Option {
  std::vector<std::string> ExcludePatterns;
};

using PathFunction = std::function<std::string(std::string_view)>;

// Lists at most |limit| files.
platform::Result<tool::Result> RunGlob(const platform::Context& ctx, const std::string& workingDirectory,
                                       const PathFunction& resolvePath, const PathFunction& displayPath,
                                       int limit, const tool::Request& request,
                                       const std::vector<Option>& options);

}  // namespace quarn::glob
