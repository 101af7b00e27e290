#pragma once

// What a finished command's text means: the final working-directory marker,
// agent hints, the exit-code verdict and whether the command prints nothing.

#include <string>
#include <string_view>
#include <utility>


namespace quarn::bash {

class ParsedCommand;

inline constexpr std::string_view kFinalCWDMarker = "__QUARN_BASH_FINAL_CWD__=";

// The command followed by the lines that print the marker and the shell's
// working directory (as the shell tracks it), keeping the command's exit
// status.
std::string CommandWithFinalCWD(std::string_view command);
// The output without its last marker line, and the directory it named.
std::pair<std::string, std::string> ExtractFinalCWD(std::string_view output);
// The physical directory (symbolic links resolved, as `pwd -P` prints it)
// of a reported directory; empty when it is not an existing absolute directory.
std::string PhysicalFinalCWD(std::string_view reported);
// Removes `<quarn-agent-hint … />` lines; runs of blank lines collapse.
std::string StripQuarnAgentHints(std::string_view text);
// Leading and trailing blank lines removed; no final line feed.
std::string stripEmptyLines(std::string_view text);

struct CommandInterpretation {
  bool IsError = false;
  std::string Message;
};
// By the first word of the command's last segment: grep/rg/diff/test/[/find
// read exit code 1 as a message; everything else is an error unless 0.
CommandInterpretation interpretCommandResult(std::string_view command, int exitCode);
CommandInterpretation interpretCommandResult(const ParsedCommand& command, int exitCode);
// Only commands that normally print nothing (mkdir, cd, mv, ...).
bool isSilentBashCommand(std::string_view command);
bool isSilentBashCommand(const ParsedCommand& command);

}  // namespace quarn::bash
