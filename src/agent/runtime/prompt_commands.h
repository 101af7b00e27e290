#pragma once

// The argument filling of inline prompt commands (command files of the
// workspace). Skills fill their own arguments by their own rules.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::runtime {

// Tokens split at space, tab, LF and CR outside quotes; a quote stays in its
// token and only quotes at a token's ends are stripped; no escapes.
std::vector<std::string> parsePromptCommandArguments(std::string_view text);

// "$" + |name| replaced by |value| wherever the next character is not an
// ASCII letter, digit, "_" or "[".
std::string replaceNamedArgumentPlaceholder(std::string_view text, std::string_view name, std::string_view value);

// "$ARGUMENTS[i]" and "$i" for each index of |arguments|, as plain text.
std::string replaceIndexedArgumentPlaceholders(std::string_view text, const std::vector<std::string>& arguments);

// The trimmed body with named, indexed and "$ARGUMENTS" placeholders filled
// from |args|; an unchanged body gets "\n\nARGUMENTS: " and |args|.
std::string substitutePromptCommandArguments(std::string_view body, std::string_view args,
                                             const std::vector<std::string>& names);

}  // namespace quarn::runtime
