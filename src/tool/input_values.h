#pragma once

// Lenient readers for tool inputs and hook replies. They differ from their
// jsonvalue namesakes: StringValue renders every present value as text, and
// BoolValue takes only "true" among strings but non-zero native numbers.

#include <string>

#include "protocol/jsonvalue/value.h"
#include "protocol/lenient/readers.h"

namespace quarn::tool {

// string: itself; exact number or a record with a text form: that text; any
// other present value: its default text rendering; "" for absent.
inline std::string StringValue(const jsonvalue::Value& v) { return lenient::ToolInputText(v); }

// boolean: itself; string: trimmed text equal to "true" ignoring case; 64-bit
// signed native integer or 64-bit native float: non-zero (NaN counts as
// non-zero); false otherwise.
inline bool BoolValue(const jsonvalue::Value& v) { return lenient::ToolInputBool(v); }

}  // namespace quarn::tool
