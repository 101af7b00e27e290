#pragma once

// The simple commands the syntax-tree preflight resolves a Bash command into:
// words with quotes removed, known variable values substituted, and fixed
// placeholders where a value cannot be known without running anything.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::bash {

// Stands for the output of a command substitution.
inline constexpr std::string_view kCmdSubstPlaceholder = "__CMDSUB_OUTPUT__";
// Stands for a variable that is set but whose value is unknown.
inline constexpr std::string_view kTrackedVarPlaceholder = "__TRACKED_VAR__";

struct ParsedShellEnv {
  std::string Name;
  std::string Value;
  bool operator==(const ParsedShellEnv&) const = default;
};

struct ParsedShellRedirect {
  std::string Op;      // as written: "<" ">" ">>" "<>" "<&" ">&" ">|" "&>" "&>>"
  std::string Target;  // resolved; a descriptor number before the operator is not kept
  bool operator==(const ParsedShellRedirect&) const = default;
};

struct ParsedShellCommand {
  // The resolved words: no leading assignments; a declaration's keyword and
  // arguments; "[[" and the flattened test; empty for redirections alone.
  std::vector<std::string> Argv;
  std::vector<ParsedShellEnv> EnvVars;       // leading assignments of a simple command
  std::vector<ParsedShellRedirect> Redirects;  // of the statement, in source order
  // The command's own text, which permission rules are matched against.
  std::string Text;
  bool operator==(const ParsedShellCommand&) const = default;
};

// Either placeholder occurs anywhere in |text|.
bool containsASTPlaceholder(std::string_view text);

}  // namespace quarn::bash
