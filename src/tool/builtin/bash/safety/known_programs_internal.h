#pragma once

// The one judgement of which programs a Bash command runs, and the steps the
// rule matching, the path checks and their tests take from it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::bash {

class ParsedCommand;

// How the shell gives a word its text.
enum class ProgramWordKind {
  Literal,  // as written, quotes and escapes removed
  Home,     // the same after a leading "~" or "~/" (kept in the text)
  Pattern,  // an unquoted glob: the text is the pattern, quoted characters escaped
  Dynamic,  // an expansion of any other kind: the text as written
};

// One simple command as the shell will run it.
struct ProgramCall {
  std::vector<std::string> Words;  // leading assignments left out
  std::vector<ProgramWordKind> Kinds;
  std::string Text;  // its source text
  bool literal(size_t i) const { return Kinds[i] == ProgramWordKind::Literal; }
};

// A redirection of a statement: its operator and target word.
struct ProgramRedirect {
  std::string Op;
  std::string Target;
  ProgramWordKind Kind = ProgramWordKind::Literal;
};

// The simple commands of a command, those inside substitutions, compound
// commands and redirections included; a substitution's before the command
// that holds it.
struct CommandPrograms {
  // The text parses and holds nothing whose programs cannot be named: no
  // function definition, arithmetic, coprocess, here-document whose body
  // runs commands, array subscript, or assignment of a variable through
  // which the environment names a program.
  bool Readable = false;
  bool ChangesDirectory = false;  // some call is cd, pushd or popd
  std::vector<ProgramCall> Calls;
  std::vector<ProgramRedirect> Redirects;
};
CommandPrograms commandPrograms(std::string_view command);

// Whether every program |command| runs is known: see ParsedCommand::ProgramsKnown.
// |depth| counts the shell texts handed to inner shells on the way here.
bool commandProgramsKnown(const ParsedCommand& command, int depth);

// Variables through which the environment names a program to run, a file of
// commands or code to load, or where command names are looked up.
bool variableRunsPrograms(std::string_view name);
// "name=value", "name+=value" or "name[sub]=value".
bool isShellAssignmentWord(std::string_view word);
// Leading assignments, or those of env and the declaration commands, that
// name such a variable.
bool wordsAssignProgramVariable(std::span<const std::string> words);

}  // namespace quarn::bash
