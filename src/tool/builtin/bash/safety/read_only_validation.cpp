// The read-only judgement of a whole command line: text checks first, then
// every segment against its read-only row.

#include <array>
#include <string>

#include "platform/text/text.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/command_parse_internal.h"
#include "tool/builtin/bash/safety/read_only.h"
#include "tool/builtin/bash/safety/read_only_internal.h"

namespace quarn::bash {
namespace {

bool readOnlyEscapableOperator(char c) { return c == '&' || c == ';' || c == '<' || c == '>' || c == '|'; }

bool readOnlyControlOperator(std::string_view t) {
  return t == "&" || t == ";" || t == "|" || t == "&&" || t == "||";
}

bool readOnlyOutputRedirectionOperator(std::string_view t) {
  return t == ">" || t == ">>" || t == ">|" || t == ">&" || t == "&>" || t == "&>>";
}

// Quote and escape state of one byte scan: true when |c| is an unquoted,
// unescaped byte the caller should look at.
struct ReadOnlyTextScan {
  bool single = false;
  bool dbl = false;
  bool escaped = false;

  // Must be given each byte in turn, since the state depends on all the bytes before. In '*'* the
  // first star is quoted and gives false, the second gives true. The quotes and backslashes
  // themselves also give false.
  bool plain(char c) {
    if (escaped) {
      escaped = false;
      return false;
    }
    if (c == '\\' && !single) {
      escaped = true;
      return false;
    }
    if (c == '\'' && !dbl) {
      single = !single;
      return false;
    }
    if (c == '"' && !single) {
      dbl = !dbl;
      return false;
    }
    return !single && !dbl;
  }
};

}  // namespace

// True for "\;" outside quotes. This needs its own scan because ReadOnlyTextScan does not report
// backslashes.
bool hasBackslashEscapedShellOperator(std::string_view command) {
  bool single = false;
  bool dbl = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\\' && !single) {
      if (!dbl && i + 1 < command.size() && readOnlyEscapableOperator(command[i + 1])) return true;
      // Skips the escaped byte, so an escaped quote does not open a string, and in "\\;" the
      // second backslash is not taken to escape the semicolon.
      ++i;
      continue;
    }
    if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    }
  }
  return false;
}

// The shell would put file names in place of such a word, and the flag walk would not see them;
// one could begin with "-". A quoted pattern, as in find . -name '*.c', is accepted.
bool containsUnquotedGlob(std::string_view command) {
  ReadOnlyTextScan scan;
  for (char c : command) {
    if (scan.plain(c) && (c == '*' || c == '?' || c == '[' || c == ']')) return true;
  }
  return false;
}

// An empty list means no redirection to a file; nullopt means an operator whose target cannot be
// read, which callers must treat as a write.
std::optional<std::vector<std::string>> readOnlyOutputRedirectionTargets(const ParsedCommand& command) {
  std::vector<std::string> targets;
  const auto& tokens = command.Tokens();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!readOnlyOutputRedirectionOperator(tokens[i])) continue;
    if (i + 1 >= tokens.size() || readOnlyControlOperator(tokens[i + 1]) ||
        readOnlyOutputRedirectionOperator(tokens[i + 1])) {
      return std::nullopt;
    }
    std::string target = firstShellWord(tokens[i + 1]);
    if (target.empty()) return std::nullopt;
    const bool descriptor = target.find_first_not_of("0123456789") == std::string::npos;
    // ">&1" only copies a descriptor, while "> 1" writes a file named 1 and stays in the list.
    if (tokens[i] == ">&" && descriptor) continue;
    targets.push_back(std::move(target));
  }
  return targets;
}

bool hasOutputRedirection(const ParsedCommand& command) {
  const auto targets = readOnlyOutputRedirectionTargets(command);
  if (!targets) return true;
  for (const auto& t : *targets) {
    if (t != "/dev/null") return true;
  }
  return false;
}

// Expects the text just after "<" and returns its first word; nullopt if an operator or nothing
// readable comes first.
std::optional<std::string> firstInputRedirectionTarget(std::string_view text) {
  const auto tokens = splitCommandWithOperators(platform::TrimSpace(text));
  if (tokens.empty() || readOnlyControlOperator(tokens[0]) || readOnlyOutputRedirectionOperator(tokens[0])) {
    return std::nullopt;
  }
  auto words = shellFields(tokens[0]);
  if (!words || words->empty()) return std::nullopt;
  return std::move(words->front());
}

bool hasInputRedirection(std::string_view command) {
  ReadOnlyTextScan scan;
  for (size_t i = 0; i < command.size(); ++i) {
    // The scan must come first in this test, so that it sees each byte and not only each "<".
    if (!scan.plain(command[i]) || command[i] != '<') continue;
    // Refuses "<<", "<&" and a "<" at the very end without looking for a target.
    if (i + 1 >= command.size() || command[i + 1] == '<' || command[i + 1] == '&') return true;
    const auto target = firstInputRedirectionTarget(command.substr(i + 1));
    if (!target || *target != "/dev/null") return true;
  }
  return false;
}

// Looks at the words themselves, whatever the rows accept. A piece that could not be split, or has
// no words, counts as writing. The prefix test for sed also catches a backup suffix, as in
// "-i.bak".
bool containsKnownWriteFlag(const ParsedCommand& command) {
  static constexpr std::array<std::string_view, 7> kJq = {"-L", "-f", "--rawfile", "--from-file",
                                                          "--run-tests", "--slurpfile", "--library-path"};
  static constexpr std::array<std::string_view, 8> kFind = {"-ok", "-fls", "-exec", "-okdir",
                                                            "-delete", "-fprint", "-execdir", "-fprintf"};
  auto in = [](const auto& set, std::string_view w) {
    for (auto s : set) {
      if (s == w) return true;
    }
    return false;
  };
  for (const CommandPiece& piece : command.Pieces()) {
    const auto& words = piece.Words;
    if (!piece.Ok || words.empty()) return true;
    const std::string& name = words[0];
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (name == "jq" && in(kJq, w)) return true;
      if (name == "find" && in(kFind, w)) return true;
      if (name == "sed" && (w == "-i" || w == "--in-place" || (w.size() > 2 && w.starts_with("-i")))) return true;
    }
  }
  return false;
}

// Each test can only refuse; a line is accepted only if it passes them all and at least one
// segment was judged by a row.
bool IsReadOnlyCommand(const ParsedCommand& parsed) {
  const std::string_view command = parsed.Text();
  if (platform::IsBlank(command)) return false;
  // Refused even inside single quotes, where the shell would take it literally.
  if (command.find('`') != std::string_view::npos) return false;
  if (hasBackslashEscapedShellOperator(command)) return false;
  if (readOnlyPreflightRefuses(parsed)) return false;
  if (hasOutputRedirection(parsed) || hasInputRedirection(command)) return false;
  if (containsKnownWriteFlag(parsed) || containsUnquotedGlob(command)) return false;
  // git reads configuration from the directory it runs in, and that can name programs to run, so a
  // line that also changes directory is refused.
  if (readOnlyCommandHasAnyCd(parsed) && readOnlyCommandHasNormalizedGit(parsed)) return false;
  const auto& segments = parsed.Segments();
  if (segments.empty()) return false;
  bool judged = false;
  for (const auto& segment : segments) {
    const std::optional<std::vector<std::string>> fields = shellFields(segment);
    if (!fields || fields->empty()) return false;
    const std::vector<std::string>& words = *fields;
    // Skipped without setting judged, so "printf x" alone is not read-only, while it does not
    // spoil a line whose other segments pass.
    if (IsNeutralShellCommand(words[0]) && !readOnlySimpleSpecs().contains(words[0])) continue;
    if (!validateReadOnlyInvocation(segment, words)) return false;
    judged = true;
  }
  // A program the session may have written, or one that runs what a file
  // or an argument says, is never read-only.
  return judged && parsed.ProgramsKnown();
}

}  // namespace quarn::bash
