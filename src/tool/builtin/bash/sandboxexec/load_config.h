#pragma once

// The effective sandbox configuration of one command, built afresh from
// the layered settings files, the SDK's sandbox settings, the permission
// rules, the per-call options and a few environment values. Never fails:
// unusable sources are skipped and repairs reported in SandboxWarnings.

#include <span>
#include <string_view>

#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::sandboxexec {

RuntimeConfig LoadRuntimeConfig(std::string_view workingDirectory, std::span<const Options> options);

}  // namespace quarn::sandboxexec
