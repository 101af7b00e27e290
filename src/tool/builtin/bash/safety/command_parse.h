#pragma once

// The purely textual command lexer every judgement about a shell command
// starts from: segments and operators, shell words, quote state. Single
// passes over bytes; nothing fails, nothing is kept between calls. A call
// keeps what it made of its command in one ParsedCommand.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "tool/builtin/bash/safety/parsed_command.h"
#include "tool/builtin/bash/safety/program_scope.h"

namespace quarn::bash {

struct CommandPrograms;

struct QuoteState {
  bool InSingle = false;
  bool InDouble = false;
  bool Escaped = false;
  bool operator==(const QuoteState&) const = default;
};

// The segments alone; the word after a redirection operator goes too.
std::vector<std::string> splitCommandSegments(std::string_view command);
// One segment of a command with its leading wrapper chain and assignments
// stripped (stripExecutionWrappers, permissions_internal.h), and the shell words of
// what is left.
struct CommandPiece {
  std::string Stripped;
  std::vector<std::string> Words;
  bool Ok = false;  // the words could be read (shellFields)
};

// One command's text split once where a call starts (its permission check,
// its run): its operator tokens and segments, handed to every judgement of
// the call instead of each splitting the text again.
class ParsedCommand {
 public:
  explicit ParsedCommand(std::string_view command);
  // |scope| tells where the command's programs are looked up and which
  // places the session may have written; without one, the process's.
  ParsedCommand(std::string_view command, ProgramScope scope);
  // The split of |parsed| judged from |scope|: what the text alone decides
  // (tokens, segments, preflight, pieces, programs) is taken over, and what
  // the disk decides (whether the programs are known) is looked at anew,
  // since commands that ran since |parsed| was made may have changed it.
  ParsedCommand(const ParsedCommand& parsed, ProgramScope scope);
  const std::string& Text() const { return text_; }
  // splitCommandWithOperators of the text.
  const std::vector<std::string>& Tokens() const { return tokens_; }
  // splitCommandSegments of the text.
  const std::vector<std::string>& Segments() const { return segments_; }
  // parseCommandSecurity of the text (security.h), made on first use and
  // kept: most judgements of a permission check start from it, and a run
  // needs none.
  const platform::Result<std::vector<ParsedShellCommand>>& Preflight() const;
  // A piece per segment, made on first use: what the path, sed, git and
  // read-only judges read of each segment.
  const std::vector<CommandPiece>& Pieces() const;
  const ProgramScope& Scope() const;
  // The simple commands as the shell will run them (known_programs_internal.h).
  const CommandPrograms& Programs() const;
  // Every program the command runs is known: each simple command's word is
  // a literal name that resolves to a program outside the scope's writable
  // roots and session files, run without the loader, with no operand that
  // is code or a script, and not a program that runs what a file or an
  // argument says (a script's interpreter, source, make and the project
  // runners, xargs, find -exec, the loader). A command whose programs are
  // not known runs code no rule can read: it meets every deny and ask rule,
  // no allow rule, and is never read-only. Made on first use and kept.
  bool ProgramsKnown() const;

 private:
  std::string text_;
  std::vector<std::string> tokens_;
  std::vector<std::string> segments_;
  mutable std::once_flag preflightOnce_;
  mutable std::optional<platform::Result<std::vector<ParsedShellCommand>>> preflight_;
  mutable std::once_flag piecesOnce_;
  mutable std::vector<CommandPiece> pieces_;
  mutable std::once_flag scopeOnce_;
  mutable std::optional<ProgramScope> scope_;
  mutable std::once_flag programsOnce_;
  mutable std::shared_ptr<const CommandPrograms> programs_;
  mutable std::once_flag knownOnce_;
  mutable bool known_ = false;
};

// The first of the segment's shell words; "" when there is none or they
// cannot be read.
std::string firstShellWord(std::string_view segment);
// The quote state after |line|, stopping before a comment.
QuoteState shellStateAfterLine(std::string_view line, QuoteState state);

}  // namespace quarn::bash
