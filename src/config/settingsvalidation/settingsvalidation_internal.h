#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/jsonvalue/tree.h"

namespace quarn::settingsvalidation {

// The published schema address of this settings format.
inline constexpr std::string_view kSettingsSchemaURL = "https://json.schemastore.org/quarn-agent-settings.json";
// The documentation domain shown in the domain-pattern message.
inline constexpr std::string_view kSampleDomain = "example.com";

// "path: message" lines, kept sorted in byte order; duplicates stay.
using ErrorList = std::vector<std::string>;

void addSettingsError(ErrorList& list, std::string_view path, std::string_view message);
bool settingsEnvTruthy(std::initializer_list<std::string_view> names);

// The value as an object or a list of strings; nullopt, with the error
// listed, when it is not one (a list's non-string items are listed too).
std::optional<jsonvalue::Object> requireObject(const std::string& path, const jsonvalue::Value& v, ErrorList& list);
std::optional<jsonvalue::List> requireStringArrayValue(const std::string& path, const jsonvalue::Value& v,
                                                       ErrorList& list);
void requireNonEmptyStringArray(const std::string& path, const jsonvalue::Value& v, ErrorList& list);
void requireNonEmptyString(const std::string& path, const jsonvalue::Value& v, ErrorList& list);
void requireURL(const std::string& path, const jsonvalue::Value& v, ErrorList& list);
void requireEnum(const std::string& path, const jsonvalue::Value& v, std::initializer_list<std::string_view> allowed,
                 ErrorList& list);
void requireEnum(const std::string& path, const jsonvalue::Value& v, std::span<const std::string_view> allowed,
                 ErrorList& list);
// "Expected one of " and |allowed| joined by ", ".
std::string expectedOneOf(std::span<const std::string_view> allowed);
std::optional<double> requireNumber(const std::string& path, const jsonvalue::Value& v, ErrorList& list);
void requirePositiveNumber(const std::string& path, const jsonvalue::Value& v, ErrorList& list);
void requireNumberRange(const std::string& path, const jsonvalue::Value& v, ErrorList& list, double min, double max);
void requireInteger(const std::string& path, const jsonvalue::Value& v, ErrorList& list);
void requireIntegerMin(const std::string& path, const jsonvalue::Value& v, int64_t min, ErrorList& list);
void requireIntegerRange(const std::string& path, const jsonvalue::Value& v, int64_t min, int64_t max,
                         ErrorList& list);

bool validSandboxDomainPattern(std::string_view text);
std::string validatePermissionRule(std::string_view rule);
void validatePermissions(const std::string& path, const jsonvalue::Value& v, ErrorList& list);

}  // namespace quarn::settingsvalidation
