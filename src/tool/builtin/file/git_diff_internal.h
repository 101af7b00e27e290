#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "quarn/protocol/host_callbacks.h"

namespace quarn::file {

// The stdout of git with "--no-optional-locks" and the fsmonitor off; none
// when it fails.
std::optional<std::string> runGit(const platform::Context& ctx, const std::string& dir,
                                  std::vector<std::string> args);
std::string parseGitHubRepository(std::string_view url);
protocol::GitDiffResult parseRawGitDiff(std::string_view filename, std::string_view output, std::string_view status);
std::optional<protocol::GitDiffResult> syntheticGitDiff(std::string_view filename, const std::string& path);
std::string gitDiffRef(const platform::Context& ctx, const std::string& root);

}  // namespace quarn::file
