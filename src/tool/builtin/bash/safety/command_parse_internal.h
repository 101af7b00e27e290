#pragma once

// The lexer's single steps that the safety checks of the module and its
// tests take on their own: the quote state byte by byte, the operator at a
// position, the split into segments and operators, the shell words of a
// segment and the decoding of a $'...' quote.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/builtin/bash/safety/command_parse.h"

namespace quarn::bash {

// The state after one more byte |c|.
void updateQuoteState(QuoteState& state, char c);

// The operator that begins at |index| (an unquoted position) and the bytes
// it covers, a leading file-descriptor number included; ("", 0) when none.
std::pair<std::string_view, size_t> commandOperatorAt(std::string_view command, size_t index);
// Trimmed non-empty segments and operator tokens in source order; a line
// feed between commands (or ending a comment) is ";".
std::vector<std::string> splitCommandWithOperators(std::string_view command);

// The shell words of one segment, quotes and escapes removed; none when the
// text ends inside quotes or after an escaping backslash.
std::optional<std::vector<std::string>> shellFields(std::string_view segment);
// Appends the text of the $'...' quote whose body starts at |i| (escapes
// \x, \u, \U, octal, \c and the letters decoded) to |out|; the index after
// the closing quote, or npos when it is missing.
size_t decodeAnsiCQuoted(std::string_view text, size_t i, std::string& out);

}  // namespace quarn::bash
