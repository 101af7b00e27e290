#pragma once

// The preflight steps its files call across (the raw-text prechecks and the
// semantic checks the walk ends with) and the pieces its tests reach one by one.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/regex/regex.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/parsed_command.h"

namespace quarn::bash {

// A refusal: the prefix and |reason|.
platform::Error preflightRejection(std::string_view reason);

// Checks on the raw text that run before the parse.
platform::Result<void> validateASTPrechecks(std::string_view command);

// The last step of the preflight: what each resolved command will run.
platform::Result<void> validateParsedCommandSemantics(const std::vector<ParsedShellCommand>& commands);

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
