// The session's tool catalog: the built-in and MCP tools, the pool a call's
// context sees, the agents it lists, and tool search over that pool with
// its index kept while the catalog stays the same.

#include <memory>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "tool/builtin/agent/definition.h"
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
  // Shared ownership lets a search that is still running keep its index alive after the cached one
  // is replaced by a newer build.
  std::shared_ptr<const toolsearch::Index> index_;
};

// Adapts the toolsearch functions to the service interface. It holds no state of its own: the
// caller keeps the index returned by NewIndex and hands it back to RunWithIndex together with the
// entries it was built from.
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
    // Request and Definitions are passed as pointers to the caller's objects, so both must stay
    // alive and unchanged until the run returns.
    in.Request = &request;
    // A null handle, or one made by another ToolSearchService, fails the cast and leaves in.Index
    // at its initial value instead of being misread.
    if (const auto* built = dynamic_cast<const BuiltToolSearchIndex*>(index.get())) in.Index = built->index();
    in.Definitions = &entries;
    in.PendingMCPServers = pendingServers;
    in.OutputForm = mode;
    in.SchemaByteBudget = byteBudget;
    return toolsearch::RunWithIndex(in);
  }
};

// Exact, case-sensitive match, so the caller trims the name first, as CanUseTool does.
bool isSkillTool(std::string_view name) { return name == "Skill" || name == "DiscoverSkills"; }

}  // namespace

std::shared_ptr<ToolSearchService> DefaultToolSearchService() { return std::make_shared<BuiltinToolSearch>(); }

// Holds the lock only long enough to copy the pointer. Since an installed map is never modified, a
// caller that keeps the returned pointer can read it without the lock and sees one consistent set
// of servers, even while a replacement is installed.
std::shared_ptr<const catalog::MCPToolMap> Runtime::mcpToolsSnapshot() const {
  return *catalog_.mcpTools_.lock();
}

// Writes builtins_ without a lock, which is why it has to finish before calls start reading the
// list. The handler is copied, not moved, because more than one definition may carry the name.
void Runtime::SetBuiltinHandler(std::string_view name, tool::Handler handler) {
  for (tool::Definition& definition : catalog_.builtins_) {
    if (definition.Name == name) definition.Handler = handler;
  }
}

// Replaces one server's tools and leaves the other servers as they were. A blank server name is
// ignored. An empty definition list doesn't remove the server's key: the entry built from that
// list is stored under it.
void Runtime::ReplaceMCPTools(std::string_view server, const std::vector<tool::Definition>& definitions) {
  std::string name = platform::TrimSpace(server);
  if (name.empty()) return;
  auto entry = catalog::MCPDefinitions(name, definitions);
  // The lock is held from reading the old map to installing the new one. If it were released in
  // between, two servers updating at once could both copy the same old map, and the later install
  // would drop the other's tools.
  auto tools = catalog_.mcpTools_.lock();
  // Changes go into a copy because snapshots already handed out still point at the current map.
  auto next = std::make_shared<catalog::MCPToolMap>(**tools);
  (*next)[name] = std::move(entry);
  *tools = std::move(next);
}

// Installs a whole new map, so a server missing from the argument loses its tools. Keys are
// trimmed and blank ones skipped; if two keys trim to the same name, such as "docs" and " docs ",
// the one iterated later wins. The map is built before the lock is taken, so readers wait only for
// the pointer swap.
void Runtime::ReplaceAllMCPTools(const catalog::MCPToolMap& tools) {
  auto next = std::make_shared<catalog::MCPToolMap>();
  for (const auto& [server, defs] : tools) {
    std::string name = platform::TrimSpace(server);
    if (!name.empty()) (*next)[name] = catalog::MCPDefinitions(name, defs);
  }
  *catalog_.mcpTools_.lock() = std::move(next);
}

void Runtime::ReplaceMCPCommands(const std::vector<protocol::SlashCommandInfo>& commands) {
  std::vector<protocol::SlashCommandInfo> copy = commands;
  // Each Raw map goes through CloneMap before the list is published, so the stored commands don't
  // depend on what a plain vector copy does with it.
  for (auto& c : copy) c.Raw = jsonvalue::CloneMap(c.Raw);
  *catalog_.mcpCommands_.lock() = std::move(copy);
}

std::vector<protocol::SlashCommandInfo> Runtime::MCPCommands() const {
  return *catalog_.mcpCommands_.lock();
}

std::vector<std::string> Runtime::MCPServersWithTools() const {
  return catalog::MCPServersWithTools(*mcpToolsSnapshot());
}

// Searches the built-in list and the current MCP snapshot, with no permission or visibility rule
// applied here; callers that need those go through CanUseTool or AssemblePool.
std::optional<tool::Definition> Runtime::findTool(std::string_view name) const {
  return catalog::FindTool(catalog_.builtins_, *mcpToolsSnapshot(), name);
}

// Layers the session's settings over the caller's context. The two flags can only be switched on
// here: a caller that passes CoordinatorMode as true keeps it even if the session's own flag is
// false. A non-empty mode in the permission rules replaces the caller's mode, and an empty one
// leaves it alone.
PermissionContext Runtime::effectivePermissionContext(PermissionContext context) const {
  auto environment = environmentSnapshot();
  if (env::LookupTruthy(environment ? *environment : env::Map{}, kSimpleEnv)) context.SimpleMode = true;
  if (catalog_.coordinatorMode_) context.CoordinatorMode = true;
  std::string mode = permissionRulesSnapshot().Mode;
  if (!mode.empty()) context.Mode = mode;
  return context;
}

// The environment gate comes first and can't be overridden by what follows. After it, one deferred
// searchable tool is enough, and failing that a non-empty pending server list: with no deferred
// tools and one pending server the answer is still true.
bool Runtime::toolSearchVisibleByDefault() const {
  if (!catalog::ToolSearchEnabledOptimistic(environmentSnapshot())) return false;
  for (const auto& d : catalog_.builtins_) {
    if (catalog::DeferredSearchable(false, catalog_.specialTools_, d)) return true;
  }
  for (const auto& [server, defs] : *mcpToolsSnapshot()) {
    for (const auto& d : defs) {
      if (catalog::DeferredSearchable(true, catalog_.specialTools_, d)) return true;
    }
  }
  return !catalog_.pendingMCPServers_.empty();
}

catalog::PoolContext Runtime::catalogPoolContext(const PermissionContext& context) const {
  catalog::PoolContext pc;
  pc.AvailableTools = catalog_.availableTools_;
  pc.Builtins = catalog_.builtins_;
  pc.DisallowedToolSet = permissionRulesSnapshot().DisallowedTools.value_or(catalog::NameSet{});
  // Captures this, so the pool context must not outlive the runtime. Each lookup takes a fresh MCP
  // snapshot and can therefore see a newer map than the one copied into pc.MCPTools.
  pc.LookupTool = [this](std::string_view name) { return findTool(name); };
  pc.JSONSchema = catalog_.jsonSchema_;
  pc.MCPTools = *mcpToolsSnapshot();
  // A second source of denials beside DisallowedToolSet: that one comes from the session's
  // permission rules, this one from the calling context.
  pc.DisallowedTools = context.DisallowedTools;
  pc.SimpleMode = context.SimpleMode;
  pc.SkillsDisabled = skills_.Options.Mode == "none";
  pc.SpecialTools = catalog_.specialTools_;
  pc.TaskToolMode = catalog_.taskToolMode_;
  pc.ToolSearchVisibleByDefault = toolSearchVisibleByDefault();
  return pc;
}

// Works in two stages: the pool visible under the session and context rules, then a narrowing for
// who is asking. An agent definition takes precedence over coordinator mode, so
// CoordinatorModePool is not applied to an agent's pool; the flag is passed to ResolveAgentPool
// instead.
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

// The order of the checks decides the result. With skill mode "only" and an allow set of just
// "Read", "Skill" passes, "Read" passes and "Bash" fails; adding "Skill" to the deny set makes it
// fail, because denials are tested before the skill exception.
bool Runtime::CanUseTool(std::string_view raw) const {
  std::string name = platform::TrimSpace(raw);
  if (name.empty()) return false;
  const std::string& skillMode = skills_.Options.Mode;
  if (skillMode == "none" && isSkillTool(name)) return false;
  auto rules = permissionRulesSnapshot();
  bool denied = rules.DisallowedTools && rules.DisallowedTools->contains(name);
  // A deny rule always wins, whatever the allow set holds.
  if (denied) return false;
  // A missing allow set and an empty one both mean no restriction, not that nothing is allowed.
  if (!rules.AllowedTools || rules.AllowedTools->empty()) return true;
  if ((skillMode == "all" || skillMode == "only") && isSkillTool(name)) return true;
  return rules.AllowedTools->contains(name);
}

// Tied to the assembled pool, so a context whose pool lacks the Agent tool gets no listing. When
// the tool is present the lines cover the whole definition set; the context doesn't filter
// individual agents.
std::vector<std::string> Runtime::AgentListingLines(const PermissionContext& context) const {
  for (const auto& d : AssemblePool(context)) {
    if (platform::TrimSpace(d.Name) == "Agent") return agenttool::formattedAgentLines(agents().definitions());
  }
  return {};
}

std::optional<agent::Definition> Runtime::AgentDefinition(std::string_view agentType) const {
  const agent::Definitions& definitions = agents().definitions();
  auto it = definitions.find(platform::TrimSpace(agentType));
  if (it == definitions.end()) return std::nullopt;
  // Hands out a clone, not a reference into the agent registry.
  return it->second.Clone();
}

std::vector<std::string> Runtime::AsyncAgentToolNames(PermissionContext context) const {
  context.AgentIsAsync = true;
  auto pool = catalog::FilterAgentVisibleTools(catalog::AssembleVisiblePool(catalogPoolContext(context)), true);
  // Collecting into a set drops names that repeat after trimming.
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
  // These fields must be filled as catalogPoolContext fills them, or a call could be judged
  // differently from the pool it was offered. If VisibleByDefinitionRules starts to read another
  // field, set it here too.
  pc.AvailableTools = catalog_.availableTools_;
  pc.DisallowedToolSet = permissionRulesSnapshot().DisallowedTools.value_or(catalog::NameSet{});
  pc.DisallowedTools = context.DisallowedTools;
  pc.SkillsDisabled = skills_.Options.Mode == "none";
  return catalog::VisibleByDefinitionRules(d, pc);
}

int64_t Runtime::toolSearchPromotionSchemaByteBudget() const {
  auto environment = environmentSnapshot();
  std::string raw = env::FirstNonEmpty(environment ? *environment : env::Map{}, {kPromotionBudgetEnv});
  auto parsed = platform::ParseInt(raw);
  // Text that doesn't parse and values below 1 fall back to the default, so "0" doesn't mean a
  // budget of nothing.
  if (!parsed.ok() || parsed.value < 1) return kDefaultPromotionBudget;
  return parsed.value;
}

// Caches a single index, keyed by the fingerprint of its entries. Contexts with different pools
// evict each other: searches over pools A, B, then A again build three times. Building under the
// lock means simultaneous callers with the same entries share one build, while callers with other
// entries wait for it.
std::shared_ptr<ToolSearchIndex> Runtime::toolSearchIndex(const std::vector<toolsearch::Definition>& entries) {
  std::string fingerprint = toolsearch::CatalogFingerprint(entries);
  std::lock_guard lock(toolDiscovery_.mu_);
  if (toolDiscovery_.index_ && toolDiscovery_.fingerprint_ == fingerprint) return toolDiscovery_.index_;
  // The index is stored before its fingerprint, so if NewIndex throws, the old index and old
  // fingerprint remain a matching pair.
  toolDiscovery_.index_ = services_.ToolSearch->NewIndex(entries);
  toolDiscovery_.fingerprint_ = std::move(fingerprint);
  return toolDiscovery_.index_;
}

// Searches only what AssemblePool gives this context, so a tool left out of its pool can't be
// found by searching. Hidden and deferred tools in that pool are passed on with their flags,
// leaving their treatment to the search.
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
    // The server name takes precedence over the generic source. A tool with server "docs" is
    // listed under "docs" and counts as MCP whatever its source says; with no server, a source of
    // "MCP" in any letter case also counts.
    e.Source = server.empty() ? source : server;
    e.IsMCP = platform::EqualFold(source, "mcp") || !server.empty();
    // A tool without a usable schema is given an empty object schema, so each entry has one to
    // show.
    e.InputSchema = inputSchemaForToolSearch(d).value_or(
        jsonvalue::Object{{"type", "object"}, {"properties", jsonvalue::Object::New()}});
    entries.push_back(std::move(e));
  }
  std::string mode = context.ToolDiscoveryMode == ToolDiscoveryMode::SchemaPromotion
                         ? "schema_promotion"
                         : "tool_reference";
  auto index = toolSearchIndex(entries);
  return services_.ToolSearch->RunWithIndex(toolSearchPromotionSchemaByteBudget(),
                                            catalog_.pendingMCPServers_, mode, entries, request, index);
}

}  // namespace quarn::executor
