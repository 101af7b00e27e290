#pragma once

// Which tools the model sees (the visible pool and its subagent and
// coordinator narrowings), which definition answers a call, and the
// tool-search mode. Stateless: every operation reads only what it is given.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env/env.h"
#include "permission/rules.h"
#include "quarn/agent/definition.h"
#include "tool/tool.h"

namespace quarn::catalog {

using NameSet = permission::NameSet;
using MCPToolMap = std::map<std::string, std::vector<tool::Definition>, std::less<>>;
using LookupFunc = std::function<std::optional<tool::Definition>(std::string_view)>;

// The inputs of one pool question.
struct PoolContext {
  NameSet AvailableTools;  // empty: no explicit tool list
  // Borrowed from the catalog that builds the context, which outlives it: the
  // definitions are large and a pool is assembled several times a turn.
  std::span<const tool::Definition> Builtins;
  NameSet DisallowedToolSet;
  LookupFunc LookupTool;  // may be empty
  jsonvalue::Object JSONSchema;
  MCPToolMap MCPTools;
  std::vector<std::string> DisallowedTools;
  bool SimpleMode = false;
  bool SkillsDisabled = false;
  NameSet SpecialTools;
  std::string TaskToolMode;  // "task", "todo" or "both"
  bool ToolSearchVisibleByDefault = false;
};

inline constexpr std::string_view kModeStandard = "standard";
inline constexpr std::string_view kModeTST = "tst";
inline constexpr std::string_view kModeTSTAuto = "tst-auto";
inline constexpr std::string_view kEnableToolSearchEnv = "ENABLE_TOOL_SEARCH";
inline constexpr std::string_view kQuarnEnableToolSearchEnv = "QUARN_ENABLE_TOOL_SEARCH";

std::vector<tool::Definition> AssembleVisiblePool(const PoolContext& context);
bool VisibleByDefinitionRules(const tool::Definition& definition, const PoolContext& context);
// Simple mode admits only Bash, Edit, Read and Write.
bool VisibleByMode(std::string_view name, bool simpleMode);
// The definition that answers a call of |name|: the built-in one, unless
// MCP names are unprefixed or the built-in one is hidden and has no
// handler of its own.
std::optional<tool::Definition> FindTool(const std::vector<tool::Definition>& builtins, const MCPToolMap& mcpTools,
                                         std::string_view name);
std::vector<tool::Definition> MCPDefinitions(std::string_view server,
                                             const std::vector<tool::Definition>& definitions);
std::vector<std::string> MCPServersWithTools(const MCPToolMap& mcpTools);
void SortPoolByName(std::vector<tool::Definition>& pool);

std::string ToolSearchModeForEnv(const env::Map& environment);
bool ToolSearchEnabledOptimistic(const std::optional<env::Map>& environment = std::nullopt);
int ToolSearchAutoPercentage(const env::Map& environment);
bool DeferredSearchable(bool everyTool, const NameSet& excluded, const tool::Definition& definition);
bool BoolAnnotation(const jsonvalue::Object& annotations, std::string_view key);

// Subagent and coordinator pools.
struct AgentPool {
  std::vector<std::string> AgentTypes;
  bool AllTools = false;
  std::vector<std::string> InvalidTools;
  std::vector<std::string> MissingMCPServers;
  std::vector<tool::Definition> Tools;
  std::vector<std::string> ValidTools;
};

const NameSet& AllAgentDisallowedToolSet();
const NameSet& AsyncAgentAllowedToolSet();
const NameSet& CoordinatorModeAllowedToolSet();

AgentPool ResolveAgentPool(const std::vector<tool::Definition>& pool,
                           const std::vector<std::string>& serversWithTools, bool isAsync,
                           bool isMainThread, bool coordinatorMode,
                           const agent::Definition& definition);
std::vector<std::string> AgentMissingRequiredMCPServers(
    const std::vector<std::string>& serversWithTools, const agent::Definition& definition);
std::vector<tool::Definition> FilterAgentVisibleTools(const std::vector<tool::Definition>& pool,
                                                      bool isAsync);
std::vector<tool::Definition> CoordinatorModePool(const std::vector<tool::Definition>& pool,
                                                  const PoolContext& context);
std::vector<tool::Definition> FilterToolsByName(const std::vector<tool::Definition>& pool,
                                                const NameSet& names);

}  // namespace quarn::catalog
