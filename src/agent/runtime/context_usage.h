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

}  // namespace quarn::runtime
