// The value tests of the settings validator and its error list.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "config/settingsvalidation/settingsvalidation_internal.h"

namespace quarn::settingsvalidation {

namespace {

// Brings the three number kinds to one double, so the range tests need a single form. Integers
// beyond 2^53 may be rounded on the way. Other kinds give nothing, and text is not parsed as a
// number.
std::optional<double> number(const jsonvalue::Value& v) {
  if (v.IsNativeFloat()) return v.AsDouble();
  if (v.IsSignedInt()) return static_cast<double>(v.AsInt64());
  if (v.IsUnsignedInt()) return static_cast<double>(v.AsUint64());
  return std::nullopt;
}

std::string shortest(double v) { return platform::FormatFloat(v, 'g', -1); }

}  // namespace

// The single place where lines enter the list. Sorting after each insertion keeps the order
// independent of the order of the checks. It is byte order, so the line for item [10] comes before
// the one for item [2].
void addSettingsError(ErrorList& list, std::string_view path, std::string_view message) {
  list.push_back(fmt::format("{}: {}", path, message));
  std::sort(list.begin(), list.end());
}

// True as soon as one of the names holds a truthy text. Unset, blank, "0", "no", "off" and "false"
// count as off, with case and outer blanks ignored: " OFF " is off, while "2" or any other word is
// on.
bool settingsEnvTruthy(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const std::string v = platform::ToLower(platform::TrimSpace(platform::GetenvOr(name, "")));
    if (!v.empty() && v != "0" && v != "no" && v != "off" && v != "false") return true;
  }
  return false;
}

std::optional<jsonvalue::Object> requireObject(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  if (!v.IsObject()) {
    addSettingsError(list, path, "Expected object");
    return std::nullopt;
  }
  // An empty object is a valid result, so callers test the optional and not the number of members.
  return v.AsObject();
}

// Returned items may still include values that are no strings: they are listed as errors but not
// removed, so that indexes keep matching the document. Callers must test the kind of an item
// before reading its text.
std::optional<jsonvalue::List> requireStringArrayValue(const std::string& path, const jsonvalue::Value& v,
                                                       ErrorList& list) {
  if (!v.IsList()) {
    addSettingsError(list, path, "Expected array");
    return std::nullopt;
  }
  jsonvalue::List items = v.AsList();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].IsString()) addSettingsError(list, fmt::format("{}[{}]", path, i), "Expected string");
  }
  return items;
}

void requireNonEmptyStringArray(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  std::optional<jsonvalue::List> asList = requireStringArrayValue(path, v, list);
  if (!asList) return;
  const jsonvalue::List& items = *asList;
  for (size_t i = 0; i < items.size(); ++i) {
    // Items that are no strings were reported above, so they are passed over here and do not get a
    // second line.
    if (items[i].IsString() && platform::IsBlank(items[i].AsString())) {
      addSettingsError(list, fmt::format("{}[{}]", path, i), "Expected non-empty string");
    }
  }
}

// A text of blanks alone counts as empty, and one value gets at most one line.
void requireNonEmptyString(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  if (!v.IsString()) return addSettingsError(list, path, "Expected string");
  if (platform::IsBlank(v.AsString())) addSettingsError(list, path, "Expected non-empty string");
}

void requireURL(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  if (!v.IsString()) return addSettingsError(list, path, "Expected string");
  auto url = platform::ParseURL(v.AsString());
  // Both scheme and host are demanded, so a relative path is refused even when it parses. The
  // scheme is not limited to particular names.
  if (!url || url->scheme.empty() || url->host.empty()) addSettingsError(list, path, "Expected URL");
}

std::string expectedOneOf(std::span<const std::string_view> allowed) {
  return fmt::format("Expected one of {}", fmt::join(allowed, ", "));
}

// Matches exactly and sensitive to case. A value of the wrong kind gets "Expected string", without
// the list of choices.
void requireEnum(const std::string& path, const jsonvalue::Value& v, std::span<const std::string_view> allowed,
                 ErrorList& list) {
  if (!v.IsString()) return addSettingsError(list, path, "Expected string");
  if (std::find(allowed.begin(), allowed.end(), v.AsString()) != allowed.end()) return;
  addSettingsError(list, path, expectedOneOf(allowed));
}

void requireEnum(const std::string& path, const jsonvalue::Value& v, std::initializer_list<std::string_view> allowed,
                 ErrorList& list) {
  // The array behind the initializer list lives until the caller's full expression ends, so the
  // span stays valid throughout this call.
  requireEnum(path, v, std::span<const std::string_view>(allowed.begin(), allowed.size()), list);
}

std::optional<double> requireNumber(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  auto n = number(v);
  // Infinity and NaN are refused here, so the comparisons built on this result never have to deal
  // with them.
  if (!n || !std::isfinite(*n)) {
    addSettingsError(list, path, "Expected number");
    return std::nullopt;
  }
  return *n;
}

void requirePositiveNumber(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  const std::optional<double> n = requireNumber(path, v, list);
  // Zero is refused too. The optional is tested first so that a value that is no number gets only
  // its own line.
  if (n && *n <= 0) addSettingsError(list, path, "Expected positive number");
}

void requireNumberRange(const std::string& path, const jsonvalue::Value& v, ErrorList& list, double min, double max) {
  const std::optional<double> n = requireNumber(path, v, list);
  // Both bounds belong to the range: with 0 and 1, as for "feedbackSurveyRate", 0 and 1 pass and
  // 1.5 is listed.
  if (n && (*n < min || *n > max)) {
    addSettingsError(list, path, fmt::format("Expected number between {} and {}", shortest(min), shortest(max)));
  }
}

void requireInteger(const std::string& path, const jsonvalue::Value& v, ErrorList& list) {
  const std::optional<double> n = requireNumber(path, v, list);
  // An integer is judged by value, not by notation: 22.0 equals its truncation and passes, 22.5
  // truncates to 22 and fails.
  if (n && std::trunc(*n) != *n) addSettingsError(list, path, "Expected integer");
}

void requireIntegerMin(const std::string& path, const jsonvalue::Value& v, int64_t min, ErrorList& list) {
  const std::optional<double> checked = requireNumber(path, v, list);
  if (!checked) return;
  const double n = *checked;
  // Returns so that a fraction below the minimum gets one line, not two: with a minimum of 0, -0.5
  // is listed just as "Expected integer".
  if (std::trunc(n) != n) return addSettingsError(list, path, "Expected integer");
  if (n < static_cast<double>(min)) addSettingsError(list, path, fmt::format("Expected integer >= {}", min));
}

void requireIntegerRange(const std::string& path, const jsonvalue::Value& v, int64_t min, int64_t max,
                         ErrorList& list) {
  const std::optional<double> checked = requireNumber(path, v, list);
  if (!checked) return;
  const double n = *checked;
  if (std::trunc(n) != n) return addSettingsError(list, path, "Expected integer");
  if (n < static_cast<double>(min) || n > static_cast<double>(max)) {
    addSettingsError(list, path, fmt::format("Expected integer between {} and {}", min, max));
  }
}

}  // namespace quarn::settingsvalidation
