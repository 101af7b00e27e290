#pragma once

// Small value helpers shared by the tools. Texts are counted in bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::tool {

// The text form (StringValue) of the first value that is not blank after
// trimming, trimmed; "" when there is none.
std::string FirstNonEmptyStringOf(std::span<const jsonvalue::Value* const> values);
template <class... V>
  requires jsonvalue::detail::kAllValues<V...>
std::string FirstNonEmptyString(const V&... values) {
  const jsonvalue::Value* p[] = {&values...};
  return tool::FirstNonEmptyStringOf(p);
}
// The first text that is not blank after trimming, trimmed; "" otherwise.
std::string FirstNonEmptyStringSlice(std::span<const std::string> texts);

// With no additions: an unchanged copy of |base| (nothing for an empty base).
// Otherwise |base| and then |additions|, each text trimmed, blanks and later
// repeats dropped, first occurrences in order.
std::vector<std::string> AppendUniqueStrings(std::span<const std::string> base,
                                             std::span<const std::string> additions = {});

// Split at every ",", parts trimmed, empty parts dropped.
std::vector<std::string> SplitCSV(std::string_view text);
// "\r\n" becomes "\n", then split at "\n"; "" gives no lines; a trailing
// newline gives a last empty line.
std::vector<std::string> SplitLines(std::string_view text);
// A window of lines and whether lines remain after it.
struct LineWindow {
  std::vector<std::string> Lines;
  bool More = false;
};
// The window from the 1-based line |offset| (below 1 counts as 1) of at most
// |limit| lines (0 or less: to the end).
LineWindow SliceLines(std::span<const std::string> lines, int64_t offset, int64_t limit);
// |text| when n <= 0 or it fits; its first byte when n == 1; otherwise the
// first n-1 bytes trimmed, then "..." (up to n+2 bytes).
std::string TruncateString(std::string_view text, int64_t n);
// "2006-01-02T15:04:05.000Z": UTC, truncated to whole milliseconds.
std::string FormatTSISOString(platform::Time t);
// JSON indented by two spaces, "<", ">" and "&" escaped; the default printed
// form when the value cannot be written.
std::string FormatJSON(const jsonvalue::Value& v);

int64_t IntValue(const jsonvalue::Value& v);  // IntValueLenient
jsonvalue::Object CloneMapAny(const jsonvalue::Object& m);
jsonvalue::Object CloneMapAnyOrEmpty(const jsonvalue::Object& m);
jsonvalue::List CloneAnySlice(const jsonvalue::List& l);
jsonvalue::Value CloneAnyValue(const jsonvalue::Value& v);
// The object when |v| is one.
std::optional<jsonvalue::Object> MapFromAny(const jsonvalue::Value& v);
// A plain list as it is, a list of objects as a plain list.
std::optional<jsonvalue::List> SliceValueFromAny(const jsonvalue::Value& v);
jsonvalue::List StringsToAnySlice(std::span<const std::string> texts);
inline jsonvalue::List StringSliceToAny(std::span<const std::string> texts) {
  return StringsToAnySlice(texts);
}
jsonvalue::Object StringMapToAnyMap(const jsonvalue::StringMap& m);
// A new annotations object holding "readOnlyHint": true.
jsonvalue::Object ReadOnlyAnnotation();

}  // namespace quarn::tool
