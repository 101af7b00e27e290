#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "quarn/protocol/host_callbacks.h"

namespace quarn::file {

// (stdout, ok) of git with "--no-optional-locks" and the fsmonitor off.
std::pair<std::string, bool> runGit(const platform::Context& ctx, const std::string& dir,
                                    std::vector<std::string> args);
std::string parseGitHubRepository(std::string_view url);
protocol::GitDiffResult parseRawGitDiff(std::string_view filename, std::string_view output, std::string_view status);
std::optional<protocol::GitDiffResult> syntheticGitDiff(std::string_view filename, const std::string& path);
std::string gitDiffRef(const platform::Context& ctx, const std::string& root);

}  // namespace quarn::file
