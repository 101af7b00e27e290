#pragma once

// On which sandbox platform a command runs ("linux", or "wsl" under the
// Windows Subsystem for Linux), whether the configuration allows it, and why
// the sandbox cannot run when it cannot.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

// The current platform of the options' environment is in the
// configuration's EnabledPlatforms (every platform when that is not
// configured).
bool PlatformAllowedWithOptions(const Options& options, const RuntimeConfig& config);
// The platform can host a sandbox at all: everything but WSL1.
bool PlatformSupportedWithOptions(const Options& options);
// An unconfigured list allows every platform; a configured one (even empty)
// only the platforms it names.
bool PlatformAllowedFor(const std::vector<std::string>& enabled, bool configured, std::string_view platform);

// Why the sandbox cannot run, the first of: WSL1, no ripgrep (the configured
// command or "rg"), no bwrap, no socat; empty when it can. Programs are
// looked up on the map's PATH, else the process PATH.
std::string UnavailableReasonWithEnvironment(const std::optional<env::Map>& environment,
                                             const RuntimeConfig& config);

// Split at ",", pieces trimmed, empty ones dropped; order and repeats kept.
std::vector<std::string> SplitList(std::string_view text);

// The sandbox keeps no observer process on Linux; the searches begun ahead
// of a run are waited for.
void ShutdownSandboxObservers();

}  // namespace quarn::sandboxexec
