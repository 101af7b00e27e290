#pragma once

// Pieces of the context-usage report, and the API context-management
// configuration whose keys the model request's payload shares.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::protocol {

// Every key left out when empty, zero or false.
struct ContextUsageCategory {
  std::string Name;         // "name"
  int64_t Tokens = 0;       // "tokens"
  std::string Color;        // "color"
  bool IsDeferred = false;  // "isDeferred"
};

struct ContextUsageEntry {
  std::string Name;        // "name"
  std::string Path;        // "path"
  std::string Type;        // "type"
  std::string ServerName;  // "serverName"
  bool IsLoaded = false;   // "isLoaded"
  std::string AgentType;   // "agentType"
  std::string Source;      // "source"
  int64_t Tokens = 0;      // "tokens"
};

struct ContextUsageGridCell {
  std::string Color;          // "color"
  bool IsFilled = false;      // "isFilled"
  std::string CategoryName;   // "categoryName"
  int64_t Tokens = 0;         // "tokens"
  double Percentage = 0;      // "percentage"
  double SquareFullness = 0;  // "squareFullness"
};

struct ContextUsageSlashCommands {
  int64_t TotalCommands = 0;     // "totalCommands"
  int64_t IncludedCommands = 0;  // "includedCommands"
  int64_t Tokens = 0;            // "tokens"
};

// Both keys always written.
struct ContextManagementRule {
  std::string Type;   // "type"
  int64_t Value = 0;  // "value"
};

struct ContextEditStrategy {
  std::string Type;                                   // "type", always written
  std::optional<ContextManagementRule> Trigger;       // "trigger"
  jsonvalue::Value Keep;                              // "keep", any
  jsonvalue::Value ClearToolInputs;                   // "clear_tool_inputs", any
  std::vector<std::string> ExcludeTools;              // "exclude_tools"
  std::optional<ContextManagementRule> ClearAtLeast;  // "clear_at_least"
};

struct ContextManagementConfig {
  std::vector<ContextEditStrategy> Edits;  // "edits"
};

jsonvalue::Object ToMap(const ContextUsageCategory& c);
jsonvalue::Object ToMap(const ContextUsageEntry& e);
jsonvalue::Object ToMap(const ContextUsageGridCell& c);
jsonvalue::Object ToMap(const ContextUsageSlashCommands& s);
jsonvalue::Object ToMap(const ContextManagementRule& r);
jsonvalue::Object ToMap(const ContextEditStrategy& s);
jsonvalue::Object ToMap(const ContextManagementConfig& c);

platform::Result<ContextUsageCategory> DecodeContextUsageCategory(const jsonvalue::Value& v);
platform::Result<ContextUsageEntry> DecodeContextUsageEntry(const jsonvalue::Value& v);
platform::Result<ContextUsageGridCell> DecodeContextUsageGridCell(const jsonvalue::Value& v);
platform::Result<ContextUsageSlashCommands> DecodeContextUsageSlashCommands(
    const jsonvalue::Value& v);
platform::Result<ContextManagementRule> DecodeContextManagementRule(const jsonvalue::Value& v);
platform::Result<ContextEditStrategy> DecodeContextEditStrategy(const jsonvalue::Value& v);
platform::Result<ContextManagementConfig> DecodeContextManagementConfig(const jsonvalue::Value& v);

}  // namespace quarn::protocol
