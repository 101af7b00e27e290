#pragma once

// Pieces of the preflight its tests reach one by one.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/regex/regex.h"
#include "tool/builtin/bash/safety/command_parse.h"

namespace quarn::bash {

// A refusal: the prefix and |reason|.
platform::Error preflightRejection(std::string_view reason);

platform::Result<void> validateASTBackslashWhitespace(std::string_view command);
platform::Result<void> validateQuotedNewlineHash(std::string_view command);
bool quotedHashLineContinuesWithCommandSeparator(std::string_view line, QuoteState state);
std::string maskASTQuotedBraces(std::string_view command);

// The words left after leading wrappers, or a refusal.
platform::Result<std::vector<std::string>> semanticArgsAfterWrappers(const std::vector<std::string>& argv);
bool isNetworkPseudoDevicePath(std::string_view text);

// A timeout duration: "^\d+(?:\.\d+)?[smhd]?$".
const platform::Regex& timeoutDurationPattern();

}  // namespace quarn::bash
