#pragma once

// The purely textual command lexer every judgement about a shell command
// starts from: segments and operators, shell words, quote state. Single
// passes over bytes; nothing fails, nothing is kept between calls. A call
// keeps what it made of its command in one ParsedCommand.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "tool/builtin/bash/safety/parsed_command.h"

namespace quarn::bash {

struct QuoteState {
  bool InSingle = false;
  bool InDouble = false;
  bool Escaped = false;
  bool operator==(const QuoteState&) const = default;
};

// The state after one more byte |c|.
void updateQuoteState(QuoteState& state, char c);

// The operator that begins at |index| (an unquoted position) and the bytes
// it covers, a leading file-descriptor number included; ("", 0) when none.
std::pair<std::string_view, size_t> commandOperatorAt(std::string_view command, size_t index);
// Trimmed non-empty segments and operator tokens in source order; a line
// feed between commands (or ending a comment) is ";".
std::vector<std::string> splitCommandWithOperators(std::string_view command);
// The segments alone; the word after a redirection operator goes too.
std::vector<std::string> splitCommandSegments(std::string_view command);
// One segment of a command with its leading wrapper chain and assignments
// stripped (stripExecutionWrappers, permissions.h), and the shell words of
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

 private:
  std::string text_;
  std::vector<std::string> tokens_;
  std::vector<std::string> segments_;
  mutable std::once_flag preflightOnce_;
  mutable std::optional<platform::Result<std::vector<ParsedShellCommand>>> preflight_;
  mutable std::once_flag piecesOnce_;
  mutable std::vector<CommandPiece> pieces_;
};

// The shell words of one segment, quotes and escapes removed; false (and no
// words) when the text ends inside quotes or after an escaping backslash.
std::pair<std::vector<std::string>, bool> shellFields(std::string_view segment);
std::string firstShellWord(std::string_view segment);
// Appends the text of the $'...' quote whose body starts at |i| (escapes
// \x, \u, \U, octal, \c and the letters decoded) to |out|; the index after
// the closing quote, or npos when it is missing.
size_t decodeAnsiCQuoted(std::string_view text, size_t i, std::string& out);
// The quote state after |line|, stopping before a comment.
QuoteState shellStateAfterLine(std::string_view line, QuoteState state);

}  // namespace quarn::bash
