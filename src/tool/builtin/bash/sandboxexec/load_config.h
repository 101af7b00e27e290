#pragma once

// The effective sandbox configuration of one command, built afresh from
// the layered settings files, the SDK's sandbox settings, the permission
// rules, the per-call options and a few environment values. Never fails:
// unusable sources are skipped and repairs reported in SandboxWarnings.

#include <optional>
#include <string_view>

#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

RuntimeConfig LoadRuntimeConfig(std::string_view workingDirectory, const Options& options);
// Adds to DenyWrite the protected names found deeper inside the project
// roots (a bounded search of the tree), once: for a command about to run in
// the sandbox, never for a description or a permission question (the
// workspace write check refuses every hidden name, which covers them all).
void AddDiscoveredDenyWritePaths(RuntimeConfig& config);
// The user's configuration directory the options name.
std::string SandboxConfigDirectory(const Options& options);
// As LoadRuntimeConfig when the settings, a replaced project file or
// QUARN_BASH_SANDBOX switch the sandbox on; nothing, and none of the
// configuration's paths looked up, when it is off.
std::optional<RuntimeConfig> LoadRuntimeConfigWhenOn(std::string_view workingDirectory,
                                                     const Options& options);

// One shell call decides its permission and then prepares its run from the
// same configuration: the first step loads it and hands it on, the next step
// takes it once. It is loaded again when the working directory, the options
// or any settings file, managed file or ".git" link changed in between, so a
// settings change still counts at once.
RuntimeConfig LoadRuntimeConfigToHandOn(std::string_view workingDirectory, const Options& options);
RuntimeConfig TakeHandedOnRuntimeConfig(std::string_view workingDirectory, const Options& options);

}  // namespace quarn::sandboxexec
