#pragma once

// Every setting of one session. The server and SDK users fill an Options
// value and change it only through copies; the With... builders return a
// changed copy and never fail. The client validates the whole value when the
// session is created.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/agent/definition.h"
#include "quarn/hook/hook.h"
#include "quarn/mcp/config.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/context_usage.h"
#include "quarn/protocol/dialog.h"
#include "quarn/protocol/events.h"
#include "quarn/protocol/message.h"
#include "quarn/protocol/outbound.h"
#include "quarn/protocol/system_message.h"
#include "quarn/sandbox/settings.h"

namespace quarn::platform {
class Context;
}
namespace quarn::platform::http {
class Client;
}
namespace quarn::provider {
class Client;
}

namespace quarn::client {

// Plain strings; the comments give the accepted values.
using SkillMode = std::string;               // "all", "only", "none" or empty
using ThinkingMode = std::string;            // "adaptive", "enabled", "disabled"
using ThinkingDisplay = std::string;         // "summarized", "omitted" or empty
using EffortLevel = std::string;             // passed to the model unchanged
using OpenAIProtocol = std::string;          // empty, "chat_completions" or "responses" spellings
using ToolDiscoveryTransport = std::string;  // "schema_promotion", "native_references"
using PostTurnStatusCategory = std::string;  // mapped by the query loop

struct DiagnosticEvent {
  std::string Component;
  std::string Event;
  jsonvalue::Object Attributes;
};
using DiagnosticHandler = std::function<void(const DiagnosticEvent&)>;

struct ProviderCapabilities {
  client::ToolDiscoveryTransport ToolDiscoveryTransport;
};

// Blank strings are taken from the environment when the client is built.
struct DiredizarProviderOptions {
  std::string APIKey;
  std::string BaseURL;
  std::string Version;
  std::vector<std::string> Betas;
  ProviderCapabilities Capabilities;
  std::map<std::string, std::string> Headers;
  std::shared_ptr<platform::http::Client> HTTPClient;  // absent: one built from the environment
};

struct OpenAIProviderOptions {
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  OpenAIProtocol Protocol;
  std::string OrgID;
  std::string ProjectID;
  std::map<std::string, std::string> Headers;
  std::shared_ptr<platform::http::Client> HTTPClient;
};

// What a provider build reads: the session's environment and where the
// client reports diagnostics.
struct ProviderApplyContext {
  jsonvalue::StringMap Env;
  DiagnosticHandler Diagnostics;
};

// The model provider of a session: builds the configured model client and
// names the models it implies.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual platform::Result<std::shared_ptr<provider::Client>> applyProvider(
      const ProviderApplyContext& context) const = 0;
  virtual std::string runtimeFallbackModel(const jsonvalue::StringMap& env) const = 0;
  virtual std::string runtimeModel(const jsonvalue::StringMap& env) const = 0;
};

std::shared_ptr<Provider> DiredizarProvider(DiredizarProviderOptions options);
std::shared_ptr<Provider> OpenAIProvider(OpenAIProviderOptions options);

struct SystemOptions {
  std::string Text;
  std::string File;
  std::string Append;
  std::string AppendStatic;
  std::string AppendDynamic;
  std::optional<bool> AgentProgressSummaries;
  std::optional<bool> ExcludeDynamicSections;
};

// Lists of tool names or rule texts; absent lets the client choose, while a
// present empty list is kept as given.
struct ToolOptions {
  std::optional<std::vector<std::string>> Available;
  std::optional<std::vector<std::string>> Allow;
  std::optional<std::vector<std::string>> Deny;
  std::string AskUserQuestionPreviewFormat;  // "html" or "markdown"; else from the environment
};

struct SkillOptions {
  SkillMode Mode;  // "all", "only", "none" or empty
  std::vector<std::string> Names;
  std::vector<std::string> DisabledNames;
};

struct SessionOptions {
  bool ContinueLatest = false;
  std::string ResumeID;
  std::string ID;
  std::string ResumeAt;
  std::string Title;
  std::optional<bool> Persist;  // present and false: no transcript
  bool Fork = false;
};

struct TaskBudget {
  int64_t Total = 0;
  std::optional<int64_t> Remaining;
};

struct ThinkingConfig {
  ThinkingMode Type;
  int64_t BudgetTokens = 0;
  ThinkingDisplay Display;
};

struct RuntimeOptions {
  permission::Mode PermissionMode;
  bool AllowDangerouslySkipPermissions = false;
  std::string PermissionPromptToolName;  // "stdio": the host answers over the control channel
  std::optional<sandbox::Settings> Sandbox;
  int64_t MaxTurns = 0;
  double MaxBudgetUSD = 0;
  std::optional<client::TaskBudget> TaskBudget;
  int64_t MaxThinkingTokens = 0;
  std::optional<ThinkingConfig> Thinking;
  EffortLevel Effort;
  // Present: replaces the edits derived from the environment.
  std::optional<protocol::ContextManagementConfig> APIContextManagement;
  std::optional<bool> AutoCompactEnabled;
  bool EnableFileCheckpointing = false;
  // Zero or negative: the default of the environment, at least 60 s.
  std::chrono::milliseconds InitializeTimeout{0};
};

struct OutputFormat {
  jsonvalue::Object Schema;
};

// Host-relayed MCP servers by name; copies share the server objects.
using SDKMCPServers = std::map<std::string, std::shared_ptr<mcp::SDKMCPServer>, std::less<>>;

using MCPServerConfigs = std::map<std::string, mcp::ServerConfig, std::less<>>;

struct MCPOptions {
  MCPServerConfigs Servers;
  std::string Config;  // a configuration path or inline JSON
  SDKMCPServers SDKServers;
  bool StrictConfig = false;
};

using HookMatchers = std::map<hook::Event, std::vector<hook::Matcher>, std::less<>>;

struct HookOptions {
  HookMatchers Matchers;
  bool IncludeEvents = false;  // emit hook progress messages
};

using ElicitationHandler = std::function<platform::Result<protocol::ElicitationResponse>(
    const platform::Context&, const protocol::ElicitationRequest&)>;
using UserDialogHandler = std::function<platform::Result<protocol::UserDialogResponse>(
    const platform::Context&, const protocol::UserDialogRequest&)>;
// The access token text.
using OAuthTokenHandler = std::function<platform::Result<std::string>(const platform::Context&)>;

struct FilePersistenceCandidate {
  std::string Action;
  std::string Filename;
  jsonvalue::Object Metadata;
  std::string Path;
  std::string ToolName;
  std::string ToolUseID;
};

struct FilePersistenceRequest {
  std::string CWD;
  std::vector<FilePersistenceCandidate> Files;
  std::string SessionID;
};

struct FilePersistenceResult {
  std::vector<protocol::PersistedFile> Files;
  std::vector<protocol::PersistedFileFailure> Failed;
};

struct PostTurnSummaryRequest {
  std::string SessionID;
  std::string Model;
  std::string SummarizesUUID;  // the assistant message summarised
  std::string AssistantText;
  std::vector<protocol::ReceivedMessage> AssistantMessages;
  std::vector<protocol::ReceivedMessage> Messages;
};

struct PostTurnSummaryResult {
  PostTurnStatusCategory StatusCategory;
  std::string StatusDetail;
  bool IsNoteworthy = false;
  std::string Title;
  std::string Description;
  std::string RecentAction;
  std::string NeedsAction;
  std::vector<std::string> ArtifactURLs;
};

using FilePersistenceHandler = std::function<platform::Result<FilePersistenceResult>(
    const platform::Context&, const FilePersistenceRequest&)>;
using PostTurnSummaryHandler = std::function<platform::Result<PostTurnSummaryResult>(
    const platform::Context&, const PostTurnSummaryRequest&)>;
// Whether the sandbox may reach |host|:|port|.
using SandboxNetworkAskHandler =
    std::function<platform::Result<bool>(const platform::Context&, const std::string& host, int port)>;
using SandboxViolationHandler =
    std::function<void(const platform::Context&, const protocol::SandboxViolationEvent&)>;

struct CallbackOptions {
  permission::Handler PermissionHandler;  // requires the prompt tool "stdio"
  client::ElicitationHandler ElicitationHandler;
  client::UserDialogHandler UserDialogHandler;
  client::OAuthTokenHandler OAuthTokenHandler;
  client::FilePersistenceHandler FilePersistenceHandler;
  client::PostTurnSummaryHandler PostTurnSummaryHandler;
  client::SandboxNetworkAskHandler SandboxNetworkAskHandler;
  client::SandboxViolationHandler SandboxViolationHandler;
  // Accepted for hosts that pass one; the session writes nothing to it.
  std::function<void(const std::string&)> Stderr;
  DiagnosticHandler Diagnostics;
};

struct Options {
  // Absent: chosen from the environment when the session starts.
  std::shared_ptr<client::Provider> Provider;
  std::string CWD;
  bool CoordinatorMode = false;  // also published as QUARN_COORDINATOR_MODE
  SystemOptions System;
  ToolOptions Tools;
  SkillOptions Skills;
  SessionOptions Session;
  RuntimeOptions Runtime;
  std::string Agent;  // the main agent's name
  agent::Definitions Agents;
  std::string Model;  // empty lets the client choose
  std::string FallbackModel;
  std::vector<std::string> Betas;
  std::string Settings;  // a settings file path or inline JSON
  std::optional<std::vector<std::string>> SettingSources;
  std::optional<client::OutputFormat> OutputFormat;
  std::vector<std::string> AdditionalDirectories;
  MCPOptions MCP;
  // The session's own environment, consulted before the process environment.
  jsonvalue::StringMap Env;
  // What a repository's settings "env" gives other programs: added only to
  // the environment of a command the host approved. Filled when the
  // settings are read.
  jsonvalue::StringMap RepositoryEnv;
  bool IncludePartialMessages = false;
  HookOptions Hooks;
  CallbackOptions Callbacks;

  Options WithCWD(std::string cwd) const;
  Options WithModel(std::string model) const;
  Options WithFallbackModel(std::string model) const;
  Options WithEnv(const jsonvalue::StringMap& env) const;
  Options WithPermissionMode(permission::Mode mode) const;
  Options WithMaxThinkingTokens(int64_t tokens) const;
  Options WithSystemPrompt(std::string text) const;
  // Sets AppendStatic and AppendDynamic and clears Append.
  Options WithAppendSystemPromptParts(std::string staticText, std::string dynamicText) const;
  // Sets Append and clears AppendStatic and AppendDynamic.
  Options WithAppendSystemPrompt(std::string text) const;
  Options WithExcludeDynamicSections(bool exclude) const;
  Options WithAgentProgressSummaries(bool enabled) const;
  // A deep copy of |schema|; a null schema leaves OutputFormat absent.
  Options WithOutputFormat(const jsonvalue::Object& schema) const;
  // Skill mode "only" with the normalised names, or "none" when none is left.
  Options WithSkills(const std::vector<std::string>& names) const;
  Options WithDisabledSkills(const std::vector<std::string>& names) const;
  // Deep copies of every definition.
  Options WithAgents(const agent::Definitions& agents) const;
  // A new list per event; an empty map leaves no matchers.
  Options WithHooks(const HookMatchers& matchers) const;
  Options WithSDKMCPServers(const SDKMCPServers& servers) const;
  Options WithPermissionHandler(permission::Handler handler) const;
  Options WithElicitationHandler(client::ElicitationHandler handler) const;
  Options WithUserDialogHandler(client::UserDialogHandler handler) const;
  Options WithOAuthTokenHandler(client::OAuthTokenHandler handler) const;
  Options WithBetas(std::vector<std::string> betas) const;
  Options WithAgent(std::string agent) const;
  Options WithTools(std::vector<std::string> tools) const;
  Options WithAllowedTools(std::vector<std::string> rules) const;
  Options WithDisallowedTools(std::vector<std::string> rules) const;
  Options WithSystemPromptFile(std::string path) const;
  Options WithContinueConversation(bool enabled) const;
  Options WithResume(std::string sessionID) const;
  Options WithResumeSessionAt(std::string messageUUID) const;
  Options WithSessionID(std::string sessionID) const;
  Options WithTitle(std::string title) const;
  Options WithPersistSession(bool persist) const;
  Options WithForkSession(bool fork) const;
  Options WithAllowDangerouslySkipPermissions(bool allow) const;
  Options WithPermissionPromptToolName(std::string name) const;
  Options WithMaxTurns(int64_t turns) const;
  Options WithMaxBudgetUSD(double budget) const;
  // A budget of |total| tokens with nothing used yet.
  Options WithTaskBudget(int64_t total) const;
  Options WithThinking(const ThinkingConfig& thinking) const;
  Options WithEffort(EffortLevel effort) const;
  Options WithSettings(std::string settings) const;
  Options WithSettingSources(std::vector<std::string> sources) const;
  // Appends to a copy of AdditionalDirectories.
  Options AddDirectory(std::string dir) const;
  Options WithMCPConfig(std::string config) const;
  Options WithStrictMCPConfig(bool strict) const;
  Options WithIncludeHookEvents(bool include) const;
  Options WithIncludePartialMessages(bool include) const;

  // Set explicitly or implied by the mode "bypassPermissions".
  bool allowsDangerouslySkipPermissions() const;
  // The output format's schema when it has a key; a null object otherwise.
  jsonvalue::Object outputSchema() const;
};

// A deep copy, each definition through its own Clone; empty for an empty map.
agent::Definitions cloneAgentDefinitions(const agent::Definitions& agents);

}  // namespace quarn::client
