#pragma once

// The context-usage report a host asks for: the loop's token count and
// window, the lists behind them (system prompt sections, tools, memory
// files, agents, slash commands), a breakdown into coloured categories and
// a 10 × 10 grid of the window. Every figure is a text-length estimate or
// the loop's stored usage; nothing is sent.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/query/loop/context_window.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/agent/definition.h"
#include "quarn/protocol/context_usage.h"
#include "quarn/protocol/listing.h"

namespace quarn::loop {
class Loop;
}
namespace quarn::executor {
class Runtime;
struct PermissionContext;
}  // namespace quarn::executor
namespace quarn::prompt {
struct File;
}
namespace quarn::tool {
struct Definition;
}

namespace quarn::runtime {

class SystemPrompt;

inline constexpr std::string_view kUsageSystemPrompt = "System prompt";
inline constexpr std::string_view kUsageSystemTools = "System tools";
inline constexpr std::string_view kUsageMCPTools = "MCP tools";
inline constexpr std::string_view kUsageMemoryFiles = "Memory files";
inline constexpr std::string_view kUsageMessages = "Messages";
inline constexpr std::string_view kUsageAutoCompactBuffer = "Auto-compact buffer";
inline constexpr std::string_view kUsageFreeSpace = "Free space";
inline constexpr std::string_view kUsageDeferredSystemTools = "Deferred system tools";
inline constexpr std::string_view kUsageDeferredMCPTools = "Deferred MCP tools";

inline constexpr int kContextUsageGridRows = 10;
inline constexpr int kContextUsageGridColumns = 10;

using ContextUsageGrid = std::vector<std::vector<protocol::ContextUsageGridCell>>;

struct ContextUsageReport {
  int64_t TotalTokens = 0;
  int64_t MaxTokens = 0;
  int64_t RawMaxTokens = 0;  // categories and grid are measured against it
  double Percentage = 0;     // 0 to 100
  std::string Model;
  bool IsAutoCompactEnabled = false;
  int64_t AutoCompactThreshold = 0;
  std::optional<jsonvalue::Object> APIUsage;  // the newest real answer's usage
  loop::ContextUsageRequestSnapshot Request;  // the loop's last request, or the projection
  std::vector<protocol::ContextUsageCategory> Categories;
  std::vector<protocol::ContextUsageEntry> MemoryFiles;
  std::vector<protocol::ContextUsageEntry> MCPTools;
  std::vector<protocol::ContextUsageEntry> Agents;
  ContextUsageGrid GridRows;
  std::vector<protocol::ContextUsageEntry> DeferredBuiltinTools;
  std::vector<protocol::ContextUsageEntry> SystemTools;
  std::vector<protocol::ContextUsageEntry> SystemPromptSections;
  protocol::ContextUsageSlashCommands SlashCommands;
};

// The owner of the report: it holds no state of its own and asks the query
// loop, the tools, the system prompt and the session through its Links
// each time a report is built.
class ContextUsageReporter {
 public:
  struct Links {
    // The query loop; none before it is built.
    std::function<loop::Loop*()> Query;
    std::shared_ptr<executor::Runtime> Tools;
    // The main thread's effective permission context in |mode|.
    std::function<executor::PermissionContext(std::string_view mode)> PermissionContext;
    // The instruction files the session loaded.
    std::function<std::vector<prompt::File>()> InstructionFiles;
    // The configured agent definitions by name.
    std::function<std::map<std::string, agent::Definition, std::less<>>()> AgentDefinitions;
    std::function<std::vector<protocol::SlashCommandInfo>()> SlashCommands;
  };

  ContextUsageReporter(Links links, const SystemPrompt& prompt);
  ContextUsageReporter(const ContextUsageReporter&) = delete;
  ContextUsageReporter& operator=(const ContextUsageReporter&) = delete;

  // How the model's context window is used, for |permissionMode|; an empty
  // report without a query loop. Changes nothing but the prompt section cache.
  ContextUsageReport ContextUsage(std::string_view permissionMode) const;

 private:
  // The projection builds, without sending it, what the next request would
  // carry.
  loop::ContextUsageRequestSnapshot projectContextUsageRequest(
      int64_t baseMessageTokens, const executor::PermissionContext& permissions,
      const std::vector<tool::Definition>& pool) const;
  // The tools of |report|'s request and its deferred names into its lists.
  void contextUsageTools(ContextUsageReport& report, const std::vector<tool::Definition>& pool) const;
  std::vector<protocol::ContextUsageEntry> contextUsageMemoryFiles() const;
  std::vector<protocol::ContextUsageEntry> contextUsageAgents() const;

  Links links_;
  const SystemPrompt& prompt_;
};

}  // namespace quarn::runtime
