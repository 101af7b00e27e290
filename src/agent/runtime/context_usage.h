#pragma once

// The context-usage report a host asks for: the loop's token count and
// window, the lists behind them (system prompt sections, tools, memory
// files, agents, slash commands), a breakdown into coloured categories and
// a 10 × 10 grid of the window. Every figure is a text-length estimate or
// the loop's stored usage; nothing is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/query/loop/context_window.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/context_usage.h"
#include "quarn/protocol/listing.h"

namespace quarn::tool {
struct Definition;
}

namespace quarn::runtime {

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

// The colour of a category by its name; "" for a name not in the table.
std::string_view contextUsageCategoryColor(std::string_view name);

// The tool's name, description and input schema as rough tokens; the
// schema is its ready text, else the model schema's ordered text, else the
// schema object encoded.
int64_t contextUsageToolTokens(const tool::Definition& definition);
// A tool of a request (or a deferred one when |loaded| is false) as a list
// entry; a name of the form "mcp__server__tool" without a source counts as
// an MCP tool of that server.
protocol::ContextUsageEntry contextUsageToolEntry(const loop::ContextUsageEntry& tool,
                                                  const tool::Definition& definition, bool loaded);
bool contextUsageToolIsMCP(const protocol::ContextUsageEntry& entry);
// The commands a headless session can run, counted with their tokens.
protocol::ContextUsageSlashCommands contextUsageSlashCommands(
    const std::vector<protocol::SlashCommandInfo>& commands);

// The categories of |report|'s totals and lists, at most nine, in order.
std::vector<protocol::ContextUsageCategory> contextUsageCategories(const ContextUsageReport& report);
// The window as 10 rows of 10 cells, each cell taking the category that
// covers most of it; deferred and empty categories never show. No rows
// without a window or without a category to show.
ContextUsageGrid contextUsageGrid(const std::vector<protocol::ContextUsageCategory>& categories,
                                  int64_t window);

}  // namespace quarn::runtime
