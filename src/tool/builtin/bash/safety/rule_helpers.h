#pragma once

// The rule-matching helpers the shell sandbox shares with the permission
// rules: comment lines, leading assignments, the harmless wrappers, prefix
// and wildcard rules, and whether a command runs git. Pure text functions.

#include <string>
#include <string_view>

namespace quarn::bash {

// Lines outside quotes that are blank or begin with "#" dropped; the text
// unchanged when no line is left.
std::string stripCommentLines(std::string_view text);
// The length of a leading NAME=value assignment with the blanks after it; 0
// when the text does not begin with one followed by a blank, or the value
// holds an unquoted $ & ( ) ; < > | backquote or line break.
size_t leadingEnvAssignmentPrefixLength(std::string_view text);
// Leading assignments removed repeatedly: any name with |anyName|, else only
// plain values of the harmless variables (the first other name stops).
std::string stripLeadingEnvVars(std::string_view text, bool anyName);
// Comment lines, harmless leading assignments and the wrappers timeout,
// time, nice, stdbuf and nohup with their options removed from the front.
std::string stripSafeWrappers(std::string_view command);
// For a rule ending in ":*", the trimmed part before it; empty otherwise.
std::string permissionRuleExtractPrefix(std::string_view rule);
// The whole text matches the trimmed pattern: "*" any text (line breaks
// too), "\*" a star, "\\" a backslash; a single trailing " *" is optional.
bool wildcardMatch(std::string_view pattern, std::string_view text);
// Some segment runs git once leading assignments and the execution wrappers
// env, nice, time, nohup, stdbuf and timeout are stripped, directly or as
// the command xargs runs; unsplittable text counts when it is git or begins
// with "git ".
bool commandHasNormalizedGit(std::string_view command);

}  // namespace quarn::bash
