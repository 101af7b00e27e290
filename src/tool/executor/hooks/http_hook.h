#pragma once

// The pieces of HTTP hooks: allow-list patterns, the environment variables a
// header may name, header values and the response body.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::hooks {

// Bytes of an HTTP hook's response body that are read at most.
inline constexpr size_t kHTTPHookBodyLimit = 4194304;

// The allow-list rule of URLs (platform::URLPatternMatches of the trimmed
// pattern; a blank pattern matches nothing).
bool HTTPURLMatchesPattern(std::string_view url, std::string_view pattern);

// A list's texts (or one value's text), trimmed, blanks dropped.
std::vector<std::string> StringSlice(const jsonvalue::Value& value);
std::vector<std::string> NormalizeStrings(const std::vector<std::string>& values);

// "$NAME" and "${NAME}" replaced by the process environment's value when the
// name is allowed, else by nothing; then SanitizeHTTPHeaderValue.
std::string InterpolateHTTPEnvVars(std::string_view value, const std::set<std::string>& allowed);
// Without NUL, CR and LF; invalid UTF-8 becomes U+FFFD.
std::string SanitizeHTTPHeaderValue(std::string_view value);

// The hook output object of a response body, or the text of why it is none.
struct HTTPJSONOutput {
  jsonvalue::Object Output;
  std::string Error;
};
HTTPJSONOutput ParseHTTPJSONOutput(std::string_view body);

}  // namespace quarn::hooks
