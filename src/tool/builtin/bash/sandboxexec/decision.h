#pragma once

// The door of every shell command to the operating system: whether it runs
// inside the sandbox, must run inside it or runs outside it, and the plan
// the caller starts. The same decision answers whether a call may skip the
// permission prompt because it will be confined, so a call approved only on
// that condition is refused when the sandbox turns out to be unusable.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env/env.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/bash/sandboxexec/execution.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/bash/sandboxexec/runtime_config.h"

namespace quarn::bash {
class ParsedCommand;
}  // namespace quarn::bash

namespace quarn::sandboxexec {

inline constexpr std::string_view kSandboxApprovedOnlyInside =
    "command approved only inside sandbox; sandbox is unavailable or disabled";
inline constexpr std::string_view kPlatformNotEnabled = "current platform is not in sandbox.enabledPlatforms";

struct SandboxDecision {
  RuntimeConfig Config;
  bool UseSandbox = false;
  bool Required = false;
  std::string UnavailableReason;
  bool AutoAllow = false;
};

// How a decision gets its configuration: loaded for itself, loaded and
// handed on to the call's next step (the permission check), taken from
// the previous step when nothing it read changed (the run's preparation),
// or loaded for itself with none of its paths looked up when the sandbox
// is off (a look ahead at the run).
enum class ConfigLoad { Fresh, HandOn, TakeHandedOn, FreshWhenOn };

// |executable| and |args| are what runs without a sandbox; the decision
// reads the command from the input's "command".
platform::Result<ShellExecution> PrepareCommandExecutionWithEnvironment(
    std::string_view executable, std::span<const std::string> args, std::string_view command,
    std::string_view workingDirectory, const jsonvalue::Object& input,
    std::span<const std::string> baseEnvironment, const Options& options,
    const bash::ParsedCommand* parsed = nullptr);

// The call will run confined and the settings let that skip the prompt; a
// git command only in the session's original working directory. |parsed|,
// when given and of the input's command, spares splitting it again.
bool AutoAllowBashIfSandboxed(const jsonvalue::Object& input, std::string_view workingDirectory,
                              const Options& options, const bash::ParsedCommand* parsed = nullptr);

// Sandbox enabled, platform allowed, unsandboxed commands allowed, fail if
// unavailable.
std::array<bool, 4> SandboxPolicyForPlatform(std::string_view platform, std::string_view workingDirectory,
                                             const Options& options);

// The canonical path of an existing absolute directory.
std::optional<std::string> canonicalAbsoluteDirectory(std::string_view path);

bool containsSandboxExcludedCommandWithEnvironment(std::string_view command, const std::vector<std::string>& rules,
                                                   const std::optional<env::Map>& environment);
bool containsSandboxExcludedCommandWithEnvironment(const bash::ParsedCommand& command,
                                                   const std::vector<std::string>& rules,
                                                   const std::optional<env::Map>& environment);

}  // namespace quarn::sandboxexec
