#pragma once

// The checks of the structured-output schema and of answers against it,
// for the module's tests.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/jsonvalue/value.h"

namespace quarn::syntheticoutput {

// A schema walk descends at most this many levels.
inline constexpr int kMaxSchemaDepth = 256;
// A schema's pattern compiles to at most about this many bytes: the schema
// comes from outside and may hold many patterns.
inline constexpr int64_t kMaxPatternMemory = int64_t{1} << 20;

// The message of the first refusal (path first), or none.
using Violation = std::optional<std::string>;

Violation validateJSONSchemaDefinition(const jsonvalue::Object& schema, const std::string& path);
Violation validateSchemaTypeKeyword(const jsonvalue::Value& type, const std::string& path);
Violation validateStringArrayKeyword(const jsonvalue::Value& value, const std::string& path);
std::optional<int64_t> nonNegativeIntegerValue(const jsonvalue::Value& value);

Violation validateJSONSchemaValue(const jsonvalue::Value& value, const jsonvalue::Object& schema,
                                  const std::string& path);
bool valueMatchesType(const jsonvalue::Value& value, std::string_view name);
bool numberIsMultipleOf(double a, double b);
std::string formatNumber(double x);

}  // namespace quarn::syntheticoutput
