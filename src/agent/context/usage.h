#pragma once

// Usage arithmetic of the conversation record, also its value copy rule.

#include "protocol/jsonvalue/value.h"

namespace quarn::context {

// Absent stays absent; a list is copied element by element by this rule; an
// object is copied one level deep, an empty one becoming a null object; any
// other value is shared.
jsonvalue::Value deepCloneUsageValue(const jsonvalue::Value& value);

// Every JSON number counts as a number: integers add as 64-bit integers (a
// sum beyond the range becomes the float sum), anything fractional as a
// float; objects combine key by key into new objects; any other pairing
// takes a copy of the new value.
jsonvalue::Value accumulateUsageValue(const jsonvalue::Value& existing, const jsonvalue::Value& add);

// Folds |source| into |target| key by key. Nested objects are never changed
// in place, so one-level copies handed out earlier keep their values.
void accumulateUsage(jsonvalue::Object& target, const jsonvalue::Object& source);

}  // namespace quarn::context
