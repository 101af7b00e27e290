#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/jsonvalue/tree.h"

namespace quarn::jsonvalue {

// Copies. Deep copies share unchanged subtrees, so they cost O(1) until one
// side changes, except where a copy converts typed lists (lists of objects
// become plain lists; empty lists of strings become absent).

// Whether writing |v| and reading it back gives |v| itself: plain kinds only
// (no typed lists, native numbers, bytes or records), valid UTF-8 texts and
// keys, well-formed number literals.
bool IsPlainJSON(const Value& v);

Value CloneValue(const Value& v);
Value CloneValuePreserveTypedSlices(const Value& v);
Object CloneMap(const Object& m);
Object CloneMapPreserveTypedSlices(const Object& m);
List CloneAnySlice(const List& l);
List CloneAnySlicePreserveTypedSlices(const List& l);
std::vector<Object> CloneMapSlice(std::span<const Object> l);
Object CloneMapShallowIfNonEmpty(const Object& m);
std::vector<Object> CloneNonEmptyMapSliceShallow(std::span<const Object> l);
Object CloneMapIfNonEmpty(const Object& m);
Object CloneMapOrEmpty(const Object& m);
StringMap CloneStringMap(const StringMap& m);
std::optional<StringMap> CloneStringMapIfNonEmpty(const StringMap& m);
std::optional<std::vector<std::string>> CloneStringSlice(std::span<const std::string> l);

}  // namespace quarn::jsonvalue
