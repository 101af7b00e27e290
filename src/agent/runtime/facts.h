#pragma once

// Facts a runtime derives from its configuration and the process
// environment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/config.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::runtime {

inline constexpr std::string_view kRemoteSessionIDEnv = "QUARN_REMOTE_SESSION_ID";
inline constexpr std::string_view kRemoteEnv = "QUARN_REMOTE";

// The first non-blank of the project, bootstrap project-root and bootstrap
// working directories, trimmed and lexically cleaned; "" when all are blank.
std::string RuntimeProjectRoot(const Config& config);

// The id of the remote session this one continues, read from the process
// environment only; "" when the session is not remote.
std::string DetectTeleportedSessionID(std::string_view sessionID, const Config& config);

// A settings list read as trimmed, non-blank texts; nullopt when |value| is
// neither a generic list nor a list of texts.
std::optional<std::vector<std::string>> RuntimeStringArraySetting(const jsonvalue::Value& value);

// The fast-mode switch of a flag-settings object: the first of "fastMode"
// and "fast_mode" present, read leniently; nullopt when neither is.
std::optional<bool> FlagSettingsFastMode(const jsonvalue::Object& settings);

}  // namespace quarn::runtime
