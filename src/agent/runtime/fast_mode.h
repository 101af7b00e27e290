#pragma once

// Whether a query runs in fast mode, and the text of a system prompt.

#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::runtime {

inline constexpr std::string_view kDisableFastModeEnv = "QUARN_DISABLE_FAST_MODE";
inline constexpr std::string_view kFastModeOn = "on";
inline constexpr std::string_view kFastModeOff = "off";

// What a query sends: whether fast mode is on, and whether the bootstrap's
// fast-mode header latch is set.
struct FastModeFlags {
  bool On = false;
  bool HeaderLatched = false;
  bool operator==(const FastModeFlags&) const = default;
};

// The trimmed, lower-cased model id contains "grando-4-6".
bool runtimeFastModeSupportedByModel(std::string_view model);
// The object's own setting, else that of the first of "effective", "flags",
// "flagSettings" and "flag_settings" that has one; false otherwise.
bool runtimeFastModeFromSettingsObject(const jsonvalue::Object& settings);
// A text that is a JSON object, read as above; false for anything else.
bool runtimeFastModeFromSettingsString(std::string_view settings);

// The trimmed non-blank block texts joined by a blank line.
std::string systemPromptText(const std::vector<provider::SystemBlock>& blocks);

}  // namespace quarn::runtime
