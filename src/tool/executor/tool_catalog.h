#pragma once

// The session's tool catalog: the built-in and MCP tools, the pool a call's
// context sees, the agents it lists, and tool search over that pool with
// its index kept while the catalog stays the same.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/builtin/toolsearch/definition.h"
#include "tool/catalog/catalog.h"
#include "tool/executor/config.h"
#include "tool/executor/guarded.h"
#include "tool/executor/permission/permission_rule_store.h"

namespace quarn::syntheticoutput {
class SessionSchema;
}

namespace quarn::executor {

struct PermissionContext;
class ToolSearchIndex;
class ToolSearchService;

class Catalog {
 public:
  // What the catalog reads of the rest of the session, at each call.
  struct Dependencies {
    std::function<std::optional<env::Map>()> environment;
    std::function<PermissionRulesSnapshot()> permissionRules;
    std::shared_ptr<ToolSearchService> toolSearch;
    const agent::Definitions* agentDefinitions = nullptr;  // outlives the catalog
    std::string skillMode;                                  // as configured, untrimmed
  };
  Catalog(const CatalogConfig& config, Dependencies deps);

  const std::vector<tool::Definition>& Builtins() const { return builtins_; }
  // Once, while the executor is built, before any call runs.
  void setBuiltins(std::vector<tool::Definition> definitions) { builtins_ = std::move(definitions); }
  // Sets the handler of every built-in definition named exactly |name|; for
  // the runtime that owns the executor, before any call runs.
  void SetBuiltinHandler(std::string_view name, tool::Handler handler);
  void ReplaceMCPTools(std::string_view server, const std::vector<tool::Definition>& definitions);
  void ReplaceAllMCPTools(const catalog::MCPToolMap& tools);
  void ReplaceMCPCommands(const std::vector<protocol::SlashCommandInfo>& commands);
  std::vector<protocol::SlashCommandInfo> MCPCommands() const;
  std::vector<std::string> MCPServersWithTools() const;
  std::optional<tool::Definition> findTool(std::string_view name) const;
  PermissionContext effectivePermissionContext(PermissionContext context) const;
  catalog::PoolContext catalogPoolContext(const PermissionContext& context) const;
  std::vector<tool::Definition> AssemblePool(const PermissionContext& context) const;
  bool CanUseTool(std::string_view name) const;
  std::vector<std::string> AgentListingLines(const PermissionContext& context) const;
  std::optional<agent::Definition> AgentDefinition(std::string_view agentType) const;
  std::vector<std::string> AsyncAgentToolNames(PermissionContext context) const;
  const std::string& TaskToolMode() const { return taskToolMode_; }
  bool TodoWriteToolVisible() const { return taskToolMode_ != "task"; }
  bool visibleByDefinitionRules(const tool::Definition& d, const PermissionContext& context) const;
  platform::Result<tool::Result> runToolSearchToolForContext(const tool::Request& request,
                                                             const PermissionContext& context);
  int64_t toolSearchPromotionSchemaByteBudget() const;
  std::shared_ptr<ToolSearchIndex> toolSearchIndex(const std::vector<toolsearch::Definition>& entries);

  bool coordinatorMode() const { return coordinatorMode_; }
  const jsonvalue::Object& jsonSchema() const { return jsonSchema_; }
  const syntheticoutput::SessionSchema& structuredSchema() const { return *structuredSchema_; }
  // Tools that are never offered by name to the model.
  bool isSpecialTool(std::string_view name) const { return specialTools_.contains(std::string(name)); }

 private:
  std::shared_ptr<const catalog::MCPToolMap> mcpToolsSnapshot() const;
  bool toolSearchVisibleByDefault() const;

  Dependencies d_;
  catalog::NameSet availableTools_;
  std::vector<tool::Definition> builtins_;
  bool coordinatorMode_ = false;
  jsonvalue::Object jsonSchema_;
  // The same schema checked once, with its compiled patterns.
  std::shared_ptr<const syntheticoutput::SessionSchema> structuredSchema_;
  Guarded<std::vector<protocol::SlashCommandInfo>> mcpCommands_;
  // A map is never changed once installed; a change installs a new one.
  Guarded<std::shared_ptr<const catalog::MCPToolMap>> mcpTools_;
  std::vector<std::string> pendingMCPServers_;
  catalog::NameSet specialTools_;
  std::string taskToolMode_;

  // The tool-search index and the catalog fingerprint it was built over.
  std::string searchFingerprint_;                   // under searchMu_
  std::shared_ptr<ToolSearchIndex> searchIndex_;    // under searchMu_
  std::mutex searchMu_;
};

}  // namespace quarn::executor
