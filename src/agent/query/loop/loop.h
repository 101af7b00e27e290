#pragma once

// The query loop of one conversation. The agent runtime builds one per
// session over the session's conversation record and tool executor and keeps
// it for the life of the session.
//
// Locks: mu_ guards state_ and ctx_. It is held only for short state changes,
// and while calling the conversation (which locks for itself); it is never
// held across a provider call, a wait, a callback or an emission, so an
// emitter may call back into the loop. Methods ending in Locked expect the
// caller to hold mu_.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/compact/thresholds.h"
#include "agent/context/message_findings.h"
#include "agent/query/loop/context_window.h"
#include "agent/query/loop/conversation.h"
#include "agent/query/loop/loop_state.h"
#include "agent/query/loop/queued.h"
#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/query_result.h"
#include "agent/query/loop/recorded_keys.h"
#include "agent/query/loop/request_pipeline.h"
#include "agent/query/loop/retry.h"
#include "agent/query/loop/token_budget.h"
#include "agent/query/loop/tool_runtime.h"
#include "agent/query/loop/tool_schemas.h"
#include "agent/query/loop/usage.h"
#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "protocol/jsonvalue/value.h"
#include "agent/query/loop/incoming.h"
#include "provider/client.h"
#include "provider/request.h"
#include "quarn/protocol/context_usage.h"
#include "quarn/protocol/message.h"

namespace quarn::platform {
class TaskPool;
}  // namespace quarn::platform

namespace quarn::loop {

inline constexpr std::string_view kDefaultQuerySource = "sdk";
inline constexpr int64_t kDefaultContextWindow = 200000;

// Called synchronously on the query's task for every emitted message, in
// order; an error stops the operation that emitted.
using MessageEmitter = std::function<platform::Result<void>(const protocol::ReceivedMessage&)>;

struct PostSamplingHookRequest {
  std::string SessionID;
  std::string SystemPrompt;
  std::string Model;
  std::string QuerySource;
  std::vector<protocol::ReceivedMessage> Messages;           // the API-context list
  std::vector<protocol::ReceivedMessage> AssistantMessages;  // of the sampled turn
};
using PostSamplingHook =
    std::function<platform::Result<void>(const platform::Context&, const PostSamplingHookRequest&)>;

struct PreCompactHookRequest {
  std::string SessionID;
  std::string Trigger;  // "manual", or "auto" for automatic and reactive ones
  jsonvalue::Value CustomInstructions;
};
struct PreCompactHookResult {
  std::string CustomInstructions;
  std::vector<protocol::ReceivedMessage> Messages;
};
using PreCompactHook = std::function<platform::Result<PreCompactHookResult>(
    const platform::Context&, const PreCompactHookRequest&)>;

// One tool use of a summarised batch: its name, a deep copy of its input and
// what it gave back (absent when nothing).
struct ToolUseSummaryTool {
  std::string Name;
  jsonvalue::Value Input;
  jsonvalue::Value Output;
};

struct ToolUseSummaryRequest {
  std::string SessionID;
  std::vector<ToolUseSummaryTool> Tools;
  std::string LastAssistantText;
  std::string LanguageContext;  // the latest real user text of the conversation
};

struct ToolUseSummaryResult {
  std::string Summary;
};

struct PostTurnSummaryRequest {
  std::string SessionID;
  std::string Model;
  std::string SummarizesUUID;  // the assistant message summarised
  std::string AssistantText;
  std::vector<protocol::ReceivedMessage> AssistantMessages;
  std::vector<protocol::ReceivedMessage> Messages;
};

// StatusCategory is mapped onto "failed", "blocked", "waiting", "completed"
// and "review_ready"; anything else counts as "completed".
struct PostTurnSummaryResult {
  std::string StatusCategory;
  std::string StatusDetail;
  bool IsNoteworthy = false;
  std::string Title;
  std::string Description;
  std::string RecentAction;
  std::string NeedsAction;
  std::vector<std::string> ArtifactURLs;
};
using ToolUseSummaryRunner = std::function<platform::Result<ToolUseSummaryResult>(
    const platform::Context&, const ToolUseSummaryRequest&)>;
using PostTurnSummaryRunner = std::function<platform::Result<PostTurnSummaryResult>(
    const platform::Context&, const PostTurnSummaryRequest&)>;

// Takes the request's messages and gives them back, changed where needed.
using ImagePreprocessor = std::function<platform::Result<std::vector<provider::Message>>(
    const platform::Context&, std::string_view model, std::vector<provider::Message>)>;
// Called after each tool round with the 0-based index of the model turn that
// ended; every returned message is emitted.
using PrefetchedAttachmentCollector =
    std::function<std::vector<protocol::ReceivedMessage>(int64_t turnIndex)>;
using RefreshTools = std::function<void()>;

struct SessionSummaryCompaction {
  std::string Content;
  std::string LastSummarizedMessageID;
  std::string SummaryPath;
  std::string TranscriptPath;
};

// Session settings, fixed after New.
struct Config {
  bool IncludePartialMessages = false;
  bool ReplayUserMessages = false;
  bool DisableMaxOutputTokensEscalation = false;
  std::shared_ptr<ToolRuntime> Tools;
  loop::ToolUseSummaryRunner ToolUseSummaryRunner;
  loop::PostTurnSummaryRunner PostTurnSummaryRunner;
  std::optional<bool> AutoCompactEnabled;
  std::optional<env::Map> Env;
  int64_t ContextWindow = 0;  // 0 or less: unset
  bool EnableTimeBasedMicrocompact = false;
  platform::Duration TimeBasedMicrocompactGap;
  int64_t TimeBasedMicrocompactKeepRecent = 0;
  bool EnableCachedMicrocompact = false;
  int64_t CachedMicrocompactTrigger = 0;
  int64_t CachedMicrocompactKeepRecent = 0;
  std::string PromptCacheAgentID;
  std::string PromptCacheKey;
  std::string PromptCacheQuerySource;
  std::string PromptCacheTTL;
  std::optional<protocol::ContextManagementConfig> APIContextManagement;
  jsonvalue::Object JSONSchema;
  jsonvalue::List ContentReplacements;
  loop::ImagePreprocessor ImagePreprocessor;

  // The trimmed PromptCacheQuerySource, or "sdk" when blank.
  std::string QuerySource() const;
};

// Options of one query.
struct RunOptions {
  std::shared_ptr<provider::Client> Provider;
  std::string SessionID;
  std::string SystemPrompt;
  std::vector<provider::SystemBlock> SystemPromptBlocks;
  std::vector<std::string> UserPrefixBlocks;
  std::map<std::string, std::string, std::less<>> UserContext;
  loop::PermissionContext PermissionContext;
  std::function<loop::PermissionContext()> PermissionContextFunc;
  std::function<std::vector<provider::SystemBlock>(const loop::PermissionContext&)>
      SystemPromptBlocksFunc;
  loop::PreCompactHook PreCompactHook;
  loop::PostSamplingHook PostSamplingHook;
  std::optional<SessionSummaryCompaction> SessionSummary;
  // Asked only when an automatic compaction runs and SessionSummary is
  // empty: finding the summary may wait for an update in flight, which no
  // query that does not compact should pay for.
  std::function<std::optional<SessionSummaryCompaction>(const platform::Context&)> SessionSummaryLoader;
  PrefetchedAttachmentCollector CollectPrefetchedAttachments;
  loop::RefreshTools RefreshTools;
  loop::ToolUseSummaryRunner ToolUseSummaryRunner;
  int64_t MaxTurns = 0;  // 0 or less: none
  int64_t MaxThinkingTokens = 0;
  int64_t MaxOutputTokens = 0;
  bool FastMode = false;
  bool FastModeHeaderLatched = false;
  bool DisableTools = false;
};

// Tool-use ids whose result has been emitted in a pass.
using ToolResultIDSet = std::set<std::string, std::less<>>;

// How a new attempt of a turn treats the last one: count it and keep its
// output (continuations after a finished answer), count it and roll it back
// (retries), or neither.
enum class AttemptMode { kAdvance = 0, kRestart = 1, kKeep = 2 };

inline constexpr int64_t kEscalatedMaxOutputTokens = 64000;
inline constexpr int64_t kMaxOutputContinuations = 3;

class LoopTestPeer;
class QueryRun;

class Loop {
 public:
  // Never fails: a loop without a tool executor gets an empty one.
  static std::unique_ptr<Loop> New(std::shared_ptr<Conversation> conversation, Config config);

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Prepares the JSON object of one outbound user message: begins a user
  // turn, resets the turn state, runs the message pipeline and, when replays
  // are asked for, queues a replay copy of a decoded user message.
  platform::Result<jsonvalue::Object> PrepareOutbound(const jsonvalue::Object& payload,
                                                      std::string_view sessionID);
  // Prepares a continuation payload of the running query; captures the
  // recovery baseline and queues nothing.
  platform::Result<jsonvalue::Object> PrepareContinuationOutbound(const jsonvalue::Object& payload,
                                                                  std::string_view sessionID);

  const loop::Config& Config() const { return config_; }
  Conversation& conversation() { return *conversation_; }
  ToolRuntime& tools() { return *tools_; }
  int64_t providerContextWindow() const { return providerContextWindow_.load(); }

  // The context-usage report of the conversation; takes mu_ only to copy.
  ContextUsageReport ContextUsage();

  // Runs one query until the model ends its turn, a limit is reached, the
  // host interrupts or an error ends it. Every emitted message goes through
  // |emitter| on the calling task.
  platform::Result<QueryResult> Run(const platform::Context& ctx, const MessageEmitter& emitter,
                                    const RunOptions& options);

  // Records one emitted message in the conversation unless it is
  // suppressed, updates the turn state and says what the host sees. Called
  // on the emitting task, never while that task holds mu_. The only error is
  // the conversation's recording error, with an empty decision.
  platform::Result<IncomingDecision> HandleIncoming(const protocol::ReceivedMessage& message);

  // After a pass: whether the task token budget asks for another pass, and
  // the continuation user message for it.
  platform::Result<TokenBudgetContinuation> MaybeTokenBudgetContinuation(
      std::string_view sessionID, const jsonvalue::Object& usage);

  // A compaction the host asked for, with its custom instructions.
  platform::Result<void> ManualCompact(const platform::Context& ctx,
                                       std::string_view customInstructions,
                                       const MessageEmitter& emitter, const RunOptions& options);

  // --- The loop's own parts; the agent runtime uses only the methods above.

  // Compaction seams of the turn loop.
  platform::Result<bool> maybeAutoCompact(const platform::Context& ctx, const MessageEmitter& emitter,
                                          const RunOptions& options,
                                          const provider::Request& request);
  platform::Result<bool> maybeReactiveCompact(const platform::Context& ctx,
                                              const platform::Error& err,
                                              const MessageEmitter& emitter,
                                              const RunOptions& options,
                                              const provider::Request& request);
  void advanceAutoCompactTurn();

  // The compaction engine (compaction.cpp).
  struct CompactSummary {
    std::string Text;
    std::vector<protocol::ReceivedMessage> Summarized;  // what the successful try summarised
  };
  // One summary request; its formatted answer.
  platform::Result<std::string> generateCompactSummaryRequest(
      const platform::Context& ctx, const std::vector<protocol::ReceivedMessage>& messages,
      std::string_view source, const RunOptions& options, const provider::Request& prepared,
      std::string_view instructions);
  // Up to four tries, the oldest API rounds dropped after each overflow.
  platform::Result<CompactSummary> generateCompactSummaryWithPromptTooLongRetry(
      const platform::Context& ctx, const std::vector<protocol::ReceivedMessage>& messages,
      std::string_view source, const RunOptions& options, const provider::Request& prepared,
      std::string_view instructions);
  platform::Result<bool> runAutoCompact(const platform::Context& ctx, const MessageEmitter& emitter,
                                        const RunOptions& options, const provider::Request& request,
                                        const compact::AutoCompactTrackingState& tracking,
                                        const std::vector<protocol::ReceivedMessage>& messages);
  // The boundary of an automatic compaction onto the session summary,
  // keeping the recent tail verbatim; none when the summary cannot serve.
  std::optional<protocol::ReceivedMessage> sessionSummaryCompactBoundary(
      const std::vector<protocol::ReceivedMessage>& messages,
      const std::vector<protocol::ReceivedMessage>& hookMessages, const RunOptions& options,
      const std::optional<SessionSummaryCompaction>& record, const provider::Request& request);
  platform::Result<bool> runReactiveCompact(const platform::Context& ctx, const MessageEmitter& emitter,
                                            const RunOptions& options, const provider::Request& request);
  // Emits the boundary (with the loop's tool activations and the
  // post-compaction attachments) and records it once.
  platform::Result<void> emitCompactBoundaryMessage(const MessageEmitter& emitter,
                                                    const protocol::ReceivedMessage& boundary);
  platform::Result<void> recordCompactBoundaryMessage(const protocol::ReceivedMessage& boundary);
  protocol::ReceivedMessage withCompactBoundaryPostCompactAttachments(
      const protocol::ReceivedMessage& boundary);
  // Charges the request's context once against the task budget.
  void captureTaskBudgetRemainingFromRequest(const provider::Request& request);
  compact::AutoCompactTrackingState autoCompactTrackingSnapshot();
  void recordAutoCompactSuccess();
  void recordAutoCompactFailure();
  void resetAutoCompactTracking();

  // The turn loop's helpers.
  QueryResult applyQueryResultState(const QueryCostState& cost, QueryResult result);
  // Prepares the continuation after a cut answer; false once three were made
  // in this user turn.
  platform::Result<bool> prepareMaxOutputTokensContinuation(std::string_view sessionID);
  jsonvalue::List contentReplacementRecordsSnapshot();
  std::vector<tool::Request> withToolContentReplacementRecords(
      const std::vector<tool::Request>& requests);
  bool shouldDrainMidTurnQueuedCommands(context::MessageView before);
  void recordMidTurnQueuedCommandDrain();

  // Interrupts, missing tool results and run limits.
  platform::Result<ToolResultIDSet> emitMissingToolResults(std::string_view text,
                                                           const MessageEmitter& emitter);
  platform::Result<void> emitInterruptedToolResults(
      const std::vector<protocol::ReceivedMessage>& assistantMessages, ToolResultIDSet& answered,
      const MessageEmitter& emitter);
  platform::Result<void> emitInterruptCleanup(
      const platform::Context& ctx, StreamingScheduler* scheduler,
      const std::vector<protocol::ReceivedMessage>& assistantMessages, ToolResultIDSet& answered,
      bool afterTools, const RunOptions& options, int64_t currentTurn,
      const MessageEmitter& emitter);
  // A result when the limit is reached, nothing below it.
  platform::Result<std::optional<QueryResult>> maybeEmitMaxTurnsReached(
      int64_t currentTurn, std::string_view model, std::string_view text,
      const jsonvalue::Value& stopReason, const jsonvalue::Object& usage,
      const RunOptions& options, const QueryCostState& cost, const MessageEmitter& emitter);
  platform::Result<void> maybeEmitMaxTurnsReachedOnAbort(int64_t currentTurn,
                                                         const MessageEmitter& emitter,
                                                         const RunOptions& options);
  platform::Result<std::optional<QueryResult>> maybeEmitMaxBudgetReached(
      int64_t currentTurn, std::string_view model, std::string_view text,
      const jsonvalue::Value& stopReason, const jsonvalue::Object& usage,
      const RunOptions& options, const QueryCostState& cost, const MessageEmitter& emitter);

  // Provider retries.
  ProviderRetryDecision providerRetryRecovery(std::string_view sessionID, std::string_view model,
                                              const platform::Error& err, int64_t retryCount,
                                              int64_t overloadCount);
  bool canRetryProviderAttempt(int64_t toolUsesStarted, int64_t toolResultsEmitted);
  void beginProviderRetryAttempt();
  std::vector<protocol::ReceivedMessage> providerRetryTombstones();
  std::string providerFallbackModel(std::string_view currentModel) const;

  // Recovery attempt state.
  void recordTransition(const Transition& transition);
  void captureAttemptBaseline();
  void captureAttemptBaselineLocked();
  void beginRecoveryAttemptLocked(AttemptMode mode);
  void resetAttemptStateAfterBoundaryLocked(std::string_view reason);
  bool hasAttemptedReactiveCompactSnapshot();
  void markReactiveCompactAttempted();
  void resetReactiveCompactAttempted();
  void resetReactiveCompactAttemptedLocked();
  bool shouldEscalateMaxOutputTokensLocked() const;
  // Raises the output limit to 64000 once per turn and rolls the conversation
  // back to |messages| for the retry.
  bool prepareMaxOutputTokensEscalation(context::MessageView messages);
  bool shouldWithholdRecoveryLocked(std::string_view kind) const;
  // Appends a non-empty |payload| to the decision's continuations (when
  // given), begins the
  // attempt in |mode|, arms the continuation and records |transition|.
  void scheduleContinuationLocked(IncomingDecision* decision,
                                  const Transition& transition, const jsonvalue::Object& payload,
                                  AttemptMode mode, bool acknowledge, bool suppressStaleResult,
                                  bool suppressMetaUser);
  void armPendingContinuationLocked(const Transition& transition, bool acknowledge,
                                    bool suppressStaleResult, bool suppressMetaUser);
  void armOrUpdatePendingContinuationLocked(const Transition& transition, bool acknowledge,
                                            bool suppressStaleResult, bool suppressMetaUser);
  void reconcilePendingContinuationLocked(const protocol::ReceivedMessage& message);
  bool shouldPreventContinuation();
  bool shouldIgnoreInternalContinuationHookGuardsLocked() const;
  bool shouldIgnoreRecoveryHookGuardsLocked() const;
  void observeInformationalContinuationGuardLocked(const protocol::ReceivedMessage& message);
  void observeStopHookBlockingMetaUserLocked(const protocol::ReceivedMessage& message);
  bool hasTransitionReasonLocked(std::string_view reason) const;
  bool shouldSuppressMetaUser(const protocol::ReceivedMessage& message);
  bool shouldSuppressIntermediateResult(const protocol::ReceivedMessage& message);
  bool shouldSuppressTerminalFollowUp(const protocol::ReceivedMessage& message);
  void prepareRecoveryStateBeforeRecord(const protocol::ReceivedMessage& message);
  bool shouldContinueModelFallbackLocked() const;
  bool shouldSuppressStaleResultOnModelFallbackLocked() const;
  void stripMutableSignatureBlocksForModelFallback();
  // One tombstone per assistant message the attempt emitted; the trail is
  // emptied.
  std::vector<protocol::ReceivedMessage> drainOrphanedAssistantTombstonesLocked();

  // Context window: the configured one, lowered for the loop's life by a
  // provider that names its real limit in an overflow error.
  void observeProviderContextWindow(const platform::Error& err);
  int64_t observedContextWindow() const;
  int64_t effectiveContextWindow() const;
  compact::AutoCompactConfig autoCompactConfig(int64_t maxOutputTokens) const;
  // Stores the breakdown of |request|, about to be sent.
  void recordContextUsageRequest(const provider::Request& request);
  // The synthetic "Prompt is too long" answer when |request| has reached the
  // blocking limit and must not be sent; never right after an automatic
  // compaction, for exempt query sources or with automatic compaction on.
  std::optional<protocol::ReceivedMessage> blockingLimitAPIErrorMessage(
      std::string_view sessionID, bool autoCompacted, const provider::Request& request) const;

  // Model requests. prepareModelRequest builds the request of one model call
  // from the conversation, |options| and the loop's settings and passes it
  // through the provider-request stages, holding mu_ throughout; the
  // callbacks of |options| and the executor's pool run under it and must not
  // call back into the loop. buildModelRequest is the build alone; the
  // caller holds mu_.
  platform::Result<provider::Request> prepareModelRequest(const RunOptions& options);
  platform::Result<provider::Request> buildModelRequest(const RunOptions& options);
  platform::Result<jsonvalue::Object> runProviderRequestPipelineLocked(
      const jsonvalue::Object& payload, bool nativeToolSearch);

  // Tool exposure. buildModelToolsAndTransportForMessages runs under mu_ (it
  // owns the schema cache); the others take no loop mutex.
  ToolSchemaOptions toolSchemaOptions() const;
  // The provider tools of a request and its tool-discovery transport
  // ("native_references", "schema_promotion", or "" for inline tools).
  std::pair<std::vector<provider::ToolDefinition>, std::string>
  buildModelToolsAndTransportForMessages(const std::vector<tool::Definition>& pool,
                                         context::MessageView messages,
                                         const std::vector<const provider::Client*>& clients);
  // |permissions| for the tools the answer to |request| calls: with tool
  // search, which deferred tools have been discovered and how.
  loop::PermissionContext toolExecutionPermissionContext(
      context::MessageView messages,
      const loop::PermissionContext& permissions, const provider::Request& request);
  // The deferred tools that tool search would offer for |permissions|.
  std::vector<std::string> DeferredToolCatalogNames(const loop::PermissionContext& permissions);
  // A compaction boundary with the loop's discovered tools merged into its
  // carried list; any other message unchanged.
  protocol::ReceivedMessage withCompactBoundaryToolActivations(
      const protocol::ReceivedMessage& message);

  // Stages of the request pipeline (request_pipeline.cpp).
  platform::Result<jsonvalue::Object> enforceToolResultBudgetLocked(const jsonvalue::Object& payload);
  jsonvalue::Object applyCachedMicrocompactLocked(const jsonvalue::Object& payload);
  platform::Result<jsonvalue::Object> applyLocalToolHistoryCleanupLocked(
      const jsonvalue::Object& payload);
  jsonvalue::Object applyAPIContextManagementLocked(const jsonvalue::Object& payload);
  // The list with the microcompacted tool results cleared; none when no
  // result is, so that the request reads |messages| itself.
  platform::Result<std::optional<context::MessageList>> applyLocalMicrocompactProjectionLocked(
      const context::MessageList& messages,
      const std::vector<provider::ToolDefinition>& tools, std::string_view transport);
  // The session id of the last recorded message that has one, else the
  // bootstrap state's.
  std::string currentConversationSessionID() const;
  // |model| blank: the conversation's effective model.
  CachedMicrocompactReference cachedMicrocompactReferenceConfigLocked(std::string_view model) const;
  // The live settings: cache editing for the conversation's current model.
  CachedMicrocompactReference cachedMicrocompactConfigLocked() const;
  CachedMicrocompactReference cachedMicrocompactSettingsLocked(std::string_view model, bool editing) const;
  // Marks the tool results sent and, once an answer reports more deleted
  // cached tokens than before, records the microcompact boundary (shown
  // before a result).
  void observeCachedMicrocompactResponseLocked(IncomingDecision& decision,
                                               const protocol::ReceivedMessage& message);

  // Prompt-cache flag after a compaction.
  void clearPromptCachePostCompactionDispatched(const provider::Request& request);
  void markPromptCachePostCompactionLocked();
  bool promptCachePostCompactionLocked() const;

  // Turn state.
  void beginRun();
  void beginUserTurnLocked();
  void beginContinuationTurnLocked();
  void syncTurnStateLocked();
  int64_t countStructuredOutputToolCallsLocked() const;

  // Incoming handling.
  struct ModelFallbackOutcome {
    bool NeedsRecovery = false;
    std::string FallbackModel;
  };
  bool shouldSuppressIncoming(const protocol::ReceivedMessage& message);
  void applyEmitGating(IncomingDecision& decision, const protocol::ReceivedMessage& message);
  ModelFallbackOutcome handleModelFallbackLocked(const protocol::ReceivedMessage& message);
  void reconcileWithheldRecoveryLocked(IncomingDecision& decision, std::string_view kind,
                                       const protocol::ReceivedMessage& message);
  // True when the error may no longer be withheld: it is shown as it is and
  // incoming handling stops there.
  bool maybeWithholdRecoveryLocked(IncomingDecision& decision, std::string_view kind,
                                   const protocol::ReceivedMessage& message);
  void handleMissingToolResultBoundaryLocked(IncomingDecision& decision,
                                             const ModelFallbackOutcome& fallback,
                                             const protocol::ReceivedMessage& message);

  // Structured-output retry limit: the result that ends the turn once the
  // turn's calls reach the limit and the last one failed.
  std::optional<protocol::ReceivedMessage> maybeEmitStructuredOutputRetryLimitLocked(
      const protocol::ReceivedMessage& message);
  bool messageTargetsStructuredOutputToolLocked(const protocol::ReceivedMessage& message) const;
  int64_t structuredOutputRetryLimit() const;

  // Task token budget.
  TokenBudgetCheck maybeTokenBudgetContinuationLocked(std::string_view sessionID,
                                                      const jsonvalue::Object& usage);
  TokenBudgetCheck maybeScheduleTokenBudgetContinuationLocked(
      const protocol::ReceivedMessage& message);

  // Per-turn attachments.
  platform::Result<void> emitTurnAttachments(std::string_view sessionID,
                                             const MessageEmitter& emitter);
  std::vector<protocol::ReceivedMessage> generateTurnAttachmentMessages(std::string_view sessionID);
  std::optional<protocol::ReceivedMessage> dateChangeAttachmentMessage(std::string_view sessionID);
  std::vector<protocol::ReceivedMessage> changedFileAttachmentMessages(std::string_view sessionID);
  std::optional<protocol::ReceivedMessage> todoReminderAttachmentMessage(
      std::string_view sessionID);

  // Emission and recording.
  platform::Result<void> emitStatefulMessage(const MessageEmitter& emitter,
                                             const protocol::ReceivedMessage& message);
  platform::Result<void> emitStatefulMessages(
      const MessageEmitter& emitter, const std::vector<protocol::ReceivedMessage>& messages);
  void recordStatefulMessage(const protocol::ReceivedMessage& message);
  bool hasTerminalSyntheticResult();
  platform::Result<std::vector<StreamUpdate>> streamRemainingToolUpdates(
      const platform::Context& ctx, StreamingScheduler* scheduler, const MessageEmitter& emitter);
  void observeToolStreamUpdates(const std::vector<StreamUpdate>& updates);

  // Tool-use and tool-result bookkeeping.
  void observeToolMessagesLocked(const protocol::ReceivedMessage& message);
  void trackAssistantToolUsesLocked(const protocol::ReceivedMessage& message);
  void trackToolLinkedMutableMessageLocked(const protocol::ReceivedMessage& message);
  void clearToolResultsLocked(const protocol::ReceivedMessage& message);
  void removeAssistantTrailForToolResultLocked(std::string_view toolUseID);
  void applyToolResultStateLocked(const protocol::ToolResultBlock& block);
  void applySkillToolResultStateLocked(const protocol::ToolResultBlock& block);
  void recordSnipBoundaryFromToolResultLocked(const PendingToolUse& pending);
  std::vector<protocol::ReceivedMessage> drainMissingToolResultsLocked(std::string_view reason);
  bool shouldSuppressDiscardedToolResult(const protocol::ReceivedMessage& message);
  bool shouldSuppressDiscardedToolLinkedMessage(const protocol::ReceivedMessage& message);
  void ensureAttemptBaselineLocked();

  // Attachment bookkeeping and pending attachment state; the messages shown
  // in place of the attachment go to |decision| when one is given.
  void handleAttachmentLocked(const protocol::ReceivedMessage& message,
                              IncomingDecision* decision = nullptr);
  void rehydrateRuntimeStateLocked();
  // Read paths and memory paths of an attachment into the conversation.
  void updateEngineAttachmentStateLocked(const protocol::AttachmentMessage& attachment);
  // The names of a skill_discovery attachment into the conversation.
  void recordDiscoveredSkillsLocked(const protocol::AttachmentMessage& attachment);
  // The raw objects of the built messages as transient replays, or as the
  // attachment group named after |type|; nothing when none was built.
  void recordAttachmentReplayLocked(std::string_view type, bool transient,
                                    const std::vector<protocol::ReceivedMessage>& built);
  void trackAttemptPersistentAttachmentStateLocked(
      std::string_view type, const std::vector<protocol::ReceivedMessage>& built,
      const protocol::ReceivedMessage& message);
  // The message with the pending structured output set; nullopt when it
  // stays as it is.
  std::optional<protocol::ReceivedMessage> applyPendingAttachmentState(
      const protocol::ReceivedMessage& message);

  // The outbound message pipeline over one prepared payload.
  platform::Result<jsonvalue::Object> runMessagePipelineLocked(const jsonvalue::Object& payload);

 private:
  friend class LoopTestPeer;
  friend class QueryRun;
  // Runs post-sampling hooks; created on first use, waited for when the loop
  // goes.
  platform::TaskPool& backgroundTasks();
  // Gives the first message the previous request's content node when it is
  // equal: the user context is put into it anew every request, and the
  // caches after it know a message by its node.
  void keepLeadingContent(std::vector<provider::Message>& messages);
  platform::TaskPool& summaryTasks();
  Loop(std::shared_ptr<Conversation> conversation, loop::Config config);

  std::shared_ptr<Conversation> conversation_;
  std::shared_ptr<ToolRuntime> tools_;
  std::atomic<int64_t> providerContextWindow_{0};
  mutable std::mutex mu_;
  loop::Config config_;
  LoopState state_;
  LoopContext ctx_;
  // The messages of the previous request as projected for the provider.
  ModelMessageCache modelMessages_;
  // What the request stages made of the previous request's messages; under mu_.
  RequestStageMemo requestStages_;
  // The first message's content as the previous request sent it; under mu_.
  jsonvalue::Value leadingContent_;
  // Structured-output tool calls by assistant message; under mu_.
  mutable context::MessageFindings<int64_t> structuredOutputCalls_;
  // The stamps of the assistant messages and the tool ids cleared by local
  // microcompact boundaries, by message of the request's list; under mu_.
  context::MessageFindings<platform::Time> assistantStamps_;
  context::MessageFindings<std::string> localMicrocompactIDs_;
  // The conversation's queued-command drain messages.
  std::mutex drainCandidatesMu_;
  context::MessageFindings<QueuedCommandDrainCandidate> drainCandidates_;
  // The stateful keys of the conversation's messages, for not recording an
  // emitted message twice.
  RecordedStatefulKeys recordedKeys_;
  // Destroyed before the rest, so background tasks end first.
  std::shared_ptr<platform::TaskPool> backgroundTasks_;
  // Runs the summaries of the turn loop apart from the hooks, so that a
  // waited-for summary never queues behind hooks nobody waits for; created on
  // first use, destroyed (and joined) before the hooks' pool.
  std::shared_ptr<platform::TaskPool> summaryTasks_;
};

}  // namespace quarn::loop
