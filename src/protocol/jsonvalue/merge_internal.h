#pragma once

// The keys MergeSlices de-duplicates by; exposed for tests.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/jsonvalue/tree.h"

namespace quarn::jsonvalue {

// The exact value of a JSON number text as a fraction in lowest terms
// ("5/2", "-3", "0"); text that is not a JSON number (after trimming), or
// whose exact value would be too large to build, is returned unchanged.
std::string CanonicalJSONNumber(std::string_view text);
// The exact binary value of a finite double in the same form.
std::string CanonicalFloat(double d);
// "null", "bool:true", "string:...", "number:..."; nullopt for values that are
// never de-duplicated.
std::optional<std::string> MergeSlicePrimitiveKey(const Value& v);

}  // namespace quarn::jsonvalue
