#pragma once
// The path checks a Bash command passes before it runs without asking: what
// it reads and writes stays inside the working directory, removals spare the
// root, the home directory and the working directory's own line, cd and git
// are not combined, output redirections stay inside. Also the acceptEdits
// test of file-changing commands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace quarn::bash {

class ParsedCommand;

// The overloads taking the text parse it for the one judgement.
platform::Result<void> ValidateLocalAutoAllowCommand(std::string_view command, std::string_view workingDirectory);
platform::Result<void> ValidateLocalAutoAllowCommand(const ParsedCommand& command, std::string_view workingDirectory);
platform::Result<void> validatePathConstraints(std::string_view command, std::string_view workingDirectory,
                                               bool acceptEdits);
platform::Result<void> validatePathConstraints(const ParsedCommand& command, std::string_view workingDirectory,
                                               bool acceptEdits);

// Mode "acceptEdits" exactly and every piece's first word one of mkdir,
// touch, rm, rmdir, mv, cp, sed.
bool PermissionModeAllowsCommand(std::string_view command, std::string_view mode);
bool PermissionModeAllowsCommand(const ParsedCommand& command, std::string_view mode);

// Pieces whose first word (wrappers stripped) is cd, pushd or popd.
int normalizedCdCommandCount(std::string_view command);
int normalizedCdCommandCount(const ParsedCommand& command);
bool commandHasAnyCd(std::string_view command);
bool commandHasAnyCd(const ParsedCommand& command);
// Some piece runs git (directly or as xargs's command).
bool commandHasNormalizedGit(std::string_view command);
bool commandHasNormalizedGit(const ParsedCommand& command);

// What a command may read, for the file deny rules: every word that can
// name a path (operands, option values, redirection targets, globs
// expanded, "~" and $HOME expanded, the scripts it hands a shell), as
// absolute paths; and the directories read with everything below them
// (recursive copies, archives, syncs and searches).
struct CommandReadPaths {
  std::vector<std::string> Files;
  std::vector<std::string> Trees;
};
CommandReadPaths commandReadPaths(std::string_view command, std::string_view workingDirectory);
CommandReadPaths commandReadPaths(const ParsedCommand& command, std::string_view workingDirectory);

}  // namespace quarn::bash
