#include "agent/runtime/runtime.h"

#include <fmt/format.h>

#include "agent/runtime/facts.h"
#include "agent/runtime/hook_registrar.h"
#include "agent/runtime/lifecycle.h"
#include "agent/runtime/loop_bridge.h"
#include "agent/runtime/resume.h"
#include "agent/runtime/tool_config.h"
#include "config/config.h"
#include "platform/text/text.h"
#include "tool/builtin/todowrite/run.h"

namespace quarn::runtime {

// The collaborators of a runtime, built in order before the record is filled.
struct RuntimeAssembly {
  std::shared_ptr<hoststate::Store> hostState;
  std::shared_ptr<bootstrap::State> bootstrap;
  Config config;
  std::map<std::string, hook::Callback, std::less<>> hookCallbacks;
  hooks::CommandMatcherMap commandHooks;
  jsonvalue::Object hookInitialization;
  std::vector<prompt::File> loadedInstructions;
  std::function<prompt::Instructions(const prompt::LoadOptions&)> loadInstructions;
  std::shared_ptr<compact::State> compactState;
  std::shared_ptr<mcpclient::Registry> mcp;
  std::shared_ptr<summary::State> sessionSummary;
  std::shared_ptr<workspace::Registry> project;
  std::shared_ptr<session::Recorder> session;
  std::shared_ptr<executor::Runtime> tools;
  std::optional<session::Log> resumeLog;  // the transcript resumed, until the conversation is seeded

  static platform::Result<RuntimeAssembly> build(const std::shared_ptr<Runtime>& runtime, Config config,
                                                 const Collaborators& c);

  // What the memory jobs are given of |runtime|: they end with it (its last
  // member), so it outlives every call of theirs.
  static MemoryJobs::Links memoryJobLinks(Runtime& runtime) {
    Runtime* rt = &runtime;
    return MemoryJobs::Links{
      .ConfigSnapshot = [rt] { return rt->ConfigSnapshot(); },
      .Runner = [rt] {
        std::shared_lock lock(rt->mu_);
        return rt->config_.Tools.Agent.Runner;
      },
      .Diagnostics = [rt] {
        std::shared_lock lock(rt->mu_);
        return rt->config_.Diagnostics;
      },
      .PromptCacheQuerySource = [rt] {
        std::shared_lock lock(rt->mu_);
        return platform::TrimSpace(rt->config_.PromptCacheQuerySource);
      },
      .PromptConfigDirAndCWD = [rt] { return rt->systemPrompt_->promptConfigDirAndCWD(); },
      .SystemPrompt = [rt] { return rt->systemPrompt_->querySystemPrompt(); },
      .QueryReady = [rt] { return rt->query_ != nullptr; },
      .Conversation = [rt] { return rt->conversation_; },
      .Session = runtime.session_,
      .Bootstrap = runtime.bootstrap_,
      .ReadFilePaths =
          [tools = runtime.tools_] { return tools ? tools->readFiles().ReadFilePaths() : std::vector<std::string>{}; },
      .NewStore = runtime.newStore_,
    };
  }

  // What the system prompt is given of |runtime|, which outlives it.
  static SystemPrompt::Links systemPromptLinks(Runtime& runtime) {
    Runtime* rt = &runtime;
    return SystemPrompt::Links{
      .ConfigSnapshot = [rt] { return rt->ConfigSnapshot(); },
      .Environment = [rt] { return rt->envSnapshot(); },
      .InitializeRequest = [rt] { return rt->BuildInitializeRequest(); },
      .MemorySection = [rt] { return rt->memoryJobs_->PromptSection(); },
      .Session = runtime.session_,
      .Bootstrap = runtime.bootstrap_,
      .Tools = runtime.tools_,
    };
  }

  // What the listings are given of |runtime|, which outlives them.
  static Listings::Links listingLinks(Runtime& runtime) {
    Runtime* rt = &runtime;
    return Listings::Links{
      .Query = [rt] { return rt->query_.get(); },
      .Conversation = [rt] { return rt->conversation_; },
      .Environment = [rt] { return rt->envSnapshot(); },
      .EnabledToolNames =
          [rt](const executor::PermissionContext& context) { return rt->systemPrompt_->enabledToolNames(context); },
      .Tools = runtime.tools_,
    };
  }

  // What the Skill tool's changes are given of |runtime|, which outlives them.
  static SkillTurnRules::Links skillTurnLinks(Runtime& runtime) {
    Runtime* rt = &runtime;
    return SkillTurnRules::Links{
      .HostState = runtime.hostState_,
      .Conversation = [rt] { return rt->conversation_; },
      .Environment = [rt] { return rt->envSnapshot(); },
    };
  }

  // What the context-usage report is given of |runtime|, which outlives it.
  static ContextUsageReporter::Links contextUsageLinks(Runtime& runtime) {
    Runtime* rt = &runtime;
    return ContextUsageReporter::Links{
      .Query = [rt] { return rt->query_.get(); },
      .Tools = runtime.tools_,
      .PermissionContext =
          [rt](std::string_view mode) {
            executor::PermissionContext base;
            base.Mode = std::string(mode);
            return rt->mainThreadAgentPermissionContext(rt->EffectivePermissionContext(std::move(base)));
          },
      .InstructionFiles = [rt] { return rt->lifecycleHooks_->InstructionFiles(); },
      .AgentDefinitions =
          [rt] {
            std::shared_lock lock(rt->mu_);
            return rt->config_.AgentDefinitions;
          },
      .SlashCommands = [rt] { return rt->ServerInfo().Commands; },
    };
  }

  static std::string configuredModel(Runtime* rt) {
    std::shared_lock lock(rt->mu_);
    return rt->config_.Model.EffectiveModel();
  }

  static FastMode::Links fastModeLinks(Runtime& runtime) {
    Runtime* rt = &runtime;
    return FastMode::Links{
      .HostState = runtime.hostState_,
      .Bootstrap = runtime.bootstrap_,
      .Conversation = [rt] { return rt->conversation_; },
      .ConfiguredModel = [rt] { return configuredModel(rt); },
      .WorkspaceSettings = [rt] {
        std::shared_lock lock(rt->mu_);
        return rt->config_.Tools.Workspace.Settings;
      },
      .Environment = [rt] { return rt->envSnapshot(); },
    };
  }

  static Diagnostics::Links diagnosticLinks(Runtime& runtime) {
    Runtime* rt = &runtime;
    return Diagnostics::Links{
      .Handler = [rt] {
        std::shared_lock lock(rt->mu_);
        return rt->config_.Diagnostics;
      },
      .QueryModel = [rt] { return rt->fastMode_->queryFastModeModel(); },
      .Lifetime = [rt] { return std::weak_ptr<const void>(rt->weak_from_this()); },
    };
  }

  // What the system messages are given of |runtime|, which owns them.
  static SystemMessages::Links systemMessageLinks(Runtime& runtime) {
    Runtime* rt = &runtime;
    return SystemMessages::Links{
      .Session = runtime.session_,
      .Bootstrap = runtime.bootstrap_,
      .Tools = runtime.tools_,
      .Mcp = runtime.mcpServers_->Registry(),
      .Conversation = [rt] { return rt->conversation_; },
      .PermissionMode = [rt](std::string_view mode) { return rt->CurrentPermissionMode(mode); },
      .PermissionContext =
          [rt](std::string_view mode) {
            executor::PermissionContext base;
            base.Mode = std::string(mode);
            return rt->EffectivePermissionContext(std::move(base));
          },
      .ServerInfo = [rt] { return rt->ServerInfo(); },
    };
  }

  // What the lifecycle hooks are given of |runtime|, which owns them.
  static LifecycleHooks::Links lifecycleHookLinks(Runtime& runtime,
                                                  std::function<prompt::Instructions(const prompt::LoadOptions&)> load) {
    Runtime* rt = &runtime;
    return LifecycleHooks::Links{
      .Session = runtime.session_,
      .Bootstrap = runtime.bootstrap_,
      .HostState = runtime.hostState_,
      .Tools = runtime.tools_,
      .ConfigSnapshot = [rt] { return rt->ConfigSnapshot(); },
      .ProjectCWD = [rt] {
        std::shared_lock lock(rt->mu_);
        const Config& config = rt->config_;
        for (std::string_view candidate :
             {std::string_view(config.Project.CWD), std::string_view(config.Bootstrap.ProjectRoot),
              std::string_view(config.Bootstrap.CWD)}) {
          std::string cwd = platform::TrimSpace(candidate);
          if (!cwd.empty()) return cwd;
        }
        return std::string();
      },
      .EffectiveModel = [rt] { return configuredModel(rt); },
      .WantsStructuredOutput = [rt] {
        std::shared_lock lock(rt->mu_);
        return !rt->config_.JSONSchema.IsNull() && !rt->config_.JSONSchema.empty();
      },
      .Conversation = [rt] { return rt->conversation_; },
      .RecordMessage = [rt](const protocol::ReceivedMessage& message) -> platform::Result<void> {
        if (!rt->query_) return {};
        auto decision = rt->query_->HandleIncoming(message);
        if (!decision) return std::unexpected(decision.error());
        if (decision->Apply) rt->applyAttachmentRuntimeState(message);
        return {};
      },
      .Dispatch = [rt](const protocol::ReceivedMessage& message) -> platform::Result<void> {
        auto dispatched = rt->DispatchReceivedMessage(message);
        if (!dispatched) return std::unexpected(dispatched.error());
        return {};
      },
      .EmitContinuation = [rt](std::string_view sessionID, const loop::MessageEmitter& emitter,
                               const protocol::ReceivedMessage& message) {
        return rt->prepareAndEmitQueryContinuationMessage(sessionID, emitter, message);
      },
      .LoadInstructions = std::move(load),
    };
  }

  void fill(Runtime& runtime) {
    runtime.hostState_ = std::move(hostState);
    runtime.bootstrap_ = std::move(bootstrap);
    runtime.config_ = std::move(config);
    runtime.config_.Tools.Skills.Options = runtime.config_.Tools.Skills.Options.Normalized();
    runtime.hookCallbacks_ = std::move(hookCallbacks);
    runtime.hookInitialization_ = std::move(hookInitialization);
    runtime.compactState_ = std::move(compactState);
    runtime.project_ = std::move(project);
    runtime.session_ = std::move(session);
    runtime.tools_ = std::move(tools);
    runtime.coordinator_ = std::make_unique<Coordinator>(
        Coordinator::Links{.Bootstrap = runtime.bootstrap_, .Tools = runtime.tools_});
    runtime.slashCommandTurns_ = std::make_unique<SlashCommandTurns>(SlashCommandTurns::Links{
        .FindCommand = [rt = &runtime](std::string_view name) { return rt->findCommand(name); },
        .Conversation = [rt = &runtime] { return rt->conversation_; },
        .Tools = runtime.tools_,
        .Session = runtime.session_,
    });
    runtime.promptCache_ = std::make_unique<PromptCache>(
        PromptCache::Links{.Environment = [rt = &runtime] { return rt->envSnapshot(); }, .Bootstrap = runtime.bootstrap_});
    Runtime* rt = &runtime;
    runtime.mcpServers_ = std::make_unique<McpServers>(McpServers::Deps{
        .Registry = std::move(mcp),
        .RuntimeConfig = runtime.config_,
        .ConfigMu = runtime.mu_,
        .Tools = runtime.tools_,
        .Session = runtime.session_,
        .CompactState = runtime.compactState_,
        .Conversation = [rt] { return rt->conversation_; },
        .RegisterHostToolCall = [rt](const platform::Context& ctx,
                                     std::string_view toolUseID) { return rt->registerHostToolCall(ctx, toolUseID); },
        .Holder = runtime.weak_from_this(),
    });
    runtime.sessionPermissions_ = std::make_unique<SessionPermissions>(SessionPermissions::Deps{
        .RuntimeConfig = runtime.config_,
        .ConfigMu = runtime.mu_,
        .HostState = runtime.hostState_,
        .Tools = runtime.tools_,
        .Bootstrap = runtime.bootstrap_,
        .SettingsConfig = [rt] { return rt->settingsConfig(); },
        .Conversation = [rt] { return rt->conversation_; },
        .CurrentPermissionMode = [rt](std::string_view mode) { return rt->CurrentPermissionMode(mode); },
        .RecordClassifierRequest = [rt](const jsonvalue::Value& request) { rt->RecordClassifierRequest(request); },
    });
    runtime.fastMode_ = std::make_unique<FastMode>(fastModeLinks(runtime));
    runtime.diagnostics_ = std::make_unique<Diagnostics>(diagnosticLinks(runtime));
    runtime.systemMessages_ = std::make_unique<SystemMessages>(systemMessageLinks(runtime));
    runtime.lifecycleHooks_ = std::make_unique<LifecycleHooks>(lifecycleHookLinks(runtime, std::move(loadInstructions)),
                                                               std::move(loadedInstructions));
    runtime.compactAttachments_ = std::make_unique<CompactAttachments>(CompactAttachments::Links{
        .CompactState = runtime.compactState_,
        .Conversation = [rt] { return rt->conversation_; },
        .Tools = runtime.tools_,
        .Session = runtime.session_,
        .Bootstrap = runtime.bootstrap_,
        .HostState = runtime.hostState_,
        .ProjectRoot = [rt] {
          std::shared_lock lock(rt->mu_);
          return RuntimeProjectRoot(rt->config_);
        },
        .ConfigDir = [rt] {
          std::shared_lock lock(rt->mu_);
          return config::Resolve(rt->config_.ConfigDir);
        },
        .MCPServers = *runtime.mcpServers_,
        .Hooks = *runtime.lifecycleHooks_,
    });
  }
};

namespace {

void fillCollaborators(Collaborators& c) {
  if (!c.NewWorkspace) {
    c.NewWorkspace = [](const workspace::Config& project)
        -> platform::Result<std::shared_ptr<workspace::Registry>> {
      auto registry = std::make_shared<workspace::Registry>();
      if (auto refreshed = registry->Refresh(project); !refreshed) {
        return std::unexpected(refreshed.error());
      }
      return registry;
    };
  }
  if (!c.NewRecorder) c.NewRecorder = [](session::Config s) { return session::NewRecorder(std::move(s)); };
  if (!c.LoadInstructions) c.LoadInstructions = prompt::Load;
  if (!c.NewToolExecutor) {
    c.NewToolExecutor = [hooks = c.CommandHooks](const executor::Config& tools) {
      executor::Services services;
      services.Hooks = hooks;
      return executor::NewRuntime(tools, std::move(services));
    };
  }
  if (!c.NewMCPRegistry) c.NewMCPRegistry = mcpclient::NewRegistry;
  if (!c.NewStore) c.NewStore = session::NewStore;
}

}  // namespace

prompt::LoadOptions RuntimeInstructionConfig(const std::shared_ptr<bootstrap::State>& bootstrap,
                                             const Config& config) {
  bootstrap::Options options = config.Bootstrap;
  if (bootstrap != nullptr) {
    bootstrap::Snapshot snapshot = bootstrap->Snapshot();
    options.AdditionalInstructionDirectories = snapshot.AdditionalInstructionDirectories;
    options.AllowedSettingSources = snapshot.AllowedSettingSources;
    options.FlagSettingsInline = jsonvalue::CloneMapPreserveTypedSlices(snapshot.FlagSettingsInline);
    options.FlagSettingsPath = snapshot.FlagSettingsPath;
  }
  std::string settingsPath = options.FlagSettingsPath;
  if (platform::IsBlank(settingsPath) && options.FlagSettingsInline.empty()) {
    settingsPath = config.Tools.Workspace.Settings;
  }
  std::string projectRoot = RuntimeProjectRoot(config);
  prompt::LoadOptions out;
  out.AdditionalDirectories = options.AdditionalInstructionDirectories;
  out.ConfigDir = config.ConfigDir;
  out.FlagSettingsPath = settingsPath;
  out.FlagSettingsInline = options.FlagSettingsInline;
  out.ManagedRoot = config::ManagedSettingsRoot();
  out.ManagedSettings = config::ReadManagedSettings();
  out.ProjectRoot = projectRoot;
  if (bootstrap != nullptr) {
    out.Reader = [state = std::weak_ptr<bootstrap::State>(bootstrap)](
                     std::string_view path) -> platform::Result<std::string> {
      if (auto s = state.lock()) return s->ReadFileWithSlowOperation(path);
      return bootstrap::ReadFileWithSlowOperation(nullptr, path);
    };
  }
  out.AllowedSettingSources = options.AllowedSettingSources;
  out.WorkingDirectory = projectRoot;
  return out;
}

namespace {

mcpclient::ElicitationHandler mcpElicitationHandler(const Config& config) {
  if (!config.ElicitationHandler) return nullptr;
  return [handler = config.ElicitationHandler](const platform::Context& ctx,
                                               const protocol::ElicitationRequest& request) {
    return handler(ctx, request);
  };
}

mcpclient::OAuthTokenHandler mcpOAuthTokenHandler(const Config& config,
                                                  std::shared_ptr<bootstrap::State> bootstrap) {
  if (!config.OAuthTokenHandler) return nullptr;
  return [handler = config.OAuthTokenHandler,
          bootstrap = std::move(bootstrap)](const platform::Context& ctx) -> platform::Result<std::string> {
    auto token = handler(ctx);
    if (!token) return token;
    if (bootstrap) bootstrap->SetOAuthTokenFromFD(*token);
    return token;
  };
}

}  // namespace

platform::Result<RuntimeAssembly> RuntimeAssembly::build(const std::shared_ptr<Runtime>& runtime,
                                                         Config config, const Collaborators& c) {
  auto trace = [&c](std::string_view step) {
    if (c.Trace) c.Trace(step);
  };
  std::weak_ptr<Runtime> weak = runtime;
  RuntimeAssembly a;

  trace("hooks_set_aside");
  executor::HookConfig callerHooks = config.Tools.Clone().Hooks;

  trace("workspace");
  auto project = c.NewWorkspace(config.Project);
  if (!project) return std::unexpected(project.error());
  a.project = std::move(*project);

  trace("compact_state");
  a.compactState = compact::New();

  trace("session_summary");
  a.sessionSummary = summary::NewState(summary::DefaultConfigForContextWindow(config.ContextWindow));

  trace("recorder");
  session::Config sessionConfig = config.Session;
  sessionConfig.ConfigDir = config.ConfigDir;
  if (auto valid = session::ValidateConfig(sessionConfig); !valid) return std::unexpected(valid.error());
  a.session = c.NewRecorder(std::move(sessionConfig));

  trace("workspace_snapshot");
  workspace::Snapshot snapshot = a.project->Snapshot();

  trace("hook_registrar");
  HookRegistrar registrar = NewHookRegistrar(config.Hooks);

  trace("tool_config");
  // The options' own rules are kept apart from the settings' ones merged in
  // here: the settings are read again as they change, and a rule taken out
  // of a file must not stay behind as an option.
  const executor::PermissionConfig& given = config.Tools.Permission;
  const std::vector<std::string> optionAllow = given.AllowedTools, optionDeny = given.DisallowedTools,
                                 optionAsk = given.AskTools, optionDirectories = given.AdditionalDirectories;
  executor::Config tools = BuildToolRuntimeConfig(config, snapshot);

  trace("permission_review");
  tools.Permission.ReviewHandler = [weak, host = tools.Permission.Handler](
                                       const platform::Context& ctx,
                                       const permission::Request& request) -> platform::Result<permission::Decision> {
    if (auto rt = weak.lock()) return rt->sessionPermissions().reviewPermission(ctx, host, request);
    if (host) return host(ctx, request);
    return platform::Fail("runtime: runtime is closed");
  };

  trace("agent_definitions");
  config.AgentDefinitions = CloneAgentDefinitions(tools.Agent.Definitions);

  trace("callback_runner");
  tools.Hooks.CallbackRunner = registrar.Runner();

  trace("session_hooks");
  tools.Hooks.Session = MergeCommandHookMatchers(tools.Hooks.Session, registrar.CommandHooks);

  trace("file_checkpoints");
  if (config.EnableFileCheckpointing) {
    tools.Adapters.File.ChangeHandler = RuntimeFileChangeHandler(weak, tools.Adapters.File.ChangeHandler);
  }

  trace("session_id_getter");
  tools.Workspace.SessionIDGetter = [recorder = std::weak_ptr<session::Recorder>(a.session)] {
    auto r = recorder.lock();
    return r ? r->CurrentSessionID("") : std::string();
  };

  trace("bootstrap");
  a.bootstrap = bootstrap::New(config.Bootstrap);

  trace("session_trust");
  if (!config.Bootstrap.SessionTrustAccepted.has_value()) a.bootstrap->SetSessionTrustAccepted(true);

  trace("instructions");
  prompt::Instructions instructions = c.LoadInstructions(RuntimeInstructionConfig(a.bootstrap, config));
  a.bootstrap->SetCachedInstructionContent(instructions.Content);
  a.loadedInstructions = std::move(instructions.Files);
  a.loadInstructions = c.LoadInstructions;

  trace("session_id_to_bootstrap");
  if (platform::IsBlank(config.Bootstrap.SessionID)) {
    std::string recorded = a.session->CurrentSessionID("");
    if (!recorded.empty()) a.bootstrap->UpdateSessionID(recorded);
  }

  trace("session_id_to_recorder");
  if (a.session->CurrentSessionID("").empty()) {
    if (auto updated = a.session->UpdateSessionID(a.bootstrap->Snapshot().SessionID); !updated) {
      return std::unexpected(updated.error());
    }
  }

  trace("coordinator_mode");
  if (tools.Catalog.CoordinatorMode) a.bootstrap->SetCoordinatorMode(true);

  trace("teleported_session");
  std::string teleported = DetectTeleportedSessionID(a.bootstrap->Snapshot().SessionID, config);
  if (!teleported.empty()) a.bootstrap->SetTeleportedSessionInfo(teleported);

  trace("resume_state");
  // Read once: the conversation is seeded from the same log.
  a.resumeLog = LoadResumeLog(*a.session, c.NewStore);
  if (a.resumeLog) {
    RestoreResumeLogStateFromLog(*a.bootstrap, *a.session, *a.resumeLog, [&config](std::string_view name) {
      return config.AgentDefinitions.contains(platform::TrimSpace(name));
    }, session::RecoverPlanContentFromMessages, config.Diagnostics);
  }

  trace("coordinator_mode_restored");
  tools.Catalog.CoordinatorMode = a.bootstrap->Snapshot().CoordinatorMode;

  trace("plan_slug_getter");
  a.session->SetPlanSlugGetter([state = std::weak_ptr<bootstrap::State>(a.bootstrap)](std::string_view id) {
    auto s = state.lock();
    return s ? s->PlanSlug(id).value_or("") : std::string();
  });

  trace("host_state");
  a.hostState = hoststate::New(config.HostStateDirectories);

  trace("lifecycle");
  InstallToolLifecycleRegistrars(a.bootstrap, weak, tools);

  trace("tool_executor");
  a.tools = c.NewToolExecutor(tools);
  config.Tools = std::move(tools);
  config.Tools.Permission.AllowedTools = optionAllow;
  config.Tools.Permission.DisallowedTools = optionDeny;
  config.Tools.Permission.AskTools = optionAsk;
  config.Tools.Permission.AdditionalDirectories = optionDirectories;
  config.Tools.Hooks = std::move(callerHooks);

  trace("mcp_registry");
  a.mcp = c.NewMCPRegistry(mcpclient::RegistryOptions{
      // Reconnects after an ended session go through the runtime's own
      // connector, which hands remote servers to MCPConnector when one is set.
      .Connector = [weak](const platform::Context& ctx, std::string_view name, const mcpclient::ServerConfig& server)
          -> platform::Result<mcpclient::ConnectedServer> {
        auto rt = weak.lock();
        if (!rt) return platform::Fail(std::string(mcpclient::kErrConnectorMissing));
        return rt->mcpServers().connectMCPServer(ctx, name, server);
      },
      .ConfigDir = config.ConfigDir,
      .ElicitationHandler = mcpElicitationHandler(config),
      .HideResourceTools = config.HideMCPResourceTools,
      .LocalServers = config.LocalMCPServers,
      .OAuthTokenHandler = mcpOAuthTokenHandler(config, a.bootstrap),
      .ResultTTL = platform::Duration(),
      .Serialized = config.MCPSerialized,
  });

  trace("return");
  a.hookCallbacks = std::move(registrar.Callbacks);
  a.commandHooks = std::move(registrar.CommandHooks);
  a.hookInitialization = std::move(registrar.Initialization);
  a.config = std::move(config);
  return a;
}

platform::Result<std::shared_ptr<Runtime>> Runtime::New(Config config, Collaborators collaborators) {
  fillCollaborators(collaborators);
  config.Tools.Vision = config.Vision;
  std::shared_ptr<Runtime> runtime(new Runtime());
  runtime->newStore_ = collaborators.NewStore;
  auto assembly = RuntimeAssembly::build(runtime, std::move(config), collaborators);
  if (!assembly) return std::unexpected(assembly.error());
  assembly->fill(*runtime);
  runtime->systemPrompt_ = std::make_unique<SystemPrompt>(RuntimeAssembly::systemPromptLinks(*runtime));
  runtime->listings_ = std::make_unique<Listings>(RuntimeAssembly::listingLinks(*runtime));
  runtime->skillTurnRules_ = std::make_unique<SkillTurnRules>(RuntimeAssembly::skillTurnLinks(*runtime));
  runtime->contextUsage_ =
      std::make_unique<ContextUsageReporter>(RuntimeAssembly::contextUsageLinks(*runtime), *runtime->systemPrompt_);
  runtime->memoryJobs_ =
      std::make_unique<MemoryJobs>(RuntimeAssembly::memoryJobLinks(*runtime), std::move(assembly->sessionSummary));
  if (auto memory = runtime->memoryJobs_->InitializeStore(); !memory) return std::unexpected(memory.error());
  runtime->sessionPermissions_->applySettingsDefaultPermissionMode();
  // The first reading: what each settings file gives now is what a file that
  // breaks later keeps.
  runtime->sessionPermissions_->refreshPermissionRules(false);
  runtime->installConversationAndQuery(std::move(assembly->resumeLog));
  if (runtime->tools_) runtime->installCtxInspectHandler();
  runtime->mcpServers_->installMCPResultHandler();
  runtime->mcpServers_->syncMCPTools();
  return runtime;
}

void Runtime::Close() {
  std::call_once(closeOnce_, [this] {
    if (auto mcp = mcpServers_->Registry()) mcp->Close();
    // Background hooks do not outlive the session.
    if (tools_) tools_->commandHooks().CloseCommandHooks();
    // Nor do background commands: their process groups are killed here.
    if (tools_) tools_->CloseBackgroundTasks();
    closed_.store(true);
  });
}

void Runtime::installConversationAndQuery(std::optional<session::Log> resumed) {
  Config config;
  {
    std::shared_lock lock(mu_);
    config = config_;
  }
  std::string querySource = RuntimeQuerySource(config);
  std::string ttl = promptCache_->TTL(querySource);
  std::string key;
  if (config.ForkCacheContext) {
    key = platform::TrimSpace(config.ForkCacheContext->PromptCacheKey);
    ttl = platform::TrimSpace(config.ForkCacheContext->PromptCacheTTL);
  }
  conversation_ = context::New(context::Config{.Bootstrap = bootstrap_,
                                               .MCP = mcpServers_->Registry(),
                                               .CompactState = compactState_,
                                               .Model = config.Model,
                                               .Project = project_,
                                               .Session = session_});
  SeededResume seeded;
  if (resumed) {
    seeded = SeedResumeConversationStateFromLog(*conversation_, compactState_.get(), *session_, std::move(*resumed));
  }
  RestoreTodosFromMessages(tools_.get(), seeded.Messages, todowrite::NormalizeForRestore);
  if (tools_) tools_->tasks().restoreTaskList(seeded.Messages);
  RestoreToolReadStateFromMessages(tools_.get(), conversation_->MutableMessageList(),
                                   RuntimeProjectRoot(config));

  loop::ImagePreprocessor imagePreprocessor;
  if (config.Vision) {
    imagePreprocessor = [vision = config.Vision, tools = std::weak_ptr<executor::Runtime>(tools_)](
                            const platform::Context& ctx, std::string_view text,
                            std::vector<provider::Message> messages) {
      auto t = tools.lock();
      return vision->PreprocessMessages(ctx, text, std::move(messages), t ? t->CurrentWorkingDirectory() : "");
    };
  }
  loop::Config loopConfig;
  loopConfig.IncludePartialMessages = config.IncludePartialMessages;
  loopConfig.ReplayUserMessages = config.ReplayUserMessages;
  loopConfig.DisableMaxOutputTokensEscalation = config.DisableMaxOutputTokensEscalation;
  loopConfig.Tools = NewLoopToolRuntime(tools_);
  loopConfig.ToolUseSummaryRunner = config.ToolUseSummaryRunner;
  loopConfig.PostTurnSummaryRunner = config.PostTurnSummaryRunner;
  loopConfig.AutoCompactEnabled = config.AutoCompactEnabled;
  loopConfig.Env = config.Env;
  loopConfig.ContextWindow = config.ContextWindow;
  loopConfig.EnableTimeBasedMicrocompact = config.EnableTimeBasedMicrocompact;
  loopConfig.TimeBasedMicrocompactGap = config.TimeBasedMicrocompactGap;
  loopConfig.TimeBasedMicrocompactKeepRecent = config.TimeBasedMicrocompactKeepRecent;
  loopConfig.EnableCachedMicrocompact = config.EnableCachedMicrocompact;
  loopConfig.CachedMicrocompactTrigger = config.CachedMicrocompactTrigger;
  loopConfig.CachedMicrocompactKeepRecent = config.CachedMicrocompactKeepRecent;
  loopConfig.PromptCacheAgentID = platform::TrimSpace(config.PromptCacheAgentID);
  loopConfig.PromptCacheKey = std::move(key);
  loopConfig.PromptCacheQuerySource = querySource;
  loopConfig.PromptCacheTTL = std::move(ttl);
  loopConfig.APIContextManagement = CloneContextManagementConfig(config.APIContextManagement);
  loopConfig.JSONSchema = jsonvalue::CloneMap(config.JSONSchema);
  loopConfig.ContentReplacements = seeded.ContentReplacements;
  loopConfig.ImagePreprocessor = std::move(imagePreprocessor);
  query_ = loop::Loop::New(NewLoopConversation(conversation_), std::move(loopConfig));
}

}  // namespace quarn::runtime
