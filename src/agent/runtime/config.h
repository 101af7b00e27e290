#pragma once

// The configuration a session runtime is built from, the per-query settings
// and the host callbacks the runtime passes on.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/query/loop/loop.h"
#include "agent/runtime/bootstrap/state.h"
#include "config/env/env.h"
#include "environment/media/vision.h"
#include "environment/workspace/registry.h"
#include "mcp/client/registry.h"
#include "observability/diagnostics.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "provider/client.h"
#include "provider/config.h"
#include "provider/request.h"
#include "quarn/agent/definition.h"
#include "quarn/hook/hook.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/context_usage.h"
#include "quarn/protocol/dialog.h"
#include "quarn/protocol/outbound.h"
#include "session/recorder.h"
#include "tool/executor/config.h"

namespace quarn::runtime {

// Host callbacks.
using OAuthTokenHandler = std::function<platform::Result<std::string>(const platform::Context&)>;
using ElicitationHandler = std::function<platform::Result<protocol::ElicitationResponse>(
    const platform::Context&, const protocol::ElicitationRequest&)>;
using UserDialogRequest = protocol::UserDialogRequest;
using UserDialogResponse = protocol::UserDialogResponse;
using UserDialogHandler = std::function<platform::Result<UserDialogResponse>(
    const platform::Context&, const UserDialogRequest&)>;
using MCPAuthenticateHandler = std::function<platform::Result<jsonvalue::Object>(
    const platform::Context&, std::string_view serverName)>;

// A child runtime's inherited prompt-cache identity.
struct ForkCacheContext {
  std::string SystemPrompt;
  std::vector<provider::SystemBlock> SystemPromptBlocks;
  std::map<std::string, std::string, std::less<>> UserContext;
  std::vector<std::string> UserPrefixBlocks;
  std::string PromptCacheKey;
  std::string PromptCacheTTL;
};

// The host's callback hooks by event.
using HookConfig = std::map<hook::Event, std::vector<hook::Matcher>, std::less<>>;

struct Config {
  agent::Definitions AgentDefinitions;
  std::optional<bool> AgentProgressSummaries;
  std::vector<std::string> HostStateDirectories;
  bootstrap::Options Bootstrap;
  std::string ConfigDir;
  int64_t ContextWindow = 0;
  observability::DiagnosticHandler Diagnostics;
  runtime::ElicitationHandler ElicitationHandler;
  bool EnableFileCheckpointing = false;
  // The session was launched with a bypassPermissions mode or with a switch
  // that allows it: only then may a project or local settings file choose
  // "bypassPermissions" as its default mode.
  bool AllowDangerouslySkipPermissions = false;
  std::optional<bool> ExcludeDynamicSections;
  std::optional<runtime::ForkCacheContext> ForkCacheContext;
  HookConfig Hooks;
  bool IncludeHookEvents = false;
  bool IncludePartialMessages = false;
  platform::Duration InitializeTimeout;
  jsonvalue::Object JSONSchema;
  env::Map Env;
  mcpclient::LocalServers LocalMCPServers;
  mcpclient::ConnectClientFunc MCPConnector;
  jsonvalue::Object MCPSerialized;
  bool StrictMCPConfig = false;
  provider::Config Model;
  runtime::OAuthTokenHandler OAuthTokenHandler;
  permission::Handler PermissionHandler;
  bool HideMCPResourceTools = false;
  workspace::Config Project;
  session::Config Session;
  std::string SystemPrompt;
  std::string AppendSystemPrompt;
  std::string AppendSystemPromptStatic;
  std::string AppendSystemPromptDynamic;
  executor::Config Tools;
  loop::ToolUseSummaryRunner ToolUseSummaryRunner;
  loop::PostTurnSummaryRunner PostTurnSummaryRunner;
  runtime::UserDialogHandler UserDialogHandler;
  bool ReplayUserMessages = false;
  bool DisableMaxOutputTokensEscalation = false;
  std::optional<bool> AutoCompactEnabled;
  bool EnableTimeBasedMicrocompact = false;
  platform::Duration TimeBasedMicrocompactGap;
  int64_t TimeBasedMicrocompactKeepRecent = 0;
  bool EnableCachedMicrocompact = false;
  int64_t CachedMicrocompactTrigger = 0;
  int64_t CachedMicrocompactKeepRecent = 0;
  std::string PromptCacheAgentID;
  std::string PromptCacheQuerySource;
  std::optional<protocol::ContextManagementConfig> APIContextManagement;
  std::shared_ptr<vision::Runtime> Vision;
  // The runtime of a child agent: its tool pool is a subagent's (never the
  // Agent tool and the others no subagent gets; in the background only the
  // tools a background agent may use), whatever its agent type.
  bool Subagent = false;
  bool SubagentInBackground = false;
};

// The per-query settings the session client passes to a query.
struct QueryConfig {
  std::shared_ptr<provider::Client> Provider;
  std::string SessionID;
  std::string RecallQuery;
  std::string PermissionMode;
  bool CoordinatorMode = false;
  int64_t MaxTurns = 0;
  int64_t MaxThinkingTokens = 0;
  int64_t MaxOutputTokens = 0;
  bool DisableTools = false;
  bool SkipAutoMemory = false;
};

// The query source of a runtime whose configuration names none.
inline constexpr std::string_view kDefaultQuerySource = "repl_main_thread";

// The trimmed configured query source, or the default one.
std::string RuntimeQuerySource(const Config& config);

// A copy whose lists, maps and records share nothing the caller may change;
// callbacks, the vision runtime and local MCP servers are shared.
Config CloneConfig(const Config& config);

bootstrap::Options CloneBootstrapOptions(const bootstrap::Options& options);
std::optional<protocol::ContextManagementConfig> CloneContextManagementConfig(
    const std::optional<protocol::ContextManagementConfig>& config);
// None for an empty set; every definition deep-copied.
agent::Definitions CloneAgentDefinitions(const agent::Definitions& definitions);
HookConfig CloneHooks(const HookConfig& hooks);

}  // namespace quarn::runtime
