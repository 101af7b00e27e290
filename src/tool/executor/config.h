#pragma once

// The configuration of one session's tool executor: ten parts, their
// defaults after normalisation, and the deep copy that keeps the executor's
// copy apart from the caller's.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/env/env.h"
#include "environment/filesystem/filesystem.h"
#include "permission/rules.h"
#include "quarn/agent/definition.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/listing.h"
#include "quarn/sandbox/settings.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/web/provider/provider.h"
#include "tool/executor/hooks/callback.h"
#include "tool/executor/hooks/command_matcher.h"
#include "tool/tool.h"

namespace quarn::executor {

using TaskToolMode = std::string;
using SkillMode = std::string;

struct WorkspaceConfig {
  std::chrono::milliseconds BashTimeout{0};
  std::string ConfigDir;
  int64_t ContextWindow = 0;
  std::string CurrentModel;
  std::string DefaultShell;
  std::optional<env::Map> Env;
  std::string MemoryRoot;
  bool PreventBashCWDChanges = false;
  std::string QuestionPreviewFormat;
  std::function<std::string()> SessionIDGetter;
  std::string Settings;
  std::vector<std::string> SettingSources;
  std::string WorkingDirectory;
};

using PermissionUpdateHandler = std::function<platform::Result<void>(
    const platform::Context&, const std::vector<permission::Update>&)>;
using SandboxNetworkAskHandler = sandboxexec::NetworkAskHandler;

struct PermissionConfig {
  std::vector<std::string> AdditionalDirectories;
  std::vector<std::string> AllowedTools;
  std::vector<std::string> AskTools;
  std::vector<std::string> DisallowedTools;
  permission::Handler ReviewHandler;
  permission::Handler Handler;
  PermissionUpdateHandler UpdateHandler;
  std::optional<sandbox::Settings> Sandbox;
  executor::SandboxNetworkAskHandler SandboxNetworkAskHandler;
  tool::SandboxViolationHandler SandboxViolationHandler;
};

struct CatalogConfig {
  std::vector<std::string> AvailableTools;
  bool CoordinatorMode = false;
  jsonvalue::Object JSONSchema;
  std::vector<protocol::SlashCommandInfo> MCPCommands;
  std::vector<std::string> PendingMCPServers;
  executor::TaskToolMode TaskToolMode;
};

// The runners of subagents come with the agent tool; until then the part
// holds the definitions and the summaries switch.
struct AgentConfig {
  agent::Definitions Definitions;
  bool ProgressSummaries = false;
};

struct HookConfig {
  hooks::CallbackRunner CallbackRunner;
  hooks::AsyncCommandHandler AsyncCommandHandler;
  std::vector<std::string> HTTPAllowedEnvVars;
  bool HTTPAllowedEnvVarsSet = false;
  std::vector<std::string> HTTPAllowedURLs;
  bool HTTPAllowedURLsSet = false;
  bool IncludeEvents = false;
  hooks::CommandMatcherMap Session;
};

struct LifecycleConfig {
  std::function<std::pair<std::string, bool>()> PlanSlugGetter;
  std::function<void(const std::string&)> PlanSlugSetter;
  tool::TaskCompletedHook TaskCompletedHook;
  tool::TaskCreatedHook TaskCreatedHook;
  tool::TaskNotificationHandler TaskNotificationHandler;
  tool::TaskProgressHandler TaskProgressHandler;
  tool::TaskStartedHandler TaskStartedHandler;
  tool::TaskUpdatedHandler TaskUpdatedHandler;
  std::function<void(const platform::Context&, const tool::Request&, const tool::Result&)>
      ToolResultObserver;
};

struct ObservabilityConfig {
  std::function<void(const std::string& component, const std::string& event,
                     const jsonvalue::Object& attributes)>
      Diagnostics;
};

struct SkillOptions {
  SkillMode Mode;  // "all", "none", "only" or empty
  std::vector<std::string> Names;
  std::vector<std::string> DisabledNames;

  SkillOptions Normalized() const;
  // The skill selection of the initialize request: none for "all", empty and
  // any other mode; a present empty list for "none"; the names for "only".
  std::optional<std::vector<std::string>> ControlValue() const;
};

// A skill the model or the host invoked.
struct SkillInvokedEvent {
  std::string SkillName;
  std::string SkillPath;
  std::string Content;
  std::string AgentID;
};
using SkillInvokedHandler = std::function<void(const platform::Context&, const SkillInvokedEvent&)>;

struct SkillConfig {
  SkillOptions Options;
  SkillInvokedHandler InvokedHandler;
};

struct WebAdapterConfig {
  std::shared_ptr<web::Provider> Provider;
};

struct FileAdapterConfig {
  filesystem::FileChangeHandler ChangeHandler;
};

struct AdapterConfig {
  WebAdapterConfig Web;
  FileAdapterConfig File;
};

struct Config {
  WorkspaceConfig Workspace;
  PermissionConfig Permission;
  CatalogConfig Catalog;
  AgentConfig Agent;
  HookConfig Hooks;
  LifecycleConfig Lifecycle;
  ObservabilityConfig Observability;
  SkillConfig Skills;
  AdapterConfig Adapters;
  std::shared_ptr<void> Vision;  // the vision runtime, shared

  // A copy that shares no map or list with this one; callbacks, adapters and
  // the vision runtime are shared.
  Config Clone() const;
};

inline constexpr std::string_view kBashDefaultTimeoutEnv = "BASH_DEFAULT_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultBashTimeout{120000};

// Steps of the normalisation, exposed for the executor's construction.
Config normalizeConfig(const Config& config);
std::chrono::milliseconds normalizeBashTimeout(std::chrono::milliseconds timeout);
std::string normalizeDefaultShell(std::string_view shell, std::string_view settings);
std::string defaultShellFromSettings(std::string_view settings);
std::string normalizeWorkingDirectory(std::string_view path);
// The process's working directory; "" when it cannot be read.
std::string processWorkingDirectory();
SkillOptions normalizeSkillOptions(const SkillMode& mode, const std::vector<std::string>& names,
                                   const std::vector<std::string>& disabled);
std::optional<sandbox::Settings> cloneSandboxSettings(const std::optional<sandbox::Settings>& s);

}  // namespace quarn::executor
