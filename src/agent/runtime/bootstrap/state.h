#pragma once

// The per-session record of runtime facts: identity and directories, the
// settings inputs the session started with, mode switches, latched header
// decisions, small caches, bounded logs, invoked skills and telemetry
// counters. One reader-writer lock guards it; readers get deep copies.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"

namespace quarn::bootstrap {

using TextMap = std::map<std::string, std::string, std::less<>>;

struct TelemetryEvent {
  jsonvalue::Object Attributes;  // null when the event has none
  std::string Name;
  int64_t TimestampUnixMS = 0;
  std::string Unit;
  double Value = 0;
};

// Receives telemetry events outside the state's lock, possibly from several
// threads at once. Whatever it throws is swallowed.
using TelemetryRecorder = std::function<void(const TelemetryEvent&)>;

struct ErrorLogEntry {
  std::string Error;
  std::string Timestamp;  // as the caller formatted it
};

struct SlowOperation {
  int64_t DurationMS = 0;
  std::string Operation;
  int64_t Timestamp = 0;  // Unix milliseconds when recorded
};

struct InvokedSkillInfo {
  std::string AgentID;
  std::string Content;
  int64_t InvokedAt = 0;  // Unix milliseconds
  std::string SkillName;
  std::string SkillPath;
};

struct TeleportedSessionInfo {
  bool HasLoggedFirstMessage = false;
  bool IsTeleported = false;
  std::string SessionID;

  // {"hasLoggedFirstMessage", "isTeleported", "session_id" (omitted when empty)}.
  jsonvalue::Object ToMap() const;
};

struct TelemetrySnapshot {
  bool ActiveTimeCounterConfigured = false;
  bool CodeEditDecisionCounterConfigured = false;
  bool CommitCounterConfigured = false;
  bool CostCounterConfigured = false;
  bool EventLoggerConfigured = false;
  bool HasUnknownModelCost = false;
  int64_t LastInteractionTimeUnixMS = 0;
  bool LOCConfigured = false;
  bool LoggerProviderConfigured = false;
  bool MeterConfigured = false;
  bool MeterProviderConfigured = false;
  jsonvalue::Object ModelUsage;  // usage per model of the latest result
  bool PRCounterConfigured = false;
  bool SessionCounterConfigured = false;
  int64_t StartTimeUnixMS = 0;
  bool StatsStoreConfigured = false;
  bool TokenCounterConfigured = false;
  int64_t TotalAPIDurationMS = 0;
  int64_t TotalAPIDurationWithoutRetriesMS = 0;
  double TotalCostUSD = 0;
  int64_t TotalLinesAdded = 0;
  int64_t TotalLinesRemoved = 0;
  int64_t TotalToolDurationMS = 0;
  bool TracerProviderConfigured = false;
  int64_t TurnClassifierCount = 0;
  int64_t TurnClassifierDurationMS = 0;
  int64_t TurnHookCount = 0;
  int64_t TurnHookDurationMS = 0;
  int64_t TurnToolCount = 0;
  int64_t TurnToolDurationMS = 0;
};

// Construction input. Lists are empty when absent; JSON objects are null.
struct Options {
  std::vector<std::string> AdditionalInstructionDirectories;
  std::vector<std::string> AllowedSettingSources;
  std::string AgentType;
  std::string APIKeyFromFD;
  std::string ClientType;
  std::string CWD;
  bool CoordinatorMode = false;
  jsonvalue::Object FlagSettingsInline;
  std::string FlagSettingsPath;
  bool HasExitedPlanMode = false;
  jsonvalue::Object InitJSONSchema;
  bool IsInteractive = false;
  bool IsRemoteMode = false;
  std::optional<int64_t> LastAPICompletionTimestamp;
  std::optional<std::string> LastEmittedDate;
  std::string MainThreadAgentType;
  std::string ModelOverride;
  bool NeedsAutoModeExitAttachment = false;
  bool NeedsPlanModeExitAttachment = false;
  std::string OAuthTokenFromFD;
  std::string OriginalCWD;
  std::string ParentSessionID;
  bool PermissionModeBypass = false;
  std::string PromptID;
  std::string ProjectRoot;
  bool PendingPostCompaction = false;
  bool Proactive = false;
  std::vector<std::string> SDKBetas;
  std::string SessionID;
  bool SessionPersistenceOff = false;
  std::string SessionProjectDir;
  std::string SessionSource;
  std::optional<bool> SessionTrustAccepted;
  bool SessionBypassPermissionsMode = false;
  bool StrictToolResultPairing = false;
  bootstrap::TelemetryRecorder TelemetryRecorder;
  // Source of wall-clock time for timestamps and slow-operation windows; the
  // process clock when null. Must outlive the state.
  platform::WallClock* Clock = nullptr;
};

// The record itself. Snapshot() of State hands out deep copies of it.
struct Snapshot {
  std::vector<std::string> AdditionalInstructionDirectories;
  std::vector<std::string> AllowedSettingSources;
  std::string AgentType;
  std::string APIKeyFromFD;
  std::optional<std::string> CachedInstructionContent;
  std::string ClientType;
  bool CoordinatorMode = false;
  std::string CWD;
  jsonvalue::Object FlagSettingsInline;
  std::string FlagSettingsPath;
  bool HasExitedPlanMode = false;
  jsonvalue::Object InitJSONSchema;
  std::vector<ErrorLogEntry> InMemoryErrorLog;  // oldest first, at most 100
  std::vector<InvokedSkillInfo> InvokedSkills;
  bool IsInteractive = false;
  bool IsRemoteMode = false;
  jsonvalue::Object LastAPIRequest;
  jsonvalue::List LastAPIRequestMessages;
  std::optional<int64_t> LastAPICompletionTimestamp;
  jsonvalue::List LastClassifierRequests;
  std::optional<std::string> LastEmittedDate;
  std::string LastMainRequestID;
  std::string MainThreadAgentType;
  std::string ModelOverride;
  bool NeedsAutoModeExitAttachment = false;
  bool NeedsPlanModeExitAttachment = false;
  std::string OAuthTokenFromFD;
  std::string OriginalCWD;
  std::string ParentSessionID;
  bool PendingPostCompaction = false;
  std::optional<TextMap> PlanSlugCache;  // a present empty map stays present
  std::string PromptID;
  std::vector<std::string> PromptCache1hAllowlist;
  std::optional<bool> PromptCache1hEligible;
  std::optional<bool> AFKModeHeaderLatched;
  std::optional<bool> FastModeHeaderLatched;
  std::optional<bool> CacheEditingHeaderLatched;
  std::optional<bool> ThinkingClearLatched;
  bool PermissionModeBypass = false;
  std::string ProjectRoot;
  bool Proactive = false;
  std::map<std::string, jsonvalue::List, std::less<>> RegisteredHooks;
  std::vector<std::string> SDKBetas;
  std::string SessionID;
  bool SessionBypassPermissionsMode = false;
  bool SessionPersistenceOff = false;
  std::string SessionProjectDir;
  std::string SessionSource;
  bool SessionTrustAccepted = false;
  std::vector<SlowOperation> SlowOperations;  // at most 10
  bool StrictToolResultPairing = false;
  // Section name -> memoised text; an entry without a value is a section that
  // was computed as blank, which differs from having no entry.
  std::map<std::string, std::optional<std::string>, std::less<>> SystemPromptSectionCache;
  std::optional<bootstrap::TeleportedSessionInfo> TeleportedSessionInfo;
  TelemetrySnapshot Telemetry;
};

// Reads a whole file, returning the bytes or the read error unchanged.
using FileReader = std::function<platform::Result<std::string>(std::string_view path)>;

class State : public std::enable_shared_from_this<State> {
 public:
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A deep copy that shares nothing mutable with the state.
  bootstrap::Snapshot Snapshot() const;
  std::optional<std::string> CachedInstructionContent() const;
  // The slug remembered for the (trimmed) session id, if any.
  std::optional<std::string> PlanSlug(std::string_view sessionID) const;
  std::optional<bootstrap::TeleportedSessionInfo> TeleportedSessionInfo() const;

  // Session identity. A blank id changes nothing.
  void UpdateSessionID(std::string_view sessionID);
  void SwitchSession(std::string_view sessionID, std::string_view projectDir);

  // Plain setters; texts are trimmed unless said otherwise.
  void SetPromptCache1hAllowlist(std::vector<std::string> allowlist);
  void SetPromptCache1hEligible(std::optional<bool> eligible);
  void SetFastModeHeaderLatched(std::optional<bool> latched);
  void SetLastAPIRequest(const jsonvalue::Object& request);
  void SetLastAPIRequestMessages(const jsonvalue::List& messages);
  void SetLastClassifierRequests(const jsonvalue::List& requests);
  void SetOAuthTokenFromFD(std::string_view token);
  void SetPromptID(std::string_view promptID);
  void SetLastMainRequestID(std::string_view requestID);
  void SetLastAPICompletionTimestamp(std::optional<int64_t> unixMS);
  void MarkPostCompaction();
  void ClearPostCompaction();
  void SetMainThreadAgentType(std::string_view agentType);
  void SetCachedInstructionContent(std::optional<std::string> content);  // not trimmed
  void SetPlanSlug(std::string_view sessionID, std::string_view slug);
  void SetTeleportedSessionInfo(std::string_view sessionID);
  void MarkFirstTeleportMessageLogged();
  void SetCoordinatorMode(bool on);
  // Sets every top-level key of |settings| in FlagSettingsInline.
  void ApplyFlagSettings(const jsonvalue::Object& settings);
  void SetModelOverride(std::string_view model);
  void SetSessionTrustAccepted(bool accepted);

  // --- Metrics and telemetry ---
  // Counts one permission-classifier call of the current turn.
  void AddToTurnClassifierDuration(int64_t durationMS);
  void ResetTurnOperationStats();
  void TouchInteraction();
  // Folds one result message's duration, API duration, per-model usage and
  // total cost into the totals.
  void ApplyResultMetrics(int64_t durationMS, int64_t apiDurationMS,
                          const jsonvalue::Object& modelUsage, double totalCostUSD);

  // Keeps the newest 100 entries; a blank error is ignored.
  void AppendErrorLog(std::string_view error, std::string_view timestamp);

  // Records an operation slower than the threshold when slow-operation
  // logging is switched on in the process environment.
  void AddSlowOperation(std::string_view operation, int64_t durationMS);
  platform::Result<std::string> ReadFileWithSlowOperation(std::string_view path);
  // ReadFileWithSlowOperation bound to this state; once the state is gone it
  // reads without recording.
  FileReader FileReaderFunc();

  // --- System-prompt section cache ---
  void SetSystemPromptSectionCacheEntry(std::string_view name, std::optional<std::string> value);
  // nullopt when there is no entry; an entry may hold no value.
  std::optional<std::optional<std::string>> SystemPromptSectionCacheEntry(
      std::string_view name) const;
  void ClearSystemPromptSectionState();

  // One entry per (agent id, skill name), in order of first invocation.
  void AddInvokedSkill(std::string_view skillName, std::string_view skillPath,
                       std::string content, std::string_view agentID);

 private:
  friend std::shared_ptr<State> New(Options options);
  explicit State(Options options);

  platform::Time now() const;
  int64_t nowMS() const { return now().UnixMilli(); }
  void record(std::vector<TelemetryEvent> events) const;

  mutable std::shared_mutex mu_;
  bootstrap::Snapshot record_;
  TelemetryRecorder recorder_;
  platform::WallClock* clock_ = nullptr;
};

// A new state built from |options|; it cannot fail.
std::shared_ptr<State> New(Options options);

// Reads |path| and, when |state| is not null, records the read as a slow
// operation "fs.readFile(<base name>)" if it took long enough.
platform::Result<std::string> ReadFileWithSlowOperation(State* state, std::string_view path);

}  // namespace quarn::bootstrap
