/*
 * Plain value records that carry the answers of session control calls: SessionControl returns the
 * larger ones inside a platform::Result, so a call that fails reports it there and not in these
 * fields. The smaller records are nested in the larger. No record checks or links its fields, so
 * whoever fills one must keep them consistent.
 */
#pragma once

// Records that session operations return and the server encodes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/context_usage.h"

namespace quarn::client {

struct SlashCommand {
  std::string Name;
  std::string Description;
  std::string ArgumentHint;
  jsonvalue::Object Raw;
};

struct AgentInfo {
  std::string Name;
  std::string Description;
  std::string Prompt;
  std::string Model;
  jsonvalue::Object Raw;
};

struct ModelInfo {
  std::string ID;
  std::string Name;
  std::string DisplayName;
  std::string Vendor;
};

struct AccountInfo {
  std::string APIProvider;
  std::string APIKeySource;
  std::string Organization;
  std::string TokenSource;
};

// SessionControl has a method with this same name, so its declaration has to spell the type
// client::InitializationResult.
struct InitializationResult {
  std::string SessionID;
  std::string CWD;
  std::string Model;
  std::string PermissionMode;
  std::vector<SlashCommand> Commands;
  std::vector<AgentInfo> Agents;
  std::vector<ModelInfo> Models;
  // Unset stays distinct from an account whose strings are all empty.
  std::optional<AccountInfo> Account;
  std::string OutputStyle;
  std::vector<std::string> AvailableOutputStyles;
  std::string FastModeState;
};

struct ContextUsageAPIUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
};

struct ContextUsageResponse {
  std::vector<protocol::ContextUsageCategory> Categories;
  int64_t TotalTokens = 0;
  int64_t MaxTokens = 0;
  int64_t RawMaxTokens = 0;
  // Stored, not computed: changing the token counts leaves it as it was.
  double Percentage = 0;
  std::string Model;
  bool IsAutoCompactEnabled = false;
  int64_t AutoCompactThreshold = 0;
  std::vector<protocol::ContextUsageEntry> MemoryFiles;
  std::vector<protocol::ContextUsageEntry> MCPTools;
  std::vector<protocol::ContextUsageEntry> Agents;
  std::vector<protocol::ContextUsageEntry> DeferredBuiltinTools;
  std::vector<protocol::ContextUsageEntry> SystemTools;
  std::vector<protocol::ContextUsageEntry> SystemPromptSections;
  // Outer vector holds rows, inner one cells; the type does not force equal row lengths.
  std::vector<std::vector<protocol::ContextUsageGridCell>> GridRows;
  protocol::ContextUsageSlashCommands SlashCommands;
  // Unset differs from a present record with four zero counts.
  std::optional<ContextUsageAPIUsage> APIUsage;
};

// Dry and real runs of RewindFiles share this type, and no typed field tells which one produced
// it.
struct RewindFilesResult {
  // Starts false, so an unfilled record never reads as rewindable.
  bool CanRewind = false;
  std::string Error;
  std::vector<std::string> FilesChanged;
  int64_t Insertions = 0;
  int64_t Deletions = 0;
  jsonvalue::Object Raw;
};

struct AutoDreamResult {
  std::string Status;
  std::string Reason;
  int64_t SessionsReviewed = 0;
  // An unset value and a real 0 look the same.
  int64_t NextCheckAtMS = 0;
  std::string Summary;
  std::vector<std::string> WrittenPaths;
};

}  // namespace quarn::client
