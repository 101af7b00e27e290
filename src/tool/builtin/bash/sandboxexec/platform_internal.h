#pragma once

// The platform steps the other sandbox files share.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "tool/builtin/bash/sandboxexec/options.h"

namespace quarn::sandboxexec {

inline constexpr std::string_view kWSLVersionEnv = "QUARN_WSL_VERSION";
// The environment switch of the sandbox, read by the settings and the decision.
inline constexpr std::string_view kSandboxEnv = "QUARN_BASH_SANDBOX";
inline constexpr std::string_view kProcVersion = "/proc/version";

// "QUARN_WSL_VERSION" of the map (keys trimmed; never the process
// environment) when present, trimmed; else the WSL version named by the
// first line of |procVersion|; "1" for a "microsoft" kernel without one;
// empty when not WSL.
std::string detectWSLVersion(const std::optional<env::Map>& environment,
                             std::string_view procVersion = kProcVersion);
// "wsl" when a WSL version is detected, else "linux".
std::string sandboxPlatformWithEnvironment(const std::optional<env::Map>& environment);
std::string currentSandboxPlatformWithEnvironment(const Options& options);
// Always true: the system is built for Linux.
bool runtimeGOOSIsLinuxWithEnvironment(const std::optional<env::Map>& environment);

// Trimmed, lower-cased, "darwin" read as "macos" and "wsl2" as "wsl",
// empty entries dropped, the first of repeats kept.
std::vector<std::string> normalizePlatformList(std::span<const std::string> list);
std::string normalizeSandboxPlatform(std::string_view name);

// At most |limit| UTF-16 code units of |text|; a pair that no longer fits
// after one remaining unit becomes U+FFFD, and so does every invalid byte of
// a cut text.
std::string truncateMacSandboxCommand(std::string_view text, int limit);

}  // namespace quarn::sandboxexec

namespace quarn::sandboxexec {

// The system temporary directory: TMPDIR of the process when set, else /tmp.
std::string sandboxTempDirectory();

}  // namespace quarn::sandboxexec
