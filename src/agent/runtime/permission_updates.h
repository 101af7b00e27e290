#pragma once

// Permission updates written into the settings files: the change one update
// makes to a settings object, and the crash-safe read and write of a file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"

namespace quarn::runtime {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kLocalSettingsFileName = "settings.local.json";

// The string items of a JSON list, trimmed, blanks and repeats dropped;
// empty for any other value.
std::vector<std::string> settingsStringArray(const jsonvalue::Value& value);
// The rule texts of |rules| in order, blank tool names dropped.
std::vector<std::string> permissionUpdateRuleStrings(const std::vector<permission::RuleValue>& rules);

// Applies one update to |settings| in place; only "permissions" changes, and
// it is stored back even when the update changed nothing. A rule update
// whose behaviour is not allow, deny or ask (trimmed, any case; blank is
// allow) fails and changes nothing: an unknown word never lands in "allow".
platform::Result<void> applyPermissionUpdateToSettings(jsonvalue::Object& settings,
                                                       const permission::Update& update);

// The settings object of |path|: {} for a blank path, a missing file or a
// blank one; "runtime: read settings <path>: ..." when it cannot be read,
// "runtime: decode settings <path>: ..." when it is not a JSON object.
// Numbers keep their text.
platform::Result<jsonvalue::Object> readRuntimeSettingsObject(std::string_view path);
// Reads, changes with |updates| in order and writes one settings file
// through settings::UpdateSettingsFile, so two changes of one file never
// lose one another. Nothing is written when reading or an update fails.
// With |recordIn| (the resolved configuration directory) the write of a
// project's local file is recorded there with the allow rules and
// directories it adds (settings::RecordLocalSettingsWrite).
platform::Result<void> updateRuntimeSettingsFile(std::string_view path,
                                                 const std::vector<permission::Update>& updates,
                                                 std::string_view recordIn = "");

}  // namespace quarn::runtime
