/*
 * Decides which tools a session, an agent or a coordinator is offered, and which tool search mode
 * the environment selects. AssembleVisiblePool filters the built-in and MCP definitions of a
 * PoolContext into one pool; ResolveAgentPool narrows such a pool by an agent's definition, and
 * CoordinatorModePool cuts it to the coordinator's set. FindTool looks a name up in the unfiltered
 * lists, so it also finds tools that the pool leaves out. The functions work on copies and keep no
 * state beyond the constant name sets.
 */
#include "tool/catalog/catalog.h"

#include <algorithm>

#include "mcp/client/names.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/defaults/defaults.h"
#include "tool/values.h"

namespace quarn::catalog {

namespace {

std::vector<std::string> setList(const NameSet& set) { return {set.begin(), set.end()}; }

bool isSkillTool(std::string_view name) { return name == "Skill" || name == "DiscoverSkills"; }

bool isTaskListToolName(std::string_view name) {
  return name == "TaskCreate" || name == "TaskGet" || name == "TaskUpdate" || name == "TaskList";
}

bool visibleByDefaultToolSet(std::string_view name, const PoolContext& context) {
  const std::string& mode = context.TaskToolMode;
  if (name == "TodoWrite") return mode == "todo" || mode == "both";
  if (isTaskListToolName(name)) return mode == "task" || mode == "both";
  if (name == "ToolSearch") return context.ToolSearchVisibleByDefault;
  return defaults::DefaultVisible(name);
}

// An MCP tool may be offered under its bare name. Its qualified name is rebuilt from the server
// here, so that permission lists written with the "mcp__" form still reach it.
std::string permissionRuleToolName(const tool::Definition& d) {
  std::string server = platform::TrimSpace(d.SourceServer);
  if (!server.empty() && !d.Name.starts_with("mcp__")) {
    return mcpclient::BuildMCPToolName(server, d.Name);
  }
  return d.Name;
}

// Adds StructuredOutput when the session has a JSON schema and a lookup, and simple mode is off. A
// pool that already holds the tool is left alone.
void appendStructuredOutputTool(std::vector<tool::Definition>& pool, const PoolContext& context) {
  if (context.JSONSchema.empty() || !context.LookupTool || context.SimpleMode) return;
  for (const auto& d : pool) {
    if (d.Name == "StructuredOutput") return;
  }
  std::optional<tool::Definition> found = context.LookupTool("StructuredOutput");
  if (!found) return;
  // The looked-up definition may be hidden, yet a schema makes the tool necessary.
  found->Hidden = false;
  pool.push_back(std::move(*found));
}

// The first key defined in the map, else in the process; a blank value counts.
std::optional<std::string> firstDefinedEnvFrom(const env::Map& environment) {
  // The key decides before the place: the first key set in the process wins over the second key
  // set in the map.
  for (std::string_view key : {kEnableToolSearchEnv, kQuarnEnableToolSearchEnv}) {
    if (auto it = environment.find(key); it != environment.end()) return it->second;
    if (auto v = platform::Getenv(key)) return v;
  }
  return std::nullopt;
}

// No value means the text is not of the "auto:" form. Within that form "auto:abc" gives 10,
// "auto:250" gives 100 and "auto:-5" gives 0.
std::optional<int> parseToolSearchAutoPercentage(std::string_view value) {
  if (!value.starts_with("auto:")) return std::nullopt;
  auto parsed = platform::ParseInt(platform::TrimSpaceView(value.substr(5)));
  if (!parsed.ok()) return 10;
  return static_cast<int>(std::clamp<int64_t>(parsed.value, 0, 100));
}

}  // namespace

bool VisibleByMode(std::string_view name, bool simpleMode) {
  if (!simpleMode) return true;
  return name == "Bash" || name == "Edit" || name == "Read" || name == "Write";
}

// The stable sort keeps equal names in their incoming order, which AssembleVisiblePool relies on
// when it drops duplicates.
void SortPoolByName(std::vector<tool::Definition>& pool) {
  std::stable_sort(pool.begin(), pool.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
}

bool VisibleByDefinitionRules(const tool::Definition& d, const PoolContext& context) {
  const std::string ruleName = permissionRuleToolName(d);
  if (context.SkillsDisabled && isSkillTool(platform::TrimSpaceView(d.Name))) return false;
  // An empty list places no limit; otherwise the tool must be listed under its own name or its
  // qualified one.
  if (!context.AvailableTools.empty()) {
    auto available = setList(context.AvailableTools);
    bool listed = permission::SpecListContainsName(available, d.Name) ||
                  (ruleName != d.Name && permission::SpecListContainsName(available, ruleName));
    if (!listed) return false;
  }
  // Denial uses the exact-name lookup, unlike the list of available tools above. Both denial lists
  // are checked after that list, so a tool named in both stays out.
  auto deniedExactly = [&](std::span<const std::string> specs) {
    return permission::SpecListContainsExactName(specs, d.Name) ||
           (ruleName != d.Name && permission::SpecListContainsExactName(specs, ruleName));
  };
  if (!context.DisallowedToolSet.empty() && deniedExactly(setList(context.DisallowedToolSet))) {
    return false;
  }
  if (deniedExactly(context.DisallowedTools)) return false;
  return true;
}

std::vector<tool::Definition> AssembleVisiblePool(const PoolContext& context) {
  std::vector<tool::Definition> pool;
  for (const auto& d : context.Builtins) {
    // An explicit list of available tools replaces the default set, so it can bring in a tool that
    // is not shown by default. The checks below still apply to it.
    if (context.AvailableTools.empty() && !visibleByDefaultToolSet(d.Name, context)) continue;
    if (!VisibleByMode(d.Name, context.SimpleMode)) continue;
    if (!VisibleByDefinitionRules(d, context)) continue;
    if (d.Hidden || context.SpecialTools.contains(d.Name)) continue;
    pool.push_back(d);
  }
  SortPoolByName(pool);
  std::vector<tool::Definition> mcp;
  for (const auto& [server, defs] : context.MCPTools) {
    for (const auto& d : defs) {
      // MCP tools pass the definition rules alone; the default set, simple mode and the Hidden
      // flag are not consulted for them.
      if (VisibleByDefinitionRules(d, context)) mcp.push_back(d);
    }
  }
  SortPoolByName(mcp);
  NameSet names;
  for (const auto& d : pool) names.insert(d.Name);
  for (auto& d : mcp) {
    // The first holder of a name stays: a built-in wins over an MCP tool, and between two servers
    // the one earlier in the map wins.
    if (names.insert(d.Name).second) pool.push_back(std::move(d));
  }
  // Runs after both sorts, so an added StructuredOutput stands last in the pool.
  appendStructuredOutputTool(pool, context);
  return pool;
}

std::optional<tool::Definition> FindTool(const std::vector<tool::Definition>& builtins, const MCPToolMap& mcpTools,
                                         std::string_view name) {
  const tool::Definition* builtin = nullptr;
  for (const auto& d : builtins) {
    if (d.Name == name) {
      builtin = &d;
      break;
    }
  }
  const tool::Definition* mcp = nullptr;
  for (const auto& [server, defs] : mcpTools) {
    for (const auto& d : defs) {
      if (d.Name == name) {
        mcp = &d;
        break;
      }
    }
    if (mcp != nullptr) break;
  }
  if (builtin == nullptr && mcp == nullptr) return std::nullopt;
  if (builtin == nullptr) return *mcp;
  if (mcp == nullptr) return *builtin;
  // When both kinds have the name, the built-in wins unless the process variable asks for
  // unprefixed MCP names or the built-in is a hidden entry without a handler. The variable is read
  // from the process, not from a session environment.
  bool preferMCP = env::Truthy(platform::GetenvOr(mcpclient::kNoPrefixEnv, "")) ||
                   (builtin->Hidden && !builtin->Handler);
  return preferMCP ? *mcp : *builtin;
}

std::vector<tool::Definition> MCPDefinitions(std::string_view server,
                                             const std::vector<tool::Definition>& definitions) {
  std::string trimmed = platform::TrimSpace(server);
  if (trimmed.empty() || definitions.empty()) return {};
  std::vector<tool::Definition> out = definitions;
  for (auto& d : out) {
    d.Source = std::string(tool::kSourceMCP);
    // The server name recorded here is what permissionRuleToolName later uses to build the
    // qualified name.
    d.SourceServer = trimmed;
  }
  return out;
}

std::vector<std::string> MCPServersWithTools(const MCPToolMap& mcpTools) {
  std::vector<std::string> out;
  for (const auto& [server, defs] : mcpTools) {
    if (!defs.empty()) out.push_back(server);
  }
  return out;  // the map keeps its keys sorted
}

// The ends of the percentage range are fixed modes: "auto:0" gives kModeTST, "auto:100" gives
// kModeStandard, and "auto:40" gives kModeTSTAuto. Unset, blank and unrecognized values all end as
// kModeStandard.
std::string ToolSearchModeForEnv(const env::Map& environment) {
  std::string value = platform::ToLower(platform::TrimSpaceView(firstDefinedEnvFrom(environment).value_or("")));
  if (auto pct = parseToolSearchAutoPercentage(value)) {
    if (*pct == 0) return std::string(kModeTST);
    if (*pct == 100) return std::string(kModeStandard);
    return std::string(kModeTSTAuto);
  }
  if (value == "auto") return std::string(kModeTSTAuto);
  if (env::Truthy(value)) return std::string(kModeTST);
  return std::string(kModeStandard);
}

bool ToolSearchEnabledOptimistic(const std::optional<env::Map>& environment) {
  // Without a map an empty one is used, so the process variables still decide.
  return ToolSearchModeForEnv(environment ? *environment : env::Map{}) != kModeStandard;
}

// Picks the first value that is not empty, whereas ToolSearchModeForEnv stops at the first key
// that is defined. Values outside the "auto:" form give 10.
int ToolSearchAutoPercentage(const env::Map& environment) {
  std::string value = platform::ToLower(
      env::FirstNonEmpty(environment, {kEnableToolSearchEnv, kQuarnEnableToolSearchEnv}));
  if (value.empty() || value == "auto") return 10;
  return parseToolSearchAutoPercentage(value).value_or(10);
}

bool BoolAnnotation(const jsonvalue::Object& annotations, std::string_view key) {
  const jsonvalue::Value* v = annotations.Find(key);
  if (v == nullptr) return false;
  if (v->IsBool()) return v->AsBool();
  if (v->IsString()) return env::Truthy(jsonvalue::StringValue(*v));
  return false;
}

bool DeferredSearchable(bool everyTool, const NameSet& excluded, const tool::Definition& d) {
  if (platform::IsBlank(d.Name) || d.Hidden || excluded.contains(d.Name) || d.Name == "ToolSearch") {
    return false;
  }
  // The always-load annotation outranks everyTool: such a tool is kept out of the search even when
  // every tool is searchable.
  if (BoolAnnotation(d.Annotations, tool::kAnnotationAlwaysLoad)) return false;
  return everyTool || d.Deferred;
}

// Removed from each agent that is not on the main thread, whether it runs async or not.
const NameSet& AllAgentDisallowedToolSet() {
  static const NameSet set{"Agent",          "TaskOutput", "ExitPlanMode", "EnterPlanMode",
                           "AskUserQuestion", "TaskStop",   "Workflow"};
  return set;
}

// An allow list for async agents: a new built-in stays unavailable to them until it is named here.
// FilterAgentVisibleTools lets names starting with "mcp__" past it.
const NameSet& AsyncAgentAllowedToolSet() {
  static const NameSet set{"Read",   "WebSearch",      "TodoWrite",        "Grep",
                           "WebFetch", "Glob",         "Bash",             "Monitor",
                           "PowerShell", "Edit",       "Write",            "Skill",
                           "ReviewArtifact", "StructuredOutput", "SyntheticOutput",
                           "ToolSearch", "read_result"};
  return set;
}

const NameSet& CoordinatorModeAllowedToolSet() {
  static const NameSet set{"Agent", "SendMessage", "TaskStop", "StructuredOutput",
                           "SyntheticOutput"};
  return set;
}

std::vector<tool::Definition> FilterToolsByName(const std::vector<tool::Definition>& pool,
                                                const NameSet& names) {
  std::vector<tool::Definition> out;
  for (const auto& d : pool) {
    if (names.contains(d.Name)) out.push_back(d);
  }
  return out;
}

std::vector<tool::Definition> FilterAgentVisibleTools(const std::vector<tool::Definition>& pool,
                                                      bool isAsync) {
  std::vector<tool::Definition> out;
  for (const auto& d : pool) {
    if (AllAgentDisallowedToolSet().contains(d.Name)) continue;
    if (isAsync && !AsyncAgentAllowedToolSet().contains(d.Name) && !d.Name.starts_with("mcp__")) {
      continue;
    }
    out.push_back(d);
  }
  return out;
}

// A requirement is met when a server name contains it, ignoring case: "docs" is met by
// "Team-Docs". The missing ones are returned in their original spelling.
std::vector<std::string> AgentMissingRequiredMCPServers(
    const std::vector<std::string>& serversWithTools, const agent::Definition& definition) {
  std::vector<std::string> missing;
  if (definition.RequiredMCPServers.empty()) return missing;
  std::vector<std::string> lowered;
  for (const auto& s : serversWithTools) lowered.push_back(platform::ToLower(s));
  for (const auto& required : definition.RequiredMCPServers) {
    std::string want = platform::ToLower(required);
    bool satisfied = std::any_of(lowered.begin(), lowered.end(), [&](const std::string& s) {
      return s.find(want) != std::string::npos;
    });
    if (!satisfied) missing.push_back(required);
  }
  return missing;
}

// Narrows the pool in steps: coordinator set, agent filters, the definition's denials, then its
// tool list. Missing servers are reported in the result and do not stop the rest, so the caller
// must check them.
AgentPool ResolveAgentPool(const std::vector<tool::Definition>& visible,
                           const std::vector<std::string>& serversWithTools, bool isAsync,
                           bool isMainThread, bool coordinatorMode,
                           const agent::Definition& definition) {
  AgentPool result;
  result.MissingMCPServers = AgentMissingRequiredMCPServers(serversWithTools, definition);
  std::vector<tool::Definition> pool =
      coordinatorMode ? FilterToolsByName(visible, CoordinatorModeAllowedToolSet()) : visible;
  // The filters add up: a coordinator pool for a sync agent off the main thread can keep
  // SendMessage, StructuredOutput and SyntheticOutput, and an async one loses SendMessage too.
  if (!isMainThread) pool = FilterAgentVisibleTools(pool, isAsync);

  NameSet denied;
  for (const auto& rule : definition.DisallowedTools) {
    // Only the name part of a rule is used, so a rule with content in it removes the whole tool.
    auto name = permission::ParseToolSpec(rule).first;
    if (!name.empty()) denied.insert(std::move(name));
  }
  std::vector<tool::Definition> available;
  for (const auto& d : pool) {
    if (!denied.contains(d.Name)) available.push_back(d);
  }
  // "*" stands for all tools only as the sole entry; beside others it is handled like any other
  // entry.
  bool allTools = definition.Tools.empty() ||
                  (definition.Tools.size() == 1 && platform::TrimSpace(definition.Tools[0]) == "*");
  if (allTools) {
    result.AllTools = true;
    result.Tools = std::move(available);
    return result;
  }
  NameSet added;
  for (const auto& entry : definition.Tools) {
    auto [name, content] = permission::ParseToolSpec(entry);
    if (name.empty()) continue;
    // The content of an Agent entry lists agent types; a later Agent entry with content replaces
    // the earlier list.
    if (name == "Agent" && !content.empty()) result.AgentTypes = tool::SplitCSV(content);
    // FilterAgentVisibleTools has already taken Agent out of this pool, so the lookup below would
    // call the entry invalid. It is recorded as valid, but no definition is added to Tools.
    if (!isMainThread && name == "Agent") {
      result.ValidTools.push_back(entry);
      continue;
    }
    auto it = std::find_if(available.begin(), available.end(),
                           [&](const auto& d) { return d.Name == name; });
    // Denied tools are gone from the available list, so naming one here makes the entry invalid.
    if (it == available.end()) {
      result.InvalidTools.push_back(entry);
      continue;
    }
    result.ValidTools.push_back(entry);
    // Two entries for one tool with different contents both count as valid, but its definition is
    // added once.
    if (added.insert(name).second) result.Tools.push_back(*it);
  }
  return result;
}

std::vector<tool::Definition> CoordinatorModePool(const std::vector<tool::Definition>& visible,
                                                  const PoolContext& context) {
  std::vector<tool::Definition> pool = FilterToolsByName(visible, CoordinatorModeAllowedToolSet());
  NameSet noted;
  for (const auto& d : pool) noted.insert(d.Name);
  // Built-ins from the coordinator set that the visible pool lacks are added even when hidden or
  // outside the default set. Simple mode and the allow and deny lists still hold; in simple mode
  // none of the set's names pass, so nothing is added.
  for (const auto& d : context.Builtins) {
    if (!CoordinatorModeAllowedToolSet().contains(d.Name) || noted.contains(d.Name)) continue;
    if (!VisibleByMode(d.Name, context.SimpleMode) || !VisibleByDefinitionRules(d, context)) continue;
    tool::Definition copy = d;
    copy.Hidden = false;
    pool.push_back(std::move(copy));
    // Noting the name also keeps a second built-in of the same name out.
    noted.insert(d.Name);
  }
  // The additions were appended at the end, so the pool is sorted again.
  SortPoolByName(pool);
  return pool;
}

}  // namespace quarn::catalog
