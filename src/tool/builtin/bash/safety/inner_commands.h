#pragma once

// Commands that run a command text they are given: a shell's "-c" script,
// find's -exec, git's program settings, watch, su -c... Deny and ask rules
// must see that text as the command it is, and fail closed where it cannot
// be read (an awk program that calls system, a sed script with "e", an
// interpreter given code or reading it from standard input, a wrapper that
// runs what it is handed, a program with a command option or a shell
// escape).

#include <span>
#include <string>
#include <vector>

namespace quarn::bash {

struct InnerCommands {
  std::vector<std::string> Scripts;  // shell texts run, each judged as a command of its own
  bool Opaque = false;               // runs a text no matcher can read
  // Files whose contents run (a script operand, a makefile, a sourced file):
  // unreadable when the same command writes them.
  std::vector<std::string> ScriptFiles;
  bool empty() const { return Scripts.empty() && !Opaque; }
};

// What the simple command |words| (first word its name) runs besides itself.
InnerCommands innerCommandTexts(std::span<const std::string> words);

// The indexes where a command may start in |words|: 0, and behind a wrapper
// or launcher (sudo, setsid, xargs, nice...) any of its next operands, since
// a launcher's own option values are short.
std::vector<size_t> commandStartPositions(std::span<const std::string> words);

// The words joined with single blanks.
std::string joinShellWords(std::span<const std::string> words);

// The configuration keys with which git runs a program (lower case names,
// subsection removed: "diff.*.textconv" is "diff.textconv"); alias values
// count only when they begin with "!".
bool isGitProgramConfigKey(std::string_view key, std::string_view value);

}  // namespace quarn::bash
