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

platform::Result<void> ValidateLocalAutoAllowCommand(const ParsedCommand& command, std::string_view workingDirectory);
platform::Result<void> validatePathConstraints(const ParsedCommand& command, std::string_view workingDirectory,
                                               bool acceptEdits);

// Mode "acceptEdits" exactly and every piece's first word one of mkdir,
// touch, rm, rmdir, mv, cp, sed.
bool PermissionModeAllowsCommand(const ParsedCommand& command, std::string_view mode);

// Some piece runs git (directly or as xargs's command); the text form
// parses it for the one judgement.
bool commandHasNormalizedGit(std::string_view command);
bool commandHasNormalizedGit(const ParsedCommand& command);

// What a command may read, for the file deny rules: every word that can
// name a path (operands, option values, redirection targets, globs
// expanded, "~" and $HOME expanded, the scripts it hands a shell), as
// absolute paths; the directories read with everything below them
// (recursive copies, archives, syncs and searches, and git's readers of
// content: the work tree, or the pathspecs after "--"); the glob patterns
// among the words, absolute; and whether a word that may name a path holds
// an expansion the judge cannot resolve ($PWD, "~+", a substitution), or
// the command holds a construct it cannot walk: such a command may read
// any path.
struct CommandReadPaths {
  std::vector<std::string> Files;
  std::vector<std::string> Trees;
  std::vector<std::string> Patterns;
  bool Dynamic = false;
};
CommandReadPaths commandReadPaths(const ParsedCommand& command, std::string_view workingDirectory);

// What a command's words say it writes, for the Edit and Write deny rules
// and the files the model may not change: output redirection targets and
// the operands of the commands that create, change, move or remove files,
// as absolute paths; the glob patterns among them; and whether a target
// holds an expansion the judge cannot resolve (or the command holds a
// construct it cannot walk), which may write any path; and the directories
// written whole (removed, moved, changed recursively, git's checkouts and
// resets). What a program writes by itself (a script, a build, an
// archive's files) is not in its words.
struct CommandWritePaths {
  std::vector<std::string> Files;
  std::vector<std::string> Patterns;
  bool Dynamic = false;
  std::vector<std::string> Trees;
};
CommandWritePaths commandWritePaths(const ParsedCommand& command, std::string_view workingDirectory);

}  // namespace quarn::bash
