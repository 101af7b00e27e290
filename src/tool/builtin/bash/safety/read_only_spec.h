#pragma once

// One row of the read-only tables: the flags a command accepts with the
// kind of value each takes, whether operands and "--" count, and an optional
// last look at the arguments. Rows are built once and never changed, so rows
// with identical flags share one map.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarn::bash {

enum class readOnlyFlagType : uint8_t {
  readOnlyFlagSwitch = 1,
  readOnlyFlagString = 2,
  readOnlyFlagNumber = 3,
  readOnlyFlagChar = 4,
  readOnlyFlagBraces = 5,  // the value "{}" only
  readOnlyFlagEOF = 6,     // the value "EOF" only
};

using readOnlyFlagMap = std::map<std::string, readOnlyFlagType, std::less<>>;

// True when the invocation must not count as read-only; given the segment's
// text and the words after the command words.
using readOnlyDangerousCallback = bool (*)(std::string_view segment, std::span<const std::string> args);

struct ReadOnlyCommandSpec {
  std::shared_ptr<const readOnlyFlagMap> flags;  // never null in a found row
  bool allowPositionals = false;
  bool respectsDoubleDash = false;
  readOnlyDangerousCallback dangerousCallback = nullptr;
};

// The value rule of |kind|: number is digits only within 64 bits, char is one
// code point (an invalid byte counting as one), string is anything, braces
// and EOF their one text; a switch, or an unknown kind, takes no value.
bool validateReadOnlyFlagValue(std::string_view value, readOnlyFlagType kind);

}  // namespace quarn::bash
