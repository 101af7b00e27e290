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

// |environment| (may be null) is the merged environment of the call.
platform::Result<ShellCommand> shellCommandWithEnvironment(std::string_view command,
                                                           const env::Map* environment);
// The child environment: the process environment with the agent's marks,
// SHELL, the overrides (sorted) and the credential scrub.
std::vector<std::string> ShellEnvironmentForShell(std::string_view shell,
                                                  const env::Map* overrides = nullptr);
// Git Bash on Windows: its path with "-c" and the command; dormant here.
platform::Result<ShellCommand> WindowsGitBashCommandWithEnvironment(std::string_view command,
                                                                    const env::Map* environment);

// The call's map (trimmed-key match), else the process environment.
std::string environmentValue(const env::Map* environment, std::string_view name);
std::string shellCommandForEval(std::string_view command);
// Redirections to the Windows null device, outside quotes, go to /dev/null.
std::string rewriteWindowsNullRedirect(std::string_view command);
// Inserts "< /dev/null" before the first plain pipe; none when the command
// has no plain pipe the syntax parser finds.
std::optional<std::string> rearrangeShellPipeline(std::string_view command);
// Backquotes, line feeds, substitutions, expansions, compound keywords or
// line continuations: the redirection then goes after the whole eval.
bool shellPipeNeedsEvalFallback(std::string_view command);
std::string formatShellPrefixCommand(std::string_view prefix, std::string_view script);
// The first value of ZUDOZA_ZUZO_SHELL / QUARN_SHELL / SHELL naming bash or
// zsh, else bash or zsh found by discovery; empty when none.
std::string preferredUserShellWithEnvironment(const env::Map* environment);

}  // namespace quarn::bash
