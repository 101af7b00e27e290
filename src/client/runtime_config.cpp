#include "client/runtime_config.h"

#include <array>

#include "agent/context/compact/thresholds.h"
#include "agent/runtime/bootstrap/credentials.h"
#include "client/normalize.h"
#include "client/provider.h"
#include "config/config.h"
#include "config/settings/settings.h"
#include "mcp/config/config_value.h"
#include "mcp/config/scoped.h"
#include "mcp/config/servers.h"
#include "platform/env/env.h"
#include "platform/text/text.h"

namespace quarn::client {
namespace {

constexpr std::string_view kClientTypeSDK = "sdk";
constexpr std::string_view kMaxOutputTokensSourceEnv = "env";
constexpr std::string_view kOutputFormatJSONSchema = "json_schema";
constexpr std::array<std::string_view, 5> kCoreSDKEntrypoints = {"sdk-core", "sdk-amber", "sdk-birch", "sdk-delta",
                                                                 "sdk-birchwood"};

std::string mapValue(const env::Map& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

bool mapTruthy(const env::Map& env, std::string_view name) { return env::Truthy(mapValue(env, name)); }

std::vector<std::string> listOrEmpty(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

bool isQuestionPreviewFormat(std::string_view value) { return value == "html" || value == "markdown"; }

// A host server as a local server of the MCP registry: the same instance
// answers every message.
class HostLocalServer final : public mcpclient::LocalServer {
 public:
  explicit HostLocalServer(std::shared_ptr<mcp::SDKMCPServer> server) : server_(std::move(server)) {}
  platform::Result<jsonvalue::Object> HandleMessage(const platform::Context& ctx,
                                                    const jsonvalue::Object& message) override {
    return server_->HandleMessage(ctx, message);
  }

 private:
  std::shared_ptr<mcp::SDKMCPServer> server_;
};

}  // namespace

bool shouldHideMCPResourceTools(const env::Map& env) {
  std::string entrypoint = mapValue(env, kEnvEntrypoint);
  if (entrypoint.empty()) entrypoint = platform::GetenvOr(kEnvEntrypoint, "");
  return std::find(kCoreSDKEntrypoints.begin(), kCoreSDKEntrypoints.end(), entrypoint) != kCoreSDKEntrypoints.end();
}

platform::Result<ResolvedMCP> resolveMCPSerialized(const Options& options) {
  auto serialized =
      mcpconfig::SerializeServers(mcpconfig::ResolveServers(options.MCP.Servers, options.MCP.SDKServers));
  if (!serialized) return platform::Fail(serialized.error());
  auto parsed = mcpconfig::ParseConfigValue(options.MCP.Config);
  if (!parsed) return platform::Fail(parsed.error());
  jsonvalue::Object merged = parsed->IsNull() ? jsonvalue::Object::New() : *parsed;
  for (const jsonvalue::Member& m : serialized->Servers.Members()) merged.Set(m.key, m.value);
  ResolvedMCP out;
  out.Serialized = jsonvalue::CloneMap(mcpconfig::MergeScopedConfigs({.Dynamic = merged}));
  out.LocalServers = hostLocalServers(serialized->Instances);
  return out;
}

mcpclient::LocalServers hostLocalServers(const SDKMCPServers& servers) {
  mcpclient::LocalServers out;
  for (const auto& [name, server] : servers) {
    if (server) out.emplace(name, std::make_shared<HostLocalServer>(server));
  }
  return out;
}

platform::Result<MCPConfig> buildMCPConfig(const Options& options) {
  auto resolved = resolveMCPSerialized(options);
  if (!resolved) return platform::Fail(resolved.error());
  return MCPConfig{shouldHideMCPResourceTools(options.Env), std::move(resolved->LocalServers),
                   std::move(resolved->Serialized), options.MCP.StrictConfig};
}

SessionIDs resolveSessionIDs(std::string_view configDir, const Options& options, const LatestSessionLookup& latest) {
  SessionIDs ids{platform::TrimSpace(options.Session.ResumeID), platform::TrimSpace(options.Session.ID)};
  if (options.Session.ContinueLatest && ids.ResumeID.empty() && ids.SessionID.empty() && latest) {
    ids.ResumeID = platform::TrimSpace(latest(configDir, options.CWD));
  }
  return ids;
}

session::Config buildSessionConfig(std::string_view configDir, const Options& options, const SessionIDs& ids) {
  session::Config out;
  out.CWD = options.CWD;
  out.Resume = ids.ResumeID;
  out.ResumeAt = platform::TrimSpace(options.Session.ResumeAt);
  out.SessionID = ids.SessionID;
  out.ConfigDir = std::string(configDir);
  out.Title = platform::TrimSpace(options.Session.Title);
  out.DisablePersistence = options.Session.Persist == std::optional<bool>(false);
  return out;
}

env::Map runtimeEnvWithDefaultEntrypoint(const env::Map& env) {
  env::Map out = env;
  if (!platform::IsBlank(mapValue(out, kEnvEntrypoint))) return out;
  std::string sdk = platform::TrimSpace(mapValue(out, kEnvSDKEntrypoint));
  out[std::string(kEnvEntrypoint)] = sdk.empty() ? std::string(kDefaultEntrypoint) : sdk;
  return out;
}

int64_t positiveEnvInt(const env::Map& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    platform::IntParse parsed = platform::ParseInt(platform::TrimSpaceView(it->second));
    if (parsed.ok() && parsed.value > 0) return parsed.value;
  }
  return 0;
}

std::pair<std::string, jsonvalue::Object> bootstrapFlagSettings(const Options& options) {
  auto source = settings::FlagSource(options.Settings, options.CWD);
  if (!source) return {};
  return {source->Path, jsonvalue::CloneMapPreserveTypedSlices(source->Inline)};
}

bootstrap::Options buildBootstrapConfig(bool coordinatorMode, const SessionIDs& ids, const Options& options) {
  bootstrap::Options out;
  out.AdditionalInstructionDirectories = options.AdditionalDirectories;
  out.AllowedSettingSources = listOrEmpty(options.SettingSources);
  out.AgentType = options.Agent;
  out.MainThreadAgentType = options.Agent;
  out.APIKeyFromFD = bootstrap::ResolveAPIKey(options.Env);
  out.OAuthTokenFromFD = bootstrap::ResolveOAuthToken(options.Env);
  out.ClientType = kClientTypeSDK;
  out.CWD = options.CWD;
  out.OriginalCWD = options.CWD;
  out.ProjectRoot = options.CWD;
  out.CoordinatorMode = coordinatorMode;
  std::tie(out.FlagSettingsPath, out.FlagSettingsInline) = bootstrapFlagSettings(options);
  out.ModelOverride = options.Model;
  out.PermissionModeBypass = options.Runtime.PermissionMode == permission::kModeBypassPermissions;
  out.SDKBetas = options.Betas;
  out.SessionID = ids.SessionID.empty() ? ids.ResumeID : ids.SessionID;
  out.SessionPersistenceOff = options.Session.Persist == std::optional<bool>(false);
  out.SessionSource = ids.ResumeID.empty() ? ids.SessionID : ids.ResumeID;
  return out;
}

std::string resolveQuestionPreviewFormat(const Options& options) {
  for (std::string value : {options.Tools.AskUserQuestionPreviewFormat, mapValue(options.Env, kEnvQuestionPreviewFormat),
                            platform::GetenvOr(kEnvQuestionPreviewFormat, "")}) {
    value = platform::TrimSpace(value);
    if (isQuestionPreviewFormat(value)) return value;
  }
  return "";
}

executor::Config buildToolConfig(std::string_view configDir, bool coordinatorMode, int64_t contextWindow,
                                 const Options& options) {
  executor::Config out;
  out.Workspace.ConfigDir = std::string(configDir);
  out.Workspace.ContextWindow = contextWindow;
  out.Workspace.QuestionPreviewFormat = resolveQuestionPreviewFormat(options);
  out.Workspace.Settings = options.Settings;
  out.Workspace.RepositoryEnv = options.RepositoryEnv;
  out.Workspace.SettingSources = listOrEmpty(options.SettingSources);
  out.Permission.AdditionalDirectories = options.AdditionalDirectories;
  out.Permission.AllowedTools = listOrEmpty(options.Tools.Allow);
  out.Permission.DisallowedTools = listOrEmpty(options.Tools.Deny);
  out.Permission.Handler = options.Callbacks.PermissionHandler;
  out.Permission.Sandbox = options.Runtime.Sandbox;
  out.Permission.SandboxNetworkAskHandler = options.Callbacks.SandboxNetworkAskHandler;
  out.Permission.SandboxViolationHandler = options.Callbacks.SandboxViolationHandler;
  out.Catalog.AvailableTools = listOrEmpty(options.Tools.Available);
  out.Catalog.CoordinatorMode = coordinatorMode;
  out.Skills.Options = {options.Skills.Mode, options.Skills.Names, options.Skills.DisabledNames};
  return out;
}

MaxOutputTokensOverride resolveMaxOutputTokensOverride(const env::Map& env) {
  std::string value = platform::TrimSpace(mapValue(env, kEnvMaxOutputTokens));
  if (value.empty()) return {};
  platform::IntParse parsed = platform::ParseInt(value);
  return {parsed.ok() && parsed.value > 0 ? parsed.value : 0, true};
}

provider::Config buildModelConfig(const Options& options) {
  provider::Config out;
  out.Betas = options.Betas;
  out.Effort = options.Runtime.Effort;
  out.FallbackModel = options.FallbackModel;
  out.JSONSchema = options.outputSchema();
  out.MaxBudgetUSD = options.Runtime.MaxBudgetUSD;
  if (MaxOutputTokensOverride o = resolveMaxOutputTokensOverride(options.Env); o.Present) {
    out.MaxOutputTokensOverride = o.Value;
    out.MaxOutputTokensSource = kMaxOutputTokensSourceEnv;
  }
  out.MaxThinkingTokens = options.Runtime.MaxThinkingTokens;
  ModelSelection selection = resolveRuntimeModelSelection(options.Model, options.Env);
  out.Model = std::move(selection.Model);
  out.PlanModel = std::move(selection.PlanModel);
  if (options.OutputFormat) {
    out.OutputFormat = provider::OutputFormat{jsonvalue::CloneMap(options.OutputFormat->Schema),
                                              std::string(kOutputFormatJSONSchema)};
  }
  if (const auto& budget = options.Runtime.TaskBudget) out.TaskBudget = provider::TaskBudget{budget->Total, budget->Remaining};
  if (const auto& t = options.Runtime.Thinking) out.Thinking = provider::ThinkingConfig{t->BudgetTokens, t->Display, t->Type};
  return out;
}

bool hasNativeThinkingEnabled(const Options& options) {
  if (mapTruthy(options.Env, "QUARN_DISABLE_THINKING")) return false;
  if (options.Runtime.Thinking) {
    return !platform::EqualFold(platform::TrimSpaceView(options.Runtime.Thinking->Type), "disabled");
  }
  return options.Runtime.MaxThinkingTokens > 0;
}

std::optional<protocol::ContextManagementConfig> resolveAPIContextManagement(const Options& options) {
  const env::Map& env = options.Env;
  auto either = [&](std::string_view a, std::string_view b) { return mapTruthy(env, a) || mapTruthy(env, b); };
  compact::APIContextManagementOptions o;
  o.ClearThinking = hasNativeThinkingEnabled(options) || either("USE_API_CLEAR_THINKING", "QUARN_API_CLEAR_THINKING");
  o.ThinkingRedacted = mapTruthy(env, "QUARN_REDACT_THINKING");
  o.ClearAllThinking = either("API_CLEAR_ALL_THINKING", "QUARN_API_CLEAR_ALL_THINKING");
  o.ClearToolResults = either("USE_API_CLEAR_TOOL_RESULTS", "QUARN_API_CLEAR_TOOL_RESULTS");
  o.ClearToolUses = either("USE_API_CLEAR_TOOL_USES", "QUARN_API_CLEAR_TOOL_USES");
  o.MaxInputTokens = positiveEnvInt(env, {"API_MAX_INPUT_TOKENS", "QUARN_API_MAX_INPUT_TOKENS"});
  o.TargetInputTokens = positiveEnvInt(env, {"API_TARGET_INPUT_TOKENS", "QUARN_API_TARGET_INPUT_TOKENS"});
  return compact::BuildAPIContextManagement(o);
}

std::optional<protocol::ContextManagementConfig> buildAPIContextManagementConfig(const Options& options) {
  if (options.Runtime.APIContextManagement) return runtime::CloneContextManagementConfig(options.Runtime.APIContextManagement);
  return resolveAPIContextManagement(options);
}

loop::PostTurnSummaryRunner postTurnSummaryAdapter(const PostTurnSummaryHandler& handler) {
  if (!handler) return {};
  return [handler](const platform::Context& ctx,
                   const loop::PostTurnSummaryRequest& r) -> platform::Result<loop::PostTurnSummaryResult> {
    auto result = handler(ctx, PostTurnSummaryRequest{r.SessionID, r.Model, r.SummarizesUUID, r.AssistantText,
                                                      r.AssistantMessages, r.Messages});
    if (!result) return platform::Fail(result.error());
    return loop::PostTurnSummaryResult{result->StatusCategory, result->StatusDetail, result->IsNoteworthy,
                                       result->Title,          result->Description,  result->RecentAction,
                                       result->NeedsAction,    result->ArtifactURLs};
  };
}

platform::Result<runtime::Config> buildRuntimeConfig(const Options& options, const LatestSessionLookup& latest) {
  auto mcp = buildMCPConfig(options);
  if (!mcp) return platform::Fail(mcp.error());
  const std::string configDir = config::ResolveFromMap(options.Env, "");
  const bool coordinatorMode = options.CoordinatorMode || mapTruthy(options.Env, kEnvCoordinatorMode);
  const SessionIDs ids = resolveSessionIDs(configDir, options, latest);

  runtime::Config out;
  out.Session = buildSessionConfig(configDir, options, ids);
  compact::TimeBasedMicrocompactConfig timeBased = compact::TimeBasedMicrocompactConfigFromEnv(options.Env);
  out.EnableTimeBasedMicrocompact = timeBased.Enabled;
  out.TimeBasedMicrocompactGap = timeBased.Gap;
  out.TimeBasedMicrocompactKeepRecent = timeBased.KeepRecent;
  compact::CachedMicrocompactConfig cached = compact::CachedMicrocompactConfigFromEnv(options.Env);
  out.EnableCachedMicrocompact = cached.Enabled;
  out.CachedMicrocompactTrigger = cached.TriggerThreshold;
  out.CachedMicrocompactKeepRecent = cached.KeepRecent;
  out.Env = runtimeEnvWithDefaultEntrypoint(options.Env);
  out.ContextWindow = positiveEnvInt(out.Env, {kEnvMaxContextTokens});

  out.AgentDefinitions = cloneAgentDefinitions(options.Agents);
  out.AgentProgressSummaries = options.System.AgentProgressSummaries;
  out.HostStateDirectories = options.AdditionalDirectories;
  out.Bootstrap = buildBootstrapConfig(coordinatorMode, ids, options);
  out.ConfigDir = configDir;
  out.ElicitationHandler = options.Callbacks.ElicitationHandler;
  out.EnableFileCheckpointing = options.Runtime.EnableFileCheckpointing;
  out.AllowDangerouslySkipPermissions = options.allowsDangerouslySkipPermissions();
  out.ExcludeDynamicSections = options.System.ExcludeDynamicSections;
  out.Hooks = options.Hooks.Matchers;
  out.IncludeHookEvents = options.Hooks.IncludeEvents;
  out.IncludePartialMessages = options.IncludePartialMessages;
  out.InitializeTimeout = platform::Duration(options.Runtime.InitializeTimeout);
  out.JSONSchema = jsonvalue::CloneMap(options.outputSchema());
  out.LocalMCPServers = std::move(mcp->LocalServers);
  out.MCPSerialized = std::move(mcp->Serialized);
  out.StrictMCPConfig = mcp->StrictConfig;
  out.HideMCPResourceTools = mcp->HideMCPResourceTools;
  out.Model = buildModelConfig(options);
  out.OAuthTokenHandler = options.Callbacks.OAuthTokenHandler;
  out.PermissionHandler = options.Callbacks.PermissionHandler;
  out.Project = workspace::Config{configDir, options.CWD, options.AdditionalDirectories, true,
                                  listOrEmpty(options.SettingSources)};
  out.SystemPrompt = options.System.Text;
  out.AppendSystemPrompt = options.System.Append;
  out.AppendSystemPromptStatic = options.System.AppendStatic;
  out.AppendSystemPromptDynamic = options.System.AppendDynamic;
  out.PostTurnSummaryRunner = postTurnSummaryAdapter(options.Callbacks.PostTurnSummaryHandler);
  out.Tools = buildToolConfig(configDir, coordinatorMode, out.ContextWindow, options);
  out.UserDialogHandler = options.Callbacks.UserDialogHandler;
  out.DisableMaxOutputTokensEscalation = resolveMaxOutputTokensOverride(options.Env).Present;
  out.AutoCompactEnabled = options.Runtime.AutoCompactEnabled;
  out.APIContextManagement = buildAPIContextManagementConfig(options);
  return out;
}

}  // namespace quarn::client
