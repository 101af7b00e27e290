#include "tool/executor/runtime.h"

#include <algorithm>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/builtin/agent/definition.h"
#include "tool/builtin/toolsearch/run.h"
#include "tool/read_state.h"

namespace quarn::executor {

namespace {

// The executor's handle on one built index.
class BuiltToolSearchIndex final : public ToolSearchIndex {
 public:
  explicit BuiltToolSearchIndex(std::shared_ptr<const toolsearch::Index> index) : index_(std::move(index)) {}
  const std::shared_ptr<const toolsearch::Index>& index() const { return index_; }

 private:
  std::shared_ptr<const toolsearch::Index> index_;
};

class BuiltinToolSearch final : public ToolSearchService {
 public:
  std::shared_ptr<ToolSearchIndex> NewIndex(const std::vector<toolsearch::Definition>& entries) override {
    return std::make_shared<BuiltToolSearchIndex>(toolsearch::NewIndex(entries));
  }
  platform::Result<tool::Result> RunWithIndex(int64_t byteBudget, const std::vector<std::string>& pendingServers,
                                              const std::string& mode,
                                              const std::vector<toolsearch::Definition>& entries,
                                              const tool::Request& request,
                                              const std::shared_ptr<ToolSearchIndex>& index) override {
    toolsearch::RunInput in;
    in.Request = &request;
    if (const auto* built = dynamic_cast<const BuiltToolSearchIndex*>(index.get())) in.Index = built->index();
    in.Definitions = &entries;
    in.PendingMCPServers = pendingServers;
    in.OutputForm = mode;
    in.SchemaByteBudget = byteBudget;
    return toolsearch::RunWithIndex(in);
  }
};

constexpr std::string_view kMaintainProjectDirEnv = "ZADIVO_BASH_MAINTAIN_PROJECT_WORKING_DIR";
constexpr std::string_view kPreventCWDChangesEnv = "QUARN_PREVENT_SHELL_CWD_CHANGES";

const char kHTMLPreviewAddendum[] =
    "\n\nPreview feature:\n"
    "Use the optional `preview` field of options when you present concrete artifacts that the "
    "user must compare visually, for example:\n"
    "- HTML mockups of layouts or components\n"
    "- Formatted code snippets of different implementations\n"
    "- Visual comparisons or diagrams\n\n"
    "A preview must be a self-contained HTML fragment: no page or body wrapper, no script or "
    "style elements (use inline style attributes instead). Do not use previews for simple "
    "preference questions that labels and descriptions settle; previews work only for "
    "single-select questions.";

const char kMarkdownPreviewAddendum[] =
    "\n\nPreview feature:\n"
    "Use the optional `preview` field of options when you present concrete artifacts that the "
    "user must compare visually, for example:\n"
    "- ASCII mockups of layouts or components\n"
    "- Code snippets of different implementations\n"
    "- Diagram variations\n"
    "- Configuration examples\n\n"
    "A preview is shown as Markdown in a monospace box and may span several lines. As soon as "
    "one option has a preview, the options are listed vertically on the left with the preview "
    "on the right. Do not use previews for simple preference questions that labels and "
    "descriptions settle; previews work only for single-select questions.";

bool isSkillTool(std::string_view name) { return name == "Skill" || name == "DiscoverSkills"; }

std::vector<std::string> setKeys(const std::optional<permission::NameSet>& set) {
  if (!set) return {};
  return {set->begin(), set->end()};
}

}  // namespace

std::shared_ptr<ToolSearchService> DefaultToolSearchService() { return std::make_shared<BuiltinToolSearch>(); }

bool preventShellCWDChanges(const WorkspaceConfig& workspace) {
  if (workspace.PreventBashCWDChanges) return true;
  const env::Map& m = workspace.Env ? *workspace.Env : env::Map{};
  return env::LookupTruthy(m, kMaintainProjectDirEnv) || env::LookupTruthy(m, kPreventCWDChangesEnv);
}

std::shared_ptr<Runtime> NewRuntime(const Config& config, Services services) {
  return Runtime::New(config, std::move(services));
}

std::shared_ptr<Runtime> Runtime::New(const Config& input, Services services) {
  Config c = normalizeConfig(input);
  std::shared_ptr<Runtime> r(new Runtime());
  r->self_ = r;
  if (!services.ToolSearch) services.ToolSearch = DefaultToolSearchService();
  if (!services.AgentTasks) {
    services.AgentTasks = std::make_shared<AgentTaskFiles>(c.Workspace, c.Observability.Diagnostics);
  }
  if (!services.ShellSafety) services.ShellSafety = DefaultShellSafety();
  if (!services.Memory) services.Memory = SessionMemoryStore();
  if (!services.Skills) services.Skills = skill::New();
  if (!services.Hooks) {
    std::shared_ptr<executor::ShellSafety> safety = services.ShellSafety;
    services.Hooks = hooks::NewCommandRunner(
        [safety](std::string_view command, std::string_view content) {
          return safety->RuleMatchesCommand(command, content, false);
        },
        [safety](std::string_view command, std::string_view content) {
          return safety->PowerShellRuleMatchesCommand(command, content, false);
        });
  }
  if (!services.Images && c.Vision) services.Images = VisionImageReferences(c.Vision);
  r->services_ = std::move(services);

  r->shellCaps_ = defaults::CurrentShellCapabilities(c.Workspace.Env);

  auto& w = r->workspace_;
  w.bashTimeout = c.Workspace.BashTimeout;
  w.configDir = c.Workspace.ConfigDir;
  w.contextWindow = c.Workspace.ContextWindow;
  w.currentModel = c.Workspace.CurrentModel;
  w.defaultDirectory = c.Workspace.WorkingDirectory;
  w.defaultShell = c.Workspace.DefaultShell;
  w.env = c.Workspace.Env;
  w.memoryRoot = c.Workspace.MemoryRoot;
  w.preventCWDChanges = preventShellCWDChanges(c.Workspace);
  w.questionPreviewFormat = c.Workspace.QuestionPreviewFormat;
  w.sessionID = c.Workspace.SessionIDGetter;
  w.settings = c.Workspace.Settings;
  w.settingSources = c.Workspace.SettingSources;
  w.workingDirectory =
      platform::IsBlank(c.Workspace.StartDirectory) ? c.Workspace.WorkingDirectory : c.Workspace.StartDirectory;

  auto& p = r->permission_;
  p.additionalDirectories = c.Permission.AdditionalDirectories;
  p.allowedTools = permission::ToSet(c.Permission.AllowedTools);
  p.askTools = permission::ToSet(c.Permission.AskTools);
  p.disallowedTools = permission::ToSet(c.Permission.DisallowedTools);
  p.reviewHandler = c.Permission.ReviewHandler;
  p.handler = c.Permission.Handler;
  p.updateHandler = c.Permission.UpdateHandler;
  p.writesOnlyToMemoryStore = c.Permission.WritesOnlyToMemoryStore;
  if (auto s = cloneSandboxSettings(c.Permission.Sandbox)) {
    p.sandbox = std::make_shared<const sandbox::Settings>(std::move(*s));
  }
  p.sandboxNetworkAskHandler = c.Permission.SandboxNetworkAskHandler;
  p.sandboxViolationHandler = c.Permission.SandboxViolationHandler;

  auto& cat = r->catalog_;
  cat.availableTools = permission::ToSet(c.Catalog.AvailableTools).value_or(catalog::NameSet{});
  cat.coordinatorMode = c.Catalog.CoordinatorMode;
  cat.jsonSchema = c.Catalog.JSONSchema;
  cat.structuredSchema = std::make_shared<const syntheticoutput::SessionSchema>(cat.jsonSchema);
  cat.mcpCommands = c.Catalog.MCPCommands;
  cat.mcpTools = std::make_shared<const catalog::MCPToolMap>();
  cat.pendingMCPServers = c.Catalog.PendingMCPServers;
  cat.specialTools = {"StructuredOutput", "SyntheticOutput", "ListMcpResourcesTool",
                      "ReadMcpResourceTool"};
  cat.taskToolMode = c.Catalog.TaskToolMode;

  r->hooks_ = c.Hooks;
  r->sessionHooks_ = c.Hooks.Session;
  r->agent_ = c.Agent;
  r->lifecycle_ = c.Lifecycle;
  r->observability_ = c.Observability;
  r->skills_ = c.Skills;
  r->adapters_ = c.Adapters;
  r->vision_ = c.Vision;
  r->plan_ = std::make_unique<PlanRuntime>(c.Workspace.ConfigDir, c.Lifecycle.PlanSlugGetter,
                                           c.Lifecycle.PlanSlugSetter);

  r->taskTools_ = r->buildTaskRuntime();
  // Before any other task can touch the state: no lock, no events, no hooks.
  for (auto& [id, task] : r->services_.AgentTasks->Restore()) r->task_.Tasks.insert_or_assign(id, std::move(task));
  r->files_ = r->buildFileRuntime();
  r->search_ = r->buildSearchRuntime();
  r->shell_ = r->buildShellRuntime();
  cat.builtins = defaults::FilterBuiltinDefinitions(r->defaultBuiltinDefinitions(), r->shellCaps_);
  r->applyQuestionPreviewFormat();
  return r;
}

void Runtime::applyQuestionPreviewFormat() {
  const std::string& format = workspace_.questionPreviewFormat;
  if (format.empty()) return;
  for (auto& d : catalog_.builtins) {
    if (d.Name != "AskUserQuestion") continue;
    d.Description += format == "html" ? kHTMLPreviewAddendum : kMarkdownPreviewAddendum;
    return;
  }
}

// ---- workspace

platform::Result<void> Runtime::UpdateEnvironment(const env::Map& changes) {
  if (changes.empty()) return {};
  if (adapters_.Web.Provider) {
    if (auto ok = adapters_.Web.Provider->UpdateEnvironment(changes); !ok) return ok;
  }
  std::unique_lock lock(workspace_.mu);
  if (!workspace_.env) workspace_.env.emplace();
  for (const auto& [k, v] : changes) (*workspace_.env)[k] = v;
  return {};
}

void Runtime::SetWebFetchProvider(std::shared_ptr<provider::Client> client, std::string_view model) {
  std::unique_lock lock(webFetchMu_);
  webFetchProvider_ = std::move(client);
  webFetchModel_ = platform::TrimSpace(model);
}

std::pair<std::shared_ptr<provider::Client>, std::string> Runtime::webFetchProviderSnapshot() const {
  std::shared_lock lock(webFetchMu_);
  return {webFetchProvider_, webFetchModel_};
}

void Runtime::SetContextWindow(int64_t tokens) {
  std::unique_lock lock(workspace_.mu);
  workspace_.contextWindow = tokens;
}

int64_t Runtime::contextWindowSnapshot() const {
  std::shared_lock lock(workspace_.mu);
  return workspace_.contextWindow;
}

std::string Runtime::CurrentWorkingDirectory() const {
  std::shared_lock lock(workspace_.mu);
  return workspace_.workingDirectory;
}

std::string Runtime::permissionDirectory() const {
  std::string current = CurrentWorkingDirectory();
  if (current == workspace_.defaultDirectory || platform::IsBlank(workspace_.defaultDirectory) ||
      cwdAllowedForShell(current)) {
    return current;
  }
  return workspace_.defaultDirectory;
}

bool Runtime::runsOutsideWorkingDirectories() const { return permissionDirectory() != CurrentWorkingDirectory(); }

void Runtime::setDirectory(std::string directory) {
  std::unique_lock lock(workspace_.mu);
  workspace_.workingDirectory = std::move(directory);
}

std::optional<env::Map> Runtime::environmentSnapshot() const {
  std::shared_lock lock(workspace_.mu);
  return workspace_.env;
}

std::string Runtime::resolvePath(std::string_view path) const {
  return tool::ResolvePath(CurrentWorkingDirectory(), path);
}

std::string Runtime::displayPath(std::string_view path) const {
  return tool::DisplayPath(CurrentWorkingDirectory(), path);
}

// ---- permission rules

std::vector<std::string> appendUniquePermissionStrings(const std::vector<std::string>& existing,
                                                       const std::vector<std::string>& added) {
  if (added.empty()) return existing;
  std::vector<std::string> out;
  permission::NameSet seen;
  auto add = [&](const std::string& text) {
    std::string trimmed = platform::TrimSpace(text);
    if (!trimmed.empty() && seen.insert(trimmed).second) out.push_back(std::move(trimmed));
  };
  for (const auto& e : existing) add(e);
  for (const auto& a : added) add(a);
  return out;
}

std::vector<std::string> removePermissionStrings(const std::vector<std::string>& existing,
                                                 const std::vector<std::string>& removed) {
  if (existing.empty()) return {};
  auto removal = permission::ToSet(removed);
  if (!removal) return existing;
  std::vector<std::string> out;
  for (const auto& e : existing) {
    std::string trimmed = platform::TrimSpace(e);
    if (!trimmed.empty() && !removal->contains(trimmed)) out.push_back(std::move(trimmed));
  }
  return out;
}

PermissionRulesSnapshot Runtime::permissionRulesSnapshot() const {
  std::shared_lock lock(permission_.mu);
  return {permission_.allowedTools, permission_.askTools, permission_.disallowedTools,
          permission_.additionalDirectories, platform::TrimSpace(permission_.mode)};
}

std::vector<std::string> Runtime::allowedToolSpecs() const { return setKeys(permissionRulesSnapshot().AllowedTools); }
std::vector<std::string> Runtime::askToolSpecs() const { return setKeys(permissionRulesSnapshot().AskTools); }
std::vector<std::string> Runtime::disallowedToolSpecs() const {
  return setKeys(permissionRulesSnapshot().DisallowedTools);
}

void Runtime::SetPermissionRules(const std::vector<std::string>& allow,
                                 const std::vector<std::string>& deny,
                                 const std::vector<std::string>& ask,
                                 const std::vector<std::string>& directories) {
  auto allowSet = permission::ToSet(allow);
  auto denySet = permission::ToSet(deny);
  auto askSet = permission::ToSet(ask);
  std::unique_lock lock(permission_.mu);
  permission_.allowedTools = std::move(allowSet);
  permission_.disallowedTools = std::move(denySet);
  permission_.askTools = std::move(askSet);
  permission_.additionalDirectories = directories;
}

void Runtime::SetPermissionMode(std::string_view mode) {
  std::string trimmed = platform::TrimSpace(mode);
  {
    std::unique_lock lock(permission_.mu);
    permission_.mode = trimmed;
  }
  if (!trimmed.empty()) plan_->FollowPermissionMode(trimmed);
}

platform::Result<void> Runtime::ApplyPermissionUpdates(const std::vector<permission::Update>& updates) {
  if (updates.empty()) return {};
  // Read every rule update's behaviour first: an unknown word refuses the
  // whole list rather than granting through the allow set.
  std::vector<permission::Behavior> behaviors;
  behaviors.reserve(updates.size());
  for (const auto& u : updates) {
    std::string type = platform::TrimSpace(u.Type);
    bool ruleUpdate = type == permission::kUpdateAddRules || type == permission::kUpdateRemoveRules ||
                      type == permission::kUpdateReplaceRules;
    if (!ruleUpdate) {
      behaviors.emplace_back();
      continue;
    }
    auto behavior = permission::RuleBehavior(u);
    if (!behavior) return std::unexpected(behavior.error());
    behaviors.push_back(*behavior);
  }
  std::string mode;
  {
    std::unique_lock lock(permission_.mu);
    for (size_t i = 0; i < updates.size(); ++i) {
      if (auto ok = applyPermissionUpdateLocked(updates[i], behaviors[i]); !ok) return ok;
    }
    mode = permission_.mode;
  }
  if (!mode.empty()) plan_->FollowPermissionMode(mode);
  return {};
}

platform::Result<void> Runtime::applyPermissionUpdateLocked(const permission::Update& update,
                                                            const permission::Behavior& behavior) {
  std::string type = platform::TrimSpace(update.Type);
  auto& p = permission_;
  auto target = [&]() -> permission::NameSet& {
    auto& slot = behavior == permission::kBehaviorDeny  ? p.disallowedTools
                 : behavior == permission::kBehaviorAsk ? p.askTools
                                                        : p.allowedTools;
    if (!slot) slot.emplace();
    return *slot;
  };
  auto addRules = [&](permission::NameSet& set) {
    for (const auto& rule : update.Rules) {
      std::string text = permission::RuleValueToString(rule);
      if (!text.empty()) set.insert(std::move(text));
    }
  };
  if (type == permission::kUpdateSetMode) {
    p.mode = platform::TrimSpace(update.Mode);
  } else if (type == permission::kUpdateAddRules) {
    addRules(target());
  } else if (type == permission::kUpdateRemoveRules) {
    auto& set = target();
    for (const auto& rule : update.Rules) {
      std::string text = permission::RuleValueToString(rule);
      if (!text.empty()) set.erase(text);
    }
  } else if (type == permission::kUpdateReplaceRules) {
    auto& set = target();
    set.clear();
    addRules(set);
  } else if (type == permission::kUpdateAddDirectories) {
    p.additionalDirectories = appendUniquePermissionStrings(p.additionalDirectories, update.Directories);
  } else if (type == permission::kUpdateRemoveDirectories) {
    p.additionalDirectories = removePermissionStrings(p.additionalDirectories, update.Directories);
  }
  return {};
}

platform::Result<void> Runtime::applyPermissionDecisionUpdates(const platform::Context& ctx,
                                                               const permission::Decision& decision) {
  if (decision.UpdatedPermissions.empty()) return {};
  std::vector<permission::Update> copies = decision.UpdatedPermissions;
  PermissionUpdateHandler handler;
  {
    std::shared_lock lock(permission_.mu);
    handler = permission_.updateHandler;
  }
  if (handler) return handler(ctx, copies);
  return ApplyPermissionUpdates(copies);
}

// ---- catalog

std::shared_ptr<const catalog::MCPToolMap> Runtime::mcpToolsSnapshot() const {
  std::lock_guard lock(stateMu_);
  return catalog_.mcpTools;
}

void Runtime::SetBuiltinHandler(std::string_view name, tool::Handler handler) {
  for (tool::Definition& definition : catalog_.builtins) {
    if (definition.Name == name) definition.Handler = handler;
  }
}

void Runtime::ReplaceMCPTools(std::string_view server, const std::vector<tool::Definition>& definitions) {
  std::string name = platform::TrimSpace(server);
  if (name.empty()) return;
  auto entry = catalog::MCPDefinitions(name, definitions);
  std::lock_guard lock(stateMu_);
  auto next = std::make_shared<catalog::MCPToolMap>(*catalog_.mcpTools);
  (*next)[name] = std::move(entry);
  catalog_.mcpTools = std::move(next);
}

void Runtime::ReplaceAllMCPTools(const catalog::MCPToolMap& tools) {
  auto next = std::make_shared<catalog::MCPToolMap>();
  for (const auto& [server, defs] : tools) {
    std::string name = platform::TrimSpace(server);
    if (!name.empty()) (*next)[name] = catalog::MCPDefinitions(name, defs);
  }
  std::lock_guard lock(stateMu_);
  catalog_.mcpTools = std::move(next);
}

void Runtime::ReplaceMCPCommands(const std::vector<protocol::SlashCommandInfo>& commands) {
  std::vector<protocol::SlashCommandInfo> copy = commands;
  for (auto& c : copy) c.Raw = jsonvalue::CloneMap(c.Raw);
  std::lock_guard lock(stateMu_);
  catalog_.mcpCommands = std::move(copy);
}

std::vector<protocol::SlashCommandInfo> Runtime::MCPCommands() const {
  std::lock_guard lock(stateMu_);
  return catalog_.mcpCommands;
}

std::vector<std::string> Runtime::MCPServersWithTools() const {
  return catalog::MCPServersWithTools(*mcpToolsSnapshot());
}

std::optional<tool::Definition> Runtime::findTool(std::string_view name) const {
  return catalog::FindTool(catalog_.builtins, *mcpToolsSnapshot(), name);
}

PermissionContext Runtime::effectivePermissionContext(PermissionContext context) const {
  auto environment = environmentSnapshot();
  if (env::LookupTruthy(environment ? *environment : env::Map{}, kSimpleEnv)) context.SimpleMode = true;
  if (catalog_.coordinatorMode) context.CoordinatorMode = true;
  std::string mode = permissionRulesSnapshot().Mode;
  if (!mode.empty()) context.Mode = mode;
  return context;
}

bool Runtime::toolSearchVisibleByDefault() const {
  if (!catalog::ToolSearchEnabledOptimistic(environmentSnapshot())) return false;
  for (const auto& d : catalog_.builtins) {
    if (catalog::DeferredSearchable(false, catalog_.specialTools, d)) return true;
  }
  for (const auto& [server, defs] : *mcpToolsSnapshot()) {
    for (const auto& d : defs) {
      if (catalog::DeferredSearchable(true, catalog_.specialTools, d)) return true;
    }
  }
  return !catalog_.pendingMCPServers.empty();
}

catalog::PoolContext Runtime::catalogPoolContext(const PermissionContext& context) const {
  catalog::PoolContext pc;
  pc.AvailableTools = catalog_.availableTools;
  pc.Builtins = catalog_.builtins;
  pc.DisallowedToolSet = permissionRulesSnapshot().DisallowedTools.value_or(catalog::NameSet{});
  pc.LookupTool = [this](std::string_view name) { return findTool(name); };
  pc.JSONSchema = catalog_.jsonSchema;
  pc.MCPTools = *mcpToolsSnapshot();
  pc.DisallowedTools = context.DisallowedTools;
  pc.SimpleMode = context.SimpleMode;
  pc.SkillsDisabled = skills_.Options.Mode == "none";
  pc.SpecialTools = catalog_.specialTools;
  pc.TaskToolMode = catalog_.taskToolMode;
  pc.ToolSearchVisibleByDefault = toolSearchVisibleByDefault();
  return pc;
}

std::vector<tool::Definition> Runtime::AssemblePool(const PermissionContext& input) const {
  PermissionContext context = effectivePermissionContext(input);
  catalog::PoolContext pc = catalogPoolContext(context);
  auto pool = catalog::AssembleVisiblePool(pc);
  if (context.AgentDefinition) {
    return catalog::ResolveAgentPool(pool, MCPServersWithTools(), context.AgentIsAsync,
                                     context.AgentIsMainThread, context.CoordinatorMode,
                                     *context.AgentDefinition)
        .Tools;
  }
  if (context.CoordinatorMode) return catalog::CoordinatorModePool(pool, pc);
  return pool;
}

bool Runtime::CanUseTool(std::string_view raw) const {
  std::string name = platform::TrimSpace(raw);
  if (name.empty()) return false;
  const std::string& skillMode = skills_.Options.Mode;
  if (skillMode == "none" && isSkillTool(name)) return false;
  auto rules = permissionRulesSnapshot();
  bool denied = rules.DisallowedTools && rules.DisallowedTools->contains(name);
  // A deny rule always wins, whatever the allow set holds.
  if (denied) return false;
  if (!rules.AllowedTools || rules.AllowedTools->empty()) return true;
  if ((skillMode == "all" || skillMode == "only") && isSkillTool(name)) return true;
  return rules.AllowedTools->contains(name);
}

std::vector<std::string> Runtime::AgentListingLines(const PermissionContext& context) const {
  for (const auto& d : AssemblePool(context)) {
    if (platform::TrimSpace(d.Name) == "Agent") return agenttool::formattedAgentLines(agent_.Definitions);
  }
  return {};
}

std::pair<agent::Definition, bool> Runtime::AgentDefinition(std::string_view agentType) const {
  auto it = agent_.Definitions.find(platform::TrimSpace(agentType));
  if (it == agent_.Definitions.end()) return {agent::Definition{}, false};
  return {it->second.Clone(), true};
}

std::vector<std::string> Runtime::AsyncAgentToolNames(PermissionContext context) const {
  context.AgentIsAsync = true;
  auto pool = catalog::FilterAgentVisibleTools(catalog::AssembleVisiblePool(catalogPoolContext(context)), true);
  permission::NameSet names;
  for (const auto& d : pool) {
    std::string name = platform::TrimSpace(d.Name);
    if (!name.empty() && !d.Hidden) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

bool Runtime::visibleByDefinitionRules(const tool::Definition& d, const PermissionContext& context) const {
  // Only the rule fields: every tool call asks, and the whole pool context
  // copies the catalog.
  catalog::PoolContext pc;
  pc.AvailableTools = catalog_.availableTools;
  pc.DisallowedToolSet = permissionRulesSnapshot().DisallowedTools.value_or(catalog::NameSet{});
  pc.DisallowedTools = context.DisallowedTools;
  pc.SkillsDisabled = skills_.Options.Mode == "none";
  return catalog::VisibleByDefinitionRules(d, pc);
}

int64_t Runtime::toolSearchPromotionSchemaByteBudget() const {
  auto environment = environmentSnapshot();
  std::string raw = env::FirstNonEmpty(environment ? *environment : env::Map{}, {kPromotionBudgetEnv});
  auto parsed = platform::ParseInt(raw);
  if (!parsed.ok() || parsed.value < 1) return kDefaultPromotionBudget;
  return parsed.value;
}

std::shared_ptr<ToolSearchIndex> Runtime::toolSearchIndex(const std::vector<toolsearch::Definition>& entries) {
  std::string fingerprint = toolsearch::CatalogFingerprint(entries);
  std::lock_guard lock(toolDiscovery_.mu);
  if (toolDiscovery_.index && toolDiscovery_.fingerprint == fingerprint) return toolDiscovery_.index;
  toolDiscovery_.index = services_.ToolSearch->NewIndex(entries);
  toolDiscovery_.fingerprint = std::move(fingerprint);
  return toolDiscovery_.index;
}

platform::Result<tool::Result> Runtime::runToolSearchToolForContext(const tool::Request& request,
                                                                    const PermissionContext& context) {
  std::vector<toolsearch::Definition> entries;
  for (const auto& d : AssemblePool(context)) {
    toolsearch::Definition e;
    e.Name = d.Name;
    e.Description = d.Description;
    e.Deferred = d.Deferred;
    e.Hidden = d.Hidden;
    e.Annotations = d.Annotations;
    std::string server = platform::TrimSpace(d.SourceServer);
    std::string source = platform::TrimSpace(d.Source);
    e.Source = server.empty() ? source : server;
    e.IsMCP = platform::EqualFold(source, "mcp") || !server.empty();
    e.InputSchema = inputSchemaForToolSearch(d).value_or(
        jsonvalue::Object{{"type", "object"}, {"properties", jsonvalue::Object::New()}});
    entries.push_back(std::move(e));
  }
  std::string mode = context.ToolDiscoveryMode == ToolDiscoveryMode::SchemaPromotion
                         ? "schema_promotion"
                         : "tool_reference";
  auto index = toolSearchIndex(entries);
  return services_.ToolSearch->RunWithIndex(toolSearchPromotionSchemaByteBudget(),
                                            catalog_.pendingMCPServers, mode, entries, request, index);
}

}  // namespace quarn::executor
