#pragma once

// The mutable state of the query loop, kept inside Loop and guarded by its
// mutex (the tool-activation record has a mutex of its own).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/compact/thresholds.h"
#include "agent/context/message_view.h"
#include "agent/query/loop/context_window.h"
#include "agent/query/loop/conversation.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "provider/request.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

// A tool use recorded without a result yet.
struct PendingToolUse {
  std::string AssistantUUID;  // the assistant message's uuid, else its message id
  std::string SessionID;
  std::string ToolUseID;
  std::string ToolName;
  jsonvalue::Object ToolInput;  // a deep copy of the block's input
  std::string FilePath;         // the file a read tool reads, else ""
};

// An assistant message of the current attempt with its tool uses that still
// lack a result.
struct AssistantTrailMessage {
  jsonvalue::Object Raw;
  std::string SessionID;
  std::string UUID;
  std::vector<std::string> ToolUseIDs;
};

struct LoopTurnState {
  int64_t Attempt = 0;
  std::vector<protocol::ReceivedMessage> PendingAck;  // replay copies to release
  std::set<std::string, std::less<>> DiscardedToolUses;
  std::map<std::string, PendingToolUse, std::less<>> PendingToolUses;
  std::vector<std::string> PendingToolOrder;
  std::vector<AssistantTrailMessage> CurrentAssistantTrail;
  bool CurrentHasAssistant = false;
  bool CurrentHasToolResult = false;
  int64_t InitialStructuredOutputCalls = 0;
  bool PreventContinuation = false;
  bool TerminalSuppressed = false;
  bool StaleResultSuppressed = false;
};

struct WithheldRecovery {
  std::string Kind;  // "max_output_tokens", "image_error", "prompt_too_long"
  protocol::ReceivedMessage Message;
};

struct PendingContinuation {
  std::optional<loop::Transition> Transition;
  bool RecoveryContinuationAck = false;  // waits for its meta user message
  bool SuppressStaleResult = false;
  bool SuppressMetaUser = false;
};

struct LoopRecoveryState {
  int64_t MaxOutputCount = 0;
  bool MaxOutputEscalationPending = false;
  bool MaxOutputEscalationUsed = false;
  std::optional<WithheldRecovery> Withheld;
  std::optional<PendingContinuation> PendingContinue;
  bool AttemptedCollapseDrain = false;
  bool AttemptedReactiveCompact = false;
};

struct AttachmentGroupBackup {
  bool Present = false;
  std::vector<jsonvalue::Object> Messages;
};

struct LoopAttemptState {
  RecoveryBaseline Baseline;
  bool BaselineCaptured = false;
  std::set<std::string, std::less<>> PersistentMutableUUIDs;
  std::map<std::string, AttachmentGroupBackup, std::less<>> AttachmentBackups;
  std::set<std::string, std::less<>> TransientMutableUUIDs;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> ToolLinkedMutableUUIDs;
};

struct TokenBudgetTracker {
  int64_t ContinuationCount = 0;
  int64_t LastDeltaTokens = 0;
  int64_t LastTurnTokens = 0;
  platform::Time StartedAt;
};

struct LoopBudgetState {
  int64_t TurnOutputTokens = 0;
  TokenBudgetTracker Tracker;
  std::optional<int64_t> TaskBudgetRemaining;
};

struct LoopPromptCacheState {
  bool PostCompaction = false;
};

// What the tool schemas of a request with schema promotion changed since
// the last such request; all empty for other transports.
struct SchemaPromotionInspection {
  std::vector<std::string> PromotedToolNames;
  bool Changed = false;
  std::string FingerprintAfter;
  std::string FingerprintBefore;
  std::vector<std::string> ToolNames;
};

struct LoopRequestState {
  ContextUsageRequestSnapshot ContextUsageRequest;  // of the last request sent
  jsonvalue::Object LastContextUsage;
  // Set by the first request with tool search and deferred tools; from then
  // on every request with tool search lists exactly StableDeferredToolNames.
  bool DeferredToolNamesLatched = false;
  std::vector<std::string> StableDeferredToolNames;
  std::vector<std::string> LastDeferredToolNames;  // of the last built request
  // The tool schemas of the last request sent with schema promotion.
  bool SchemaPromotionFingerprintLatched = false;
  std::string SchemaPromotionFingerprint;
  std::vector<std::string> ToolNames;

  SchemaPromotionInspection inspectSchemaPromotion(const std::vector<provider::ToolDefinition>& tools,
                                                   std::string_view transport) const;
  void commitSchemaPromotion(const SchemaPromotionInspection& inspection);
};

struct LoopAttachmentState {
  std::string LastEmittedDate;  // "YYYY-MM-DD" of the last generation; "" before
};

// Activated deferred tools; has its own mutex, taken after the loop's.
struct ToolActivationState {
  std::mutex Mu;
  std::set<std::string, std::less<>> Activated;
  std::map<std::string, std::string, std::less<>> ToolNamesByUseID;
  size_t ObservedCount = 0;
  std::string ObservedTail;

  // Sees one recorded message, leaving the synchronisation progress alone.
  void Observe(const protocol::ReceivedMessage& message);
  // Observes what the list added since the last call, or the whole list when
  // it no longer continues the last one; active names are never dropped.
  void Synchronize(context::MessageView messages);
  void Sync(context::MessageView messages) { Synchronize(messages); }
  // The active names, sorted.
  std::vector<std::string> Names();

  bool canContinueLocked(context::MessageView messages) const;
  void observeLocked(const protocol::ReceivedMessage& message);
};

struct LoopState {
  ToolActivationState Activation;
  LoopTurnState Turn;
  LoopRecoveryState Recover;
  LoopAttemptState Attempt;
  LoopBudgetState Budget;
  LoopPromptCacheState Cache;
  LoopRequestState Request;
  LoopAttachmentState Attach;
  compact::AutoCompactTrackingState AutoCompactTracking;
};

// Tool-result replacement state, seeded from the transcript's records.
struct ContentReplacementState {
  std::set<std::string, std::less<>> SeenIDs;
  std::map<std::string, std::string, std::less<>> Replacements;
};

// Seeds the replacement state from records {"kind": "tool-result",
// "toolUseId", "replacement"}; other records are skipped.
std::shared_ptr<ContentReplacementState> newContentReplacementState(
    const jsonvalue::List& records, context::MessageView messages);

struct LoopContext {
  std::shared_ptr<loop::ContentReplacementState> ContentReplacementState;
  std::vector<std::string> SkillCommandTools;
  std::map<std::string, provider::ToolDefinition, std::less<>> ToolSchemaCache;
};

}  // namespace quarn::loop
