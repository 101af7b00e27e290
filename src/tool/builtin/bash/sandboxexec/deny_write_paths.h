#pragma once

// The path lists that keep a sandboxed command's writes away from the
// agent's configuration, shell start-up files, editor and agent command
// directories and git hooks: the default writable paths, the default and
// mandatory deny-write paths, and the discovery of the same dangerous names
// deeper inside a project.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env/env.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

// The fixed device and temporary paths, then home/.npm/_logs and
// home/.quarn/debug when the map's HOME (else, only when the map has no
// HOME, the process's) is not blank.
std::vector<std::string> defaultSandboxWritablePathsWithEnvironment(
    const std::optional<env::Map>& environment);

// The configuration directory's settings, skill, command and agent
// directories and transcripts' folder, then each root's settings files and
// skill directories.
std::vector<std::string> defaultSandboxDenyWritePaths(std::string_view workingDirectory,
                                                      std::string_view configDirectory,
                                                      const std::vector<std::string>& furtherRoots);

// root/HEAD, objects, refs, hooks and config of each root: those that exist
// and those that do not.
std::pair<std::vector<std::string>, std::vector<std::string>> sandboxBareGitProtectionPaths(
    const std::vector<std::string>& roots);

// For a linked git worktree that its main repository registered
// (git::MainWorkTree), the main repository's directory; empty otherwise.
std::string sandboxWorktreeMainRepository(std::string_view directory);

// Under each root: the nine dangerous files, the seven dangerous
// directories, and .git/hooks and .git/config (unless AllowGitConfig) when
// root/.git is a directory. Listed whether or not they exist.
std::vector<std::string> sandboxMandatoryDenyWritePaths(const std::vector<std::string>& roots,
                                                        const RuntimeConfig& config);

// The dangerous names found below each root, at most MandatoryDenySearchDepth
// deep: by `rg` (ignore files not honoured), or by a walk of the tree when
// the search fails.
std::vector<std::string> discoverSandboxMandatoryDenyWritePaths(const std::optional<env::Map>& environment,
                                                                const std::vector<std::string>& roots,
                                                                const RuntimeConfig& config);

// 20 s (60 s under WSL), or "QUARN_GLOB_TIMEOUT_SECONDS" of the map, else of
// the process, when it is a whole number of at least 1.
std::chrono::seconds sandboxRipgrepTimeout(const std::optional<env::Map>& environment);

// Whether the protected |path| stays writable and is kept by its content
// instead (a git folder's HEAD).
bool sandboxProtectedByContent(std::string_view path);

// What a discovered |path| below |root| protects: the dangerous directory
// it lies in (as spelled on disk), .git/hooks or .git/config, or the path
// itself; nothing when it is not below the root.
std::vector<std::string> mapSandboxMandatoryMatch(std::string_view path, std::string_view root);

}  // namespace quarn::sandboxexec
