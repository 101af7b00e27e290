#pragma once

// Whether a shell command only reads, judged from its text without running
// anything. Every doubt answers false; false only withholds the automatic
// permission and the concurrency, it never fails a call.

#include <string_view>

namespace quarn::bash {

class ParsedCommand;

// Every segment of the command is a known read-only invocation (segments of
// printf and ":" are passed over, but at least one must be judged).
bool IsReadOnlyCommand(const ParsedCommand& command);
// IsReadOnlyCommand, and a command that runs git does so in an existing
// absolute directory that is not the inside of a repository (a bare one, or
// one reached through a ".git" link), where the directory's files would
// configure git.
bool IsReadOnlyCommandSafeForAutoAllow(const ParsedCommand& command, std::string_view workingDirectory);

// echo, printf, true, false and ":": commands that neither read nor write.
bool IsNeutralShellCommand(std::string_view name);

}  // namespace quarn::bash
