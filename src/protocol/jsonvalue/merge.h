#pragma once

#include <optional>

#include "protocol/jsonvalue/tree.h"

namespace quarn::jsonvalue {

// The ordered union of two lists of any element kind: duplicates of strings,
// booleans, absent and numbers (compared as exact fractions) are dropped, the
// first occurrence kept; other elements are all kept (copied). nullopt when
// either value is not a list.
std::optional<List> MergeSlices(const Value& a, const Value& b);

}  // namespace quarn::jsonvalue
