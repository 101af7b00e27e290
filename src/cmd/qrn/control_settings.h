#pragma once

// The reply to "get_settings": which settings reached the session from
// outside (the settings files the caller read, the --settings value and the
// remembered flag settings) and which of the stored options are in force.
// The session is not asked.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "client/normalize.h"
#include "quarn/client/options.h"

namespace quarn::qrn {

// {"effective", "sources", "applied"} from copies of the stored options and
// flag settings, taken by the caller under the server's mutex. Reads the
// --settings file, if one is named, so call it with the mutex released.
// Never fails. |fileSources|: the settings files that contributed (name and
// values, in merge order), listed in "sources" before the flag settings.
// |flagFile|, when given, stands for the --settings file's values, which
// are then not read.
jsonvalue::Object settingsSnapshot(
    const client::Options& options, const jsonvalue::Object& flagSettings,
    const std::vector<std::pair<std::string, jsonvalue::Object>>& fileSources = {},
    const jsonvalue::Object* flagFile = nullptr);

// The settings files whose rules are in force: the ones |sources| read, and
// each broken one by the values it gave at the session's last good reading
// (|lastGood|, by source name), in merge order. The --settings file's last
// good values go to |flagFile| when it is broken.
std::vector<std::pair<std::string, jsonvalue::Object>> settingsFilesInForce(
    const client::SettingsSources& sources, const std::vector<std::pair<std::string, jsonvalue::Object>>& lastGood,
    std::optional<jsonvalue::Object>& flagFile);

// The --settings value as an object: inline JSON when the trimmed text begins
// with "{", otherwise the file it names. Null when empty, unreadable or not
// an object.
jsonvalue::Object settingsObjectFromOption(std::string_view settings);
// One JSON object with exact numbers; null for malformed JSON, JSON null and
// values that are not objects.
jsonvalue::Object decodeSettingsObject(std::string_view bytes);
// A deep copy of |base| with each top-level key of |overlay| replacing the
// key of the same name whole. Null when neither has a key.
jsonvalue::Object mergeSettings(const jsonvalue::Object& base, const jsonvalue::Object& overlay);

}  // namespace quarn::qrn
