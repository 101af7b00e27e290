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
#include "skill/discovery.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "quarn/protocol/events.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/builtin/agent/run.h"
#include "tool/builtin/askuserquestion/questions.h"
#include "tool/builtin/file/env.h"
#include "tool/builtin/hostext/pushnotification/run.h"
#include "tool/builtin/hostext/remotetrigger/run.h"
#include "tool/builtin/hostext/senduserfile/run.h"
#include "tool/builtin/hostext/sendusermessage/run.h"
#include "tool/builtin/hostext/workflow/run.h"
#include "tool/builtin/sendmessage/run.h"
#include "tool/builtin/web/fetch/run.h"
#include "tool/builtin/web/provider/provider.h"
#include "tool/builtin/web/search/run.h"
#include "tool/executor/hooks/callback.h"
#include "tool/executor/hooks/command_matcher.h"
#include "tool/tool.h"

namespace quarn::vision {
class Runtime;
}  // namespace quarn::vision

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
  // A repository's names for other programs: only a command the host
  // approved gets them, over Env.
  env::Map RepositoryEnv;
  std::string MemoryRoot;
  bool PreventBashCWDChanges = false;
  std::string QuestionPreviewFormat;
  std::function<std::string()> SessionIDGetter;
  std::string Settings;
  std::vector<std::string> SettingSources;
  std::string WorkingDirectory;
  // Where the tools start when not in WorkingDirectory: a subagent given a
  // directory of its own runs there, while its permission checks keep the
  // parent's working directories.
  std::string StartDirectory;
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
  // Brings the rules up to date with what the settings files now say; called
  // as each tool call begins and again before its permission decision, so a
  // rule written meanwhile holds for that call. Cheap when nothing changed.
  std::function<void()> RefreshRules;
  // Edit and Write reach only the memory store's files, judged by where the
  // path leads (the memory jobs).
  bool WritesOnlyToMemoryStore = false;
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

// Runs the side query that summarises a background agent's latest action.
using AgentSummaryRunner = std::function<platform::Result<protocol::AgentSummaryResult>(
    const platform::Context&, const protocol::AgentSummaryRequest&)>;

struct AgentConfig {
  agent::Definitions Definitions;
  bool ProgressSummaries = false;
  agenttool::AgentRunner Runner;  // the host's runner of subagents; may be absent
  AgentSummaryRunner SummaryRunner;
};

struct HookConfig {
  hooks::CallbackRunner CallbackRunner;
  hooks::AsyncCommandHandler AsyncCommandHandler;
  hooks::EvaluationRunner EvaluationRunner;  // prompt and agent hooks; none in production
  std::vector<std::string> HTTPAllowedEnvVars;
  bool HTTPAllowedEnvVarsSet = false;
  std::vector<std::string> HTTPAllowedURLs;
  bool HTTPAllowedURLsSet = false;
  bool IncludeEvents = false;
  hooks::CommandMatcherMap Session;
};

struct LifecycleConfig {
  std::function<std::optional<std::string>()> PlanSlugGetter;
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

// A skill the model or the host invoked, and one use of a skill.
using SkillInvokedEvent = skill::InvokedEvent;
using SkillInvokedHandler = std::function<void(const platform::Context&, const SkillInvokedEvent&)>;
using SkillUsageHandler = std::function<void(const platform::Context&, const skill::UsageEvent&)>;

struct SkillConfig {
  SkillOptions Options;
  SkillInvokedHandler InvokedHandler;
  SkillUsageHandler UsageHandler;
};

// Receives each git operation seen in a successful shell command.
using GitOperationHandler =
    std::function<void(const platform::Context&, const protocol::GitOperationEvent&)>;

struct FileAdapterConfig {
  filesystem::FileChangeHandler ChangeHandler;
  file::GitDiffProvider GitDiffProvider;
  GitOperationHandler GitOperation;
  file::ImageProcessor ImageProcessor;
  file::PDFPageExtractor PDFPageExtractor;
  filesystem::FileReadHandler ReadHandler;
  file::TokenCounter ReadTokenCounter;
};

// The host callbacks of the interaction tools; each may be absent.
struct InteractionAdapterConfig {
  askuserquestion::AskUserQuestionHandler AskUserQuestion;
  hostext::pushnotification::PushNotificationHandler PushNotification;
  hostext::remotetrigger::RemoteTriggerHandler RemoteTrigger;
  sendmessage::SendMessageRunner SendMessage;
  hostext::sendusermessage::UserMessageHandler UserMessage;
  hostext::senduserfile::UserMessageAttachmentUploader UserMessageAttachment;
  hostext::workflow::WorkflowRunner Workflow;
};

struct WebAdapterConfig {
  webfetch::WebFetchAdapter Fetch;
  webfetch::WebFetchDomainChecker FetchDomain;
  webfetch::WebFetchSummarizer FetchSummary;
  websearch::WebSearchAdapter Search;
  std::shared_ptr<web::Provider> Provider;
};

struct AdapterConfig {
  FileAdapterConfig File;
  InteractionAdapterConfig Interaction;
  WebAdapterConfig Web;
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
  std::shared_ptr<vision::Runtime> Vision;  // the vision runtime, shared

  // A copy that shares no map or list with this one; callbacks, adapters and
  // the vision runtime are shared.
  Config Clone() const;
};

// The process's working directory; "" when it cannot be read.
std::string processWorkingDirectory();

}  // namespace quarn::executor
