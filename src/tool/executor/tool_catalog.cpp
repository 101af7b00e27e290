#include "tool/executor/tool_catalog.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "tool/builtin/agent/definition.h"
#include "tool/builtin/syntheticoutput/run.h"
#include "tool/builtin/toolsearch/run.h"
#include "tool/executor/internal.h"
#include "tool/executor/runtime.h"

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

bool isSkillTool(std::string_view name) { return name == "Skill" || name == "DiscoverSkills"; }

}  // namespace

std::shared_ptr<ToolSearchService> DefaultToolSearchService() { return std::make_shared<BuiltinToolSearch>(); }

Catalog::Catalog(const CatalogConfig& config, Dependencies deps)
    : d_(std::move(deps)),
      availableTools_(permission::ToSet(config.AvailableTools).value_or(catalog::NameSet{})),
      coordinatorMode_(config.CoordinatorMode),
      jsonSchema_(config.JSONSchema),
      structuredSchema_(std::make_shared<const syntheticoutput::SessionSchema>(jsonSchema_)),
      pendingMCPServers_(config.PendingMCPServers),
      specialTools_({"StructuredOutput", "SyntheticOutput", "ListMcpResourcesTool", "ReadMcpResourceTool"}),
      taskToolMode_(config.TaskToolMode) {
  *mcpCommands_.lock() = config.MCPCommands;
  *mcpTools_.lock() = std::make_shared<const catalog::MCPToolMap>();
}

std::shared_ptr<const catalog::MCPToolMap> Catalog::mcpToolsSnapshot() const {
  return *mcpTools_.lock();
}

void Catalog::SetBuiltinHandler(std::string_view name, tool::Handler handler) {
  for (tool::Definition& definition : builtins_) {
    if (definition.Name == name) definition.Handler = handler;
  }
}

void Catalog::ReplaceMCPTools(std::string_view server, const std::vector<tool::Definition>& definitions) {
  std::string name = platform::TrimSpace(server);
  if (name.empty()) return;
  auto entry = catalog::MCPDefinitions(name, definitions);
  auto tools = mcpTools_.lock();
  auto next = std::make_shared<catalog::MCPToolMap>(**tools);
  (*next)[name] = std::move(entry);
  *tools = std::move(next);
}

void Catalog::ReplaceAllMCPTools(const catalog::MCPToolMap& tools) {
  auto next = std::make_shared<catalog::MCPToolMap>();
  for (const auto& [server, defs] : tools) {
    std::string name = platform::TrimSpace(server);
    if (!name.empty()) (*next)[name] = catalog::MCPDefinitions(name, defs);
  }
  *mcpTools_.lock() = std::move(next);
}

void Catalog::ReplaceMCPCommands(const std::vector<protocol::SlashCommandInfo>& commands) {
  std::vector<protocol::SlashCommandInfo> copy = commands;
  for (auto& c : copy) c.Raw = jsonvalue::CloneMap(c.Raw);
  *mcpCommands_.lock() = std::move(copy);
}

std::vector<protocol::SlashCommandInfo> Catalog::MCPCommands() const {
  return *mcpCommands_.lock();
}

std::vector<std::string> Catalog::MCPServersWithTools() const {
  return catalog::MCPServersWithTools(*mcpToolsSnapshot());
}

std::optional<tool::Definition> Catalog::findTool(std::string_view name) const {
  return catalog::FindTool(builtins_, *mcpToolsSnapshot(), name);
}

PermissionContext Catalog::effectivePermissionContext(PermissionContext context) const {
  auto environment = d_.environment();
  if (env::LookupTruthy(environment ? *environment : env::Map{}, kSimpleEnv)) context.SimpleMode = true;
  if (coordinatorMode_) context.CoordinatorMode = true;
  std::string mode = d_.permissionRules().Mode;
  if (!mode.empty()) context.Mode = mode;
  return context;
}

bool Catalog::toolSearchVisibleByDefault() const {
  if (!catalog::ToolSearchEnabledOptimistic(d_.environment())) return false;
  for (const auto& d : builtins_) {
    if (catalog::DeferredSearchable(false, specialTools_, d)) return true;
  }
  for (const auto& [server, defs] : *mcpToolsSnapshot()) {
    for (const auto& d : defs) {
      if (catalog::DeferredSearchable(true, specialTools_, d)) return true;
    }
  }
  return !pendingMCPServers_.empty();
}

catalog::PoolContext Catalog::catalogPoolContext(const PermissionContext& context) const {
  catalog::PoolContext pc;
  pc.AvailableTools = availableTools_;
  pc.Builtins = builtins_;
  pc.DisallowedToolSet = d_.permissionRules().DisallowedTools.value_or(catalog::NameSet{});
  pc.LookupTool = [this](std::string_view name) { return findTool(name); };
  pc.JSONSchema = jsonSchema_;
  pc.MCPTools = *mcpToolsSnapshot();
  pc.DisallowedTools = context.DisallowedTools;
  pc.SimpleMode = context.SimpleMode;
  pc.SkillsDisabled = d_.skillMode == "none";
  pc.SpecialTools = specialTools_;
  pc.TaskToolMode = taskToolMode_;
  pc.ToolSearchVisibleByDefault = toolSearchVisibleByDefault();
  return pc;
}

std::vector<tool::Definition> Catalog::AssemblePool(const PermissionContext& input) const {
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

bool Catalog::CanUseTool(std::string_view raw) const {
  std::string name = platform::TrimSpace(raw);
  if (name.empty()) return false;
  const std::string& skillMode = d_.skillMode;
  if (skillMode == "none" && isSkillTool(name)) return false;
  auto rules = d_.permissionRules();
  bool denied = rules.DisallowedTools && rules.DisallowedTools->contains(name);
  // A deny rule always wins, whatever the allow set holds.
  if (denied) return false;
  if (!rules.AllowedTools || rules.AllowedTools->empty()) return true;
  if ((skillMode == "all" || skillMode == "only") && isSkillTool(name)) return true;
  return rules.AllowedTools->contains(name);
}

std::vector<std::string> Catalog::AgentListingLines(const PermissionContext& context) const {
  for (const auto& d : AssemblePool(context)) {
    if (platform::TrimSpace(d.Name) == "Agent") return agenttool::formattedAgentLines(*d_.agentDefinitions);
  }
  return {};
}

std::optional<agent::Definition> Catalog::AgentDefinition(std::string_view agentType) const {
  auto it = d_.agentDefinitions->find(platform::TrimSpace(agentType));
  if (it == d_.agentDefinitions->end()) return std::nullopt;
  return it->second.Clone();
}

std::vector<std::string> Catalog::AsyncAgentToolNames(PermissionContext context) const {
  context.AgentIsAsync = true;
  auto pool = catalog::FilterAgentVisibleTools(catalog::AssembleVisiblePool(catalogPoolContext(context)), true);
  permission::NameSet names;
  for (const auto& d : pool) {
    std::string name = platform::TrimSpace(d.Name);
    if (!name.empty() && !d.Hidden) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

bool Catalog::visibleByDefinitionRules(const tool::Definition& d, const PermissionContext& context) const {
  // Only the rule fields: every tool call asks, and the whole pool context
  // copies the catalog.
  catalog::PoolContext pc;
  pc.AvailableTools = availableTools_;
  pc.DisallowedToolSet = d_.permissionRules().DisallowedTools.value_or(catalog::NameSet{});
  pc.DisallowedTools = context.DisallowedTools;
  pc.SkillsDisabled = d_.skillMode == "none";
  return catalog::VisibleByDefinitionRules(d, pc);
}

int64_t Catalog::toolSearchPromotionSchemaByteBudget() const {
  auto environment = d_.environment();
  std::string raw = env::FirstNonEmpty(environment ? *environment : env::Map{}, {kPromotionBudgetEnv});
  auto parsed = platform::ParseInt(raw);
  if (!parsed.ok() || parsed.value < 1) return kDefaultPromotionBudget;
  return parsed.value;
}

std::shared_ptr<ToolSearchIndex> Catalog::toolSearchIndex(const std::vector<toolsearch::Definition>& entries) {
  std::string fingerprint = toolsearch::CatalogFingerprint(entries);
  std::lock_guard lock(searchMu_);
  if (searchIndex_ && searchFingerprint_ == fingerprint) return searchIndex_;
  searchIndex_ = d_.toolSearch->NewIndex(entries);
  searchFingerprint_ = std::move(fingerprint);
  return searchIndex_;
}

platform::Result<tool::Result> Catalog::runToolSearchToolForContext(const tool::Request& request,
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
  return d_.toolSearch->RunWithIndex(toolSearchPromotionSchemaByteBudget(),
                                            pendingMCPServers_, mode, entries, request, index);
}

}  // namespace quarn::executor
