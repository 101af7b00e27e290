#pragma once

// The path checks' steps that the permission rules, the read-only git checks
// and the tests take on their own: the targets of output redirections, the
// removal targets refused outright, and the files a simple command reads or
// writes.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace quarn::bash {

// The target words of output redirections in source order (descriptor
// duplications have none), or "Output redirection missing target".
platform::Result<std::vector<std::string>> outputRedirectionTargets(std::string_view command);

// The root, the home directory, a direct child of the root, "*" or "…/*".
bool isDangerousRemovalPath(std::string_view path);

// The files a simple command's words read or write (first word the name).
std::vector<std::string> readCommandPaths(const std::vector<std::string>& words);
std::vector<std::string> writeCommandPaths(const std::vector<std::string>& words);

class ParsedCommand;
// Pieces whose first word (wrappers stripped) is cd, pushd or popd.
int normalizedCdCommandCount(const ParsedCommand& command);
bool commandHasAnyCd(const ParsedCommand& command);
// The files and patterns of commandWritePaths, together.
std::vector<std::string> commandWrittenFiles(const ParsedCommand& command, std::string_view workingDirectory);

}  // namespace quarn::bash
