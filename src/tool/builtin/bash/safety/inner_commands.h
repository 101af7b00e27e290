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

}  // namespace quarn::bash
