#pragma once

// Lenient accessors through which every tool reads its decoded input. Each
// tries its keys in order: an absent key, or one holding JSON null, is
// skipped, and so is a value of an unusable kind; the first key that yields
// a value wins. Decoded numbers arrive as exact-number texts, numbers built by
// code as native values; the signed 64-bit kind plays the plain integer.
// Only the Required/Optional string and Semantic readers return errors.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::tool {

using InputKeys = std::span<const std::string_view>;

// Any present value as text (StringValue): a string unchanged.
std::optional<std::string> StringInputOf(const jsonvalue::Object& in, InputKeys keys);
// StringInput trimmed; found only when not blank.
std::optional<std::string> PathInputOf(const jsonvalue::Object& in, InputKeys keys);
// Plain integer, double (truncated toward zero), exact-number text and
// trimmed string, both parsed as base-10 integers (a text that does not
// parse is skipped).
std::optional<int64_t> IntInputOf(const jsonvalue::Object& in, InputKeys keys);
// A flag; a double or plain integer, true when not zero; a string, true when
// it is "true" after trimming, in any case. Exact-number texts are skipped.
// Nothing found gives false.
bool BoolInputOf(const jsonvalue::Object& in, InputKeys keys);
// Any string (true only for "true", trimmed, any case); an exact-number text
// parsed as a base-10 integer, true when not zero; a flag; a plain integer or
// double, true when not zero.
std::optional<bool> OptionalBoolInputOf(const jsonvalue::Object& in, InputKeys keys);
// At the first key present (null included): a string is found unchanged,
// anything else fails with "<key> must be a string". No key: not found.
platform::Result<std::optional<std::string>> RequiredStringInputOf(const jsonvalue::Object& in,
                                                                   InputKeys keys);
platform::Result<std::optional<std::string>> OptionalStringInput(const jsonvalue::Object& in,
                                                                 std::string_view key);
// Absent: not found; a flag; "true"/"false" after trimming, any case;
// anything else, null included, fails with "<key> must be a boolean".
platform::Result<std::optional<bool>> SemanticBoolInput(const jsonvalue::Object& in,
                                                        std::string_view key);
// The first key whose value is not null, judged by SemanticBoolInput; none
// gives |fallback|.
platform::Result<bool> SemanticBoolInputDefaultOf(const jsonvalue::Object& in, bool fallback,
                                                  InputKeys keys);
// Absent or null: not found. Signed integers of every width, whole floats
// within the 64-bit range, trimmed strings and exact-number texts parsed as
// base-10 integers; anything else (unsigned integers too) fails with
// "<key> must be an integer".
platform::Result<std::optional<int64_t>> SemanticIntInput(const jsonvalue::Object& in,
                                                          std::string_view key);
// A plain list: each element's text trimmed, blanks dropped (even an empty
// outcome ends the search); a list of strings: copied untrimmed (an empty one
// ends the search with nothing); a string: SplitCSV.
std::vector<std::string> StringSliceInputOf(const jsonvalue::Object& in, InputKeys keys);
// A plain list as it is; a list of objects as a plain list.
std::optional<jsonvalue::List> SliceInputOf(const jsonvalue::Object& in, InputKeys keys);
// An object; a string map as an object with the same pairs.
std::optional<jsonvalue::Object> MapInputOf(const jsonvalue::Object& in, InputKeys keys);

// Variadic forms: StringInput(input, "file_path", "path").
#define QUARN_TOOL_INPUT_FORWARD(Name, Ret)                                      \
  template <class... K>                                                          \
    requires(sizeof...(K) > 0)                                                   \
  Ret Name(const jsonvalue::Object& in, const K&... keys) {                      \
    const std::string_view k[] = {std::string_view(keys)...};                    \
    return Name##Of(in, k);                                                      \
  }
QUARN_TOOL_INPUT_FORWARD(StringInput, std::optional<std::string>)
QUARN_TOOL_INPUT_FORWARD(PathInput, std::optional<std::string>)
QUARN_TOOL_INPUT_FORWARD(IntInput, std::optional<int64_t>)
QUARN_TOOL_INPUT_FORWARD(BoolInput, bool)
QUARN_TOOL_INPUT_FORWARD(OptionalBoolInput, std::optional<bool>)
QUARN_TOOL_INPUT_FORWARD(RequiredStringInput, platform::Result<std::optional<std::string>>)
QUARN_TOOL_INPUT_FORWARD(StringSliceInput, std::vector<std::string>)
QUARN_TOOL_INPUT_FORWARD(SliceInput, std::optional<jsonvalue::List>)
QUARN_TOOL_INPUT_FORWARD(MapInput, std::optional<jsonvalue::Object>)
#undef QUARN_TOOL_INPUT_FORWARD

template <class... K>
  requires(sizeof...(K) > 0)
platform::Result<bool> SemanticBoolInputDefault(const jsonvalue::Object& in, bool fallback,
                                                const K&... keys) {
  const std::string_view k[] = {std::string_view(keys)...};
  return SemanticBoolInputDefaultOf(in, fallback, k);
}

}  // namespace quarn::tool
