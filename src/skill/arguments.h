#pragma once

// A skill's argument names and the filling of its placeholders with the
// words of an invocation's argument text.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::skill {

// Each value split at Unicode white space; words made only of ASCII digits
// are dropped.
std::vector<std::string> parseArgumentNames(const std::vector<std::string>& values);

// The words of an argument text: quotes group, a backslash escapes the next
// character, Unicode white space separates; invalid UTF-8 reads as U+FFFD.
std::vector<std::string> parseArguments(std::string_view text);

// The five passes (named, "$ARGUMENTS[i]", "$i", "$ARGUMENTS", the
// "ARGUMENTS: " tail when nothing changed) over |content|.
std::string substituteArguments(std::string_view content, std::string_view args,
                                const std::vector<std::string>& names);

// The same passes over the literal pieces of a template whose shell snippets
// were cut out: placeholders are filled in each piece alone, and the tail is
// added to the last piece when no piece changed. The pieces stay apart, so
// text an argument brings can never join a snippet.
void substituteArgumentsInPieces(std::vector<std::string>& pieces, std::string_view args,
                                 const std::vector<std::string>& names);

}  // namespace quarn::skill
