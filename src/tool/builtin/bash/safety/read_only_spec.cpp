/*
 * Checks the value given to a flag against the kind its row declares, and accepts only a full
 * match; a switch takes no value, so whatever is passed for one is refused.
 */
#include "tool/builtin/bash/safety/read_only_spec.h"

#include <charconv>
#include <cstdint>

#include "platform/text/text.h"

namespace quarn::bash {

bool validateReadOnlyFlagValue(std::string_view value, readOnlyFlagType kind) {
  switch (kind) {
    case readOnlyFlagType::readOnlyFlagString:
      return true;
    case readOnlyFlagType::readOnlyFlagNumber: {
      if (value.empty()) return false;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
      }
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Digits alone are not enough: a number beyond 64 bits makes from_chars report an error.
      return ec == std::errc() && end == value.data() + value.size();
    }
    case readOnlyFlagType::readOnlyFlagChar: {
      if (value.empty()) return false;
      size_t size = 0;
      platform::DecodeRune(value, 0, &size);
      // Exactly one character, not one byte: a two-byte UTF-8 letter passes, "ab" does not.
      return size == value.size();
    }
    case readOnlyFlagType::readOnlyFlagBraces:
      return value == "{}";
    case readOnlyFlagType::readOnlyFlagEOF:
      return value == "EOF";
    case readOnlyFlagType::readOnlyFlagSwitch:
      break;
  }
  return false;
}

}  // namespace quarn::bash
