#include "tool/builtin/bash/command_semantics.h"

#include <sys/stat.h>

#include <array>
#include <vector>

#include "environment/filesystem/filesystem.h"
#include "platform/path/path.h"
#include "platform/regex/regex.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/read_only.h"

namespace quarn::bash {
namespace {

constexpr std::array<std::string_view, 14> kSilentBashCommands = {
    "mv", "cp", "rm", "mkdir", "rmdir", "chmod", "chown", "chgrp", "touch", "ln", "cd", "export",
    "unset", "wait"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view word) {
  for (auto w : set) {
    if (w == word) return true;
  }
  return false;
}

bool isRedirection(std::string_view t) {
  return t == ">" || t == ">>" || t == ">&" || t == ">|" || t == "&>" || t == "&>>";
}

std::string extractSemanticBaseCommand(const ParsedCommand& command) {
  const auto& segments = command.Segments();
  if (segments.empty()) return {};
  return firstShellWord(segments.back());
}

}  // namespace

std::string CommandWithFinalCWD(std::string_view command) {
  std::string out(command);
  out += "\n__quarn_bash_status=$?\nprintf '\\n";
  out += kFinalCWDMarker;
  // The shell's own directory (bash keeps it in DIRSTACK[0], whatever the
  // command did to PWD; zsh has only PWD), resolved by PhysicalFinalCWD: a
  // command substitution here would fork once per call.
  out += "%s\\n' \"${DIRSTACK[0]:-$PWD}\"\nexit $__quarn_bash_status";
  return out;
}

std::pair<std::string, std::string> ExtractFinalCWD(std::string_view output) {
  const std::string needle = "\n" + std::string(kFinalCWDMarker);
  size_t lineStart;  // where the removed text starts (the preceding line feed)
  size_t markerAt;
  if (auto at = output.rfind(needle); at != std::string_view::npos) {
    lineStart = at;
    markerAt = at + 1;
  } else if (output.starts_with(kFinalCWDMarker)) {
    lineStart = 0;
    markerAt = 0;
  } else {
    return {std::string(output), {}};
  }
  size_t lineEnd = output.find('\n', markerAt);
  lineEnd = lineEnd == std::string_view::npos ? output.size() : lineEnd + 1;
  std::string_view dir = output.substr(markerAt + kFinalCWDMarker.size(),
                                       lineEnd - markerAt - kFinalCWDMarker.size());
  dir = platform::TrimTrailingNewlines(dir);
  std::string cleaned(output.substr(0, lineStart));
  cleaned.append(output.substr(lineEnd));
  return {std::move(cleaned), platform::TrimSpace(dir)};
}

std::string PhysicalFinalCWD(std::string_view reported) {
  if (reported.empty() || !platform::IsAbs(reported)) return {};
  auto resolved = platform::EvalSymlinks(reported);
  if (!resolved) return {};
  if (!filesystem::IsDirectory(*resolved)) return {};
  return std::move(*resolved);
}

std::string StripQuarnAgentHints(std::string_view text) {
  if (text.find("<quarn-agent-hint") == std::string_view::npos) return std::string(text);
  static const auto hint =
      platform::Regex::MustCompile(R"((?m)^[ \t]*<quarn-agent-hint\s+([^>]*?)\s*/>[ \t]*$)");
  static const auto blankRun = platform::Regex::MustCompile("\n{3,}");
  std::string stripped = hint.ReplaceAllLiteral(text, "");
  if (stripped == text) return stripped;
  return blankRun.ReplaceAllLiteral(stripped, "\n\n");
}

std::string stripEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  size_t first = 0;
  size_t last = lines.size();
  while (first < last && platform::IsBlank(lines[first])) ++first;
  while (last > first && platform::IsBlank(lines[last - 1])) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

CommandInterpretation interpretCommandResult(std::string_view command, int exitCode) {
  return interpretCommandResult(ParsedCommand(command), exitCode);
}

CommandInterpretation interpretCommandResult(const ParsedCommand& command, int exitCode) {
  const std::string base = extractSemanticBaseCommand(command);
  std::string_view message;
  if (base == "grep" || base == "rg") {
    message = "No matches found";
  } else if (base == "diff") {
    message = "Files differ";
  } else if (base == "test" || base == "[") {
    message = "Condition is false";
  } else if (base == "find") {
    message = "Some directories were inaccessible";
  }
  if (message.empty()) return {exitCode != 0, {}};
  if (exitCode == 1) return {false, std::string(message)};
  // Killed or never started (-1) is an error too, not a quiet "no match".
  return {exitCode < 0 || exitCode > 1, {}};
}

bool isSilentBashCommand(std::string_view command) { return isSilentBashCommand(ParsedCommand(command)); }

bool isSilentBashCommand(const ParsedCommand& command) {
  const auto& tokens = command.Tokens();
  if (tokens.empty()) return false;
  std::string_view lastOperator;
  bool silent = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (isRedirection(t)) {
      ++i;
      continue;
    }
    if (t == "&&" || t == "||" || t == "|" || t == ";") {
      lastOperator = t;
      continue;
    }
    const std::string word = firstShellWord(t);
    if (word.empty()) continue;
    if (IsNeutralShellCommand(word) && lastOperator == "||") continue;
    if (!contains(kSilentBashCommands, word)) return false;
    silent = true;
  }
  return silent;
}

}  // namespace quarn::bash
