#pragma once

// The user's shell and the script that runs a command in it: snapshot or
// login form, extended globbing off, the command through eval from a
// single-quoted string with an empty standard input unless it brings its own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env/env.h"
#include "platform/error/error.h"

namespace quarn::bash {

inline constexpr std::string_view kNoSuitableShell =
    "No suitable shell found. Quarn Bash requires a POSIX bash/zsh shell; set ZUDOZA_ZUZO_SHELL or "
    "SHELL";

struct ShellCommand {
  std::string Shell;
  std::vector<std::string> Args;  // the flag and the script
};

// |environment| (may be null) is the call's environment map.
platform::Result<ShellCommand> shellCommandWithEnvironment(std::string_view command,
                                                           const env::Map* environment);
// The child environment: the process environment with the agent's marks,
// SHELL, the overrides (sorted) and the credential scrub.
std::vector<std::string> ShellEnvironmentForShell(std::string_view shell,
                                                  const env::Map* overrides = nullptr);
// Git Bash on Windows: its path with "-c" and the command; dormant here.
platform::Result<ShellCommand> WindowsGitBashCommandWithEnvironment(std::string_view command,
                                                                    const env::Map* environment);

}  // namespace quarn::bash
