#pragma once

// The runtime configuration of a session, derived from its normalised
// options. Only the MCP configuration can fail.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/runtime/config.h"
#include "config/env/env.h"
#include "platform/error/error.h"
#include "quarn/client/options.h"

namespace quarn::client {

inline constexpr std::string_view kEnvSDKEntrypoint = "QUARN_AGENT_SDK_ENTRYPOINT";
inline constexpr std::string_view kDefaultEntrypoint = "sdk-core";
inline constexpr std::string_view kEnvMaxContextTokens = "QUARN_MAX_CONTEXT_TOKENS";
inline constexpr std::string_view kEnvMaxOutputTokens = "QUARN_MAX_OUTPUT_TOKENS";
inline constexpr std::string_view kEnvQuestionPreviewFormat = "QUARN_QUESTION_PREVIEW_FORMAT";

// The session id of the latest session of |cwd| under |configDir|, or "".
// Continuing never fails: a lookup that finds nothing starts afresh.
using LatestSessionLookup = std::function<std::string(std::string_view configDir, std::string_view cwd)>;

struct MCPConfig {
  bool HideMCPResourceTools = false;
  mcpclient::LocalServers LocalServers;
  jsonvalue::Object Serialized;
  bool StrictConfig = false;
};

struct ResolvedMCP {
  jsonvalue::Object Serialized;
  mcpclient::LocalServers LocalServers;
};

struct SessionIDs {
  std::string ResumeID;
  std::string SessionID;
};

struct MaxOutputTokensOverride {
  int64_t Value = 0;
  bool Present = false;
};

platform::Result<runtime::Config> buildRuntimeConfig(const Options& options,
                                                     const LatestSessionLookup& latest = {});

platform::Result<MCPConfig> buildMCPConfig(const Options& options);
platform::Result<ResolvedMCP> resolveMCPSerialized(const Options& options);
// Each present host server as a local server of the MCP registry.
mcpclient::LocalServers hostLocalServers(const SDKMCPServers& servers);
// The entrypoint of the map as stored, else of the process environment, is
// one of the core SDK entrypoints.
bool shouldHideMCPResourceTools(const env::Map& env);

SessionIDs resolveSessionIDs(std::string_view configDir, const Options& options, const LatestSessionLookup& latest);
session::Config buildSessionConfig(std::string_view configDir, const Options& options, const SessionIDs& ids);
// A copy whose "QUARN_ENTRYPOINT" is set: kept, else the SDK entrypoint,
// else "sdk-core". Only the map is read.
env::Map runtimeEnvWithDefaultEntrypoint(const env::Map& env);
// The first of |names| present in the map whose trimmed value is a positive
// decimal integer; 0 otherwise. Only the map is read.
int64_t positiveEnvInt(const env::Map& env, std::initializer_list<std::string_view> names);

bootstrap::Options buildBootstrapConfig(bool coordinatorMode, const SessionIDs& ids, const Options& options);
// The flag settings path and inline object of the options' Settings.
std::pair<std::string, jsonvalue::Object> bootstrapFlagSettings(const Options& options);
executor::Config buildToolConfig(std::string_view configDir, bool coordinatorMode, int64_t contextWindow,
                                 const Options& options);
// "html" or "markdown" exactly, from the options, the map, the process; else "".
std::string resolveQuestionPreviewFormat(const Options& options);
provider::Config buildModelConfig(const Options& options);
MaxOutputTokensOverride resolveMaxOutputTokensOverride(const env::Map& env);

std::optional<protocol::ContextManagementConfig> buildAPIContextManagementConfig(const Options& options);
std::optional<protocol::ContextManagementConfig> resolveAPIContextManagement(const Options& options);
bool hasNativeThinkingEnabled(const Options& options);

// The loop's runner over the host's handler; empty without a handler.
loop::PostTurnSummaryRunner postTurnSummaryAdapter(const PostTurnSummaryHandler& handler);

}  // namespace quarn::client
