#pragma once

// Validation and completion of a session's options when the session starts,
// and the settings profile that fills what the options leave open.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env/env.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/client/options.h"

namespace quarn::client {

inline constexpr std::string_view kEnvStreamCloseTimeout = "QUARN_STREAM_CLOSE_TIMEOUT";
inline constexpr std::string_view kEnvSDKStreamCloseTimeout = "QUARN_AGENT_SDK_STREAM_CLOSE_TIMEOUT";
inline constexpr std::string_view kEnvCoordinatorMode = "QUARN_COORDINATOR_MODE";
inline constexpr std::string_view kEnvIncludePartialMessages = "QUARN_INCLUDE_PARTIAL_MESSAGES";
inline constexpr std::string_view kEnvRuntimeKind = "QUARN_RUNTIME_KIND";
inline constexpr std::string_view kEnvEntrypoint = "QUARN_ENTRYPOINT";
inline constexpr std::string_view kEnvAPIProvider = "QUARN_API_PROVIDER";
inline constexpr std::string_view kEnvToolDiscoveryTransport = "QUARN_TOOL_DISCOVERY_TRANSPORT";
inline constexpr std::string_view kEnvVisionModel = "QUARN_VISION_MODEL";
inline constexpr std::string_view kEnvVisionProviderRef = "QUARN_VISION_PROVIDER_REF";
inline constexpr std::string_view kEnvBackgroundModel = "QUARN_BACKGROUND_MODEL";
inline constexpr std::string_view kEnvOpenAIBaseURL = "OPENAI_BASE_URL";
inline constexpr std::string_view kEnvDiredizarBaseURL = "DIREDIZAR_BASE_URL";

inline constexpr std::string_view kPromptToolStdio = "stdio";
inline constexpr std::chrono::milliseconds kMinInitializeTimeout{60000};

// The component and event of the report of dropped credential settings.
inline constexpr std::string_view kDiagnosticComponent = "client";
inline constexpr std::string_view kSettingsEnvIgnoredEvent = "settings_env_ignored";

// "bypassPermissions" after trimming, in any letter case.
bool isBypassPermissionsMode(std::string_view mode);

// The options validated and completed; the first failing step's error.
platform::Result<Options> normalized(const Options& options);
platform::Result<SkillOptions> normalized(const SkillOptions& skills);

// The settings sources of |options|, as the settings profile reads them:
// the user, project and local files that contributed (name and values, in
// merge order) and every source that cannot be read or decoded, as
// "<source>: <error>" (never a file's content). Empty when the options load
// no settings profile. A blank working directory stands for the current one.
// Ignored lists the keys of project and local files that the session does
// not honour, as "<source>: <key> ignored; <why>". Broken names the
// sources whose file is there but cannot be read or decoded.
struct SettingsSources {
  std::vector<std::pair<std::string, jsonvalue::Object>> Files;
  std::vector<std::string> Errors;
  std::vector<std::string> Broken;
  std::vector<std::string> Ignored;
};
SettingsSources settingsSources(const Options& options);

}  // namespace quarn::client
