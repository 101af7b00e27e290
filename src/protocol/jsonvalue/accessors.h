#pragma once

// Readers of tree values: each takes one value, never fails and states its
// rule. Readers that follow one kind of input (tool inputs, host flags,
// settings) are in protocol/lenient/readers.h.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/jsonvalue/tree.h"

namespace quarn::jsonvalue {

// Readers of scalars. Each takes one value and never fails.

namespace detail {
template <class... V>
inline constexpr bool kAllValues = (std::is_same_v<std::remove_cvref_t<V>, Value> && ...);
}

// string: itself; exact number: its text; byte string: its bytes; a record
// with a text form: that text; "" otherwise.
std::string StringValue(const Value& v);
std::string TrimmedStringValue(const Value& v);
// StringValue when not empty, else the default text rendering of any present
// value ("" for absent).
std::string StringValueLenient(const Value& v);
// The default text rendering: booleans, native numbers (shortest %v form),
// exact numbers, named scalar records; containers as readable text.
std::string DefaultText(const Value& v);
// boolean: itself; string: trimmed, lower-cased "1", "on", "yes", "true".
// Readers of booleans in code outside this module use the one of the input
// they read from protocol/lenient/readers.h (this rule is MessageBool).
bool BoolValue(const Value& v);
bool BoolValueStrict(const Value& v);  // booleans only
// Native integers (unsigned 64-bit reinterpreted), native floats truncated,
// exact numbers that are base-10 integers in range; 0 otherwise (strings too).
int64_t IntValue(const Value& v);
// As IntValue, plus strings: trimmed, base 10; 0 when malformed, the nearest
// 64-bit limit when out of range.
int64_t IntValueLenient(const Value& v);
// Signed native integers, integral native floats, trimmed integer strings and
// integer exact numbers; nullopt otherwise (unsigned natives included).
std::optional<int64_t> IntValueStrict(const Value& v);
// Native integers and floats as IntValue; exact numbers that are integers in
// range; nullopt otherwise (strings included).
std::optional<int64_t> Int64Value(const Value& v);
int64_t Int64ValueLenient(const Value& v);
// Signed native integers, native floats, exact numbers read as floats (0 on
// failure or overflow); 0 otherwise (unsigned natives and strings too).
double FloatValue(const Value& v);
// As FloatValue, plus strings: trimmed text read as a float, the read's
// result kept (0 when malformed, an infinity on overflow).
double FloatValueLenient(const Value& v);
// The kinds of FloatValue, when the result is finite.
std::optional<double> FiniteFloatValue(const Value& v);
std::optional<std::string> StringPointer(const Value& v);
std::optional<bool> BoolPointer(const Value& v);
std::optional<int64_t> IntPointer(const Value& v);

std::string FirstNonBlankStringOf(std::span<const Value* const> values);
std::string FirstNonEmptyStringOf(std::span<const Value* const> values);
std::string FirstNonEmptyTrimmedStringOf(std::span<const Value* const> values);
Value FirstNonNilOf(std::span<const Value* const> values);
std::optional<int64_t> FirstNonNilIntPointerOf(std::span<const Value* const> values);
Object FirstMapValueOf(std::span<const Value* const> values);

// Variadic forms: FirstNonEmptyString(m.Get("a"), m.Get("b")).
template <class... V>
  requires detail::kAllValues<V...>
std::string FirstNonBlankString(const V&... values) {
  const Value* p[] = {&values...};
  return FirstNonBlankStringOf(p);
}
template <class... V>
  requires detail::kAllValues<V...>
std::string FirstNonEmptyString(const V&... values) {
  const Value* p[] = {&values...};
  return FirstNonEmptyStringOf(p);
}
template <class... V>
  requires detail::kAllValues<V...>
std::string FirstNonEmptyTrimmedString(const V&... values) {
  const Value* p[] = {&values...};
  return FirstNonEmptyTrimmedStringOf(p);
}
template <class... V>
  requires detail::kAllValues<V...>
Value FirstNonNil(const V&... values) {
  const Value* p[] = {&values...};
  return FirstNonNilOf(p);
}
template <class... V>
  requires detail::kAllValues<V...>
std::optional<int64_t> FirstNonNilIntPointer(const V&... values) {
  const Value* p[] = {&values...};
  return FirstNonNilIntPointerOf(p);
}
// The object of the first value (absent values skipped) that AnyMap reads.
template <class... V>
  requires detail::kAllValues<V...>
Object FirstMapValue(const V&... values) {
  const Value* p[] = {&values...};
  return FirstMapValueOf(p);
}

// ---------------------------------------------------------------------------
// Readers of objects and lists.

// object: the same object (shared, not copied); string map: a new object;
// absent: a null object, ok; a record whose JSON form is an object: that form
// read back (numbers as native 64-bit floats); nullopt for everything else.
std::optional<Object> AnyMap(const Value& v);
// The object of AnyMap when it reads (null for absent); a new empty object
// otherwise.
Object MapValue(const Value& v);
// A deep copy (typed lists kept) of AnyMap's object when it reads and is not
// empty; null otherwise.
Object CloneMapValue(const Value& v);
std::optional<Object> CloneAnyMap(const Value& v);

// list: the same list; list of objects / of strings: a new plain list holding
// the same elements; an empty present list otherwise.
List SliceValue(const Value& v);
List SliceValueOrNil(const Value& v);  // as SliceValue; null otherwise
std::optional<List> AnySlice(const Value& v);
// The non-empty objects among SliceValue's elements (shared), in order.
std::vector<Object> MapSliceValue(const Value& v);
std::vector<Object> CloneMapSliceValueOrEmpty(const Value& v);
// The non-empty StringValue texts of SliceValue's elements, untrimmed.
std::vector<std::string> StringSliceValue(const Value& v);
std::optional<std::vector<std::string>> StringSliceValueOrNil(const Value& v);
std::optional<std::vector<std::string>> TrimmedStringListValue(const Value& v);

std::optional<std::vector<std::string>> FirstNonEmptyStringSliceOf(
    std::span<const std::span<const std::string>> lists);
template <class... L>
std::optional<std::vector<std::string>> FirstNonEmptyStringSlice(const L&... lists) {
  const std::span<const std::string> p[] = {std::span<const std::string>(lists)...};
  return FirstNonEmptyStringSliceOf(p);
}

}  // namespace quarn::jsonvalue
