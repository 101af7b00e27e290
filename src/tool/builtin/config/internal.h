#pragma once

// What the files of this module share beyond its public headers.

#include "tool/builtin/config/settings_tool.h"

namespace quarn::configtool {

// The rows in their order.
const std::vector<NamedSetting>& settingsTable();
// The file a change goes to: the session's settings source when it names a
// file (not inline JSON: ends in ".json" or holds a slash), else
// settings.json in the configuration directory.
std::string resolveSettingsPath(std::string_view configDir, std::string_view settingsSource);

}  // namespace quarn::configtool
