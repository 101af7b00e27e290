#pragma once

// The checks of a Bash input before anything runs: known keys and value
// types, the timeout, and blocked waits while the Monitor tool is on.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::bash {

class ParsedCommand;

// A JSON number, or a string that is a plain decimal ("-12", "3.5": no
// exponent, sign or bare point); finite values only.
std::optional<double> semanticNumberValue(const jsonvalue::Value& v);

struct TimeoutInput {
  std::chrono::nanoseconds Duration{0};
  bool Given = false;
};

// The blocked-wait refusal, when the Monitor tool is on.
platform::Result<void> validateInput(std::string_view command, const jsonvalue::Object& input);
platform::Result<void> validateInput(const ParsedCommand& command, const jsonvalue::Object& input);
// "standalone sleep N" or "sleep N followed by: …"; empty when none.
std::string detectBlockedSleepPattern(std::string_view command);
std::string detectBlockedSleepPattern(const ParsedCommand& command);

}  // namespace quarn::bash
