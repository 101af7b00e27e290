/*
 * Drives one query from its first model call to its result. Loop::Run creates a QueryRun, whose
 * run repeats pass until one yields an outcome. A pass prepares the request and streams the answer
 * through handleEvent, which shows messages and starts tools as blocks complete. Then
 * afterFailedStream retries, compacts or reports, or afterSuccessfulStream books the usage and
 * goes on to toolRound or endWithoutTools. What must outlive a pass sits in QueryRun or in the
 * Loop, whose state_ is guarded by mu_; the Loop helpers at the end serve these steps.
 */
#include <fmt/format.h>

#include "agent/query/loop/accumulator.h"
#include "agent/query/loop/compaction.h"
#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/queued.h"
#include "agent/query/loop/recovery.h"
#include "agent/query/loop/recovery_rules.h"
#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/retry.h"
#include "agent/query/loop/summaries.h"
#include "agent/query/loop/synthetic.h"
#include "agent/query/loop/usage.h"
#include "agent/query/loop/user_context.h"
#include "platform/task/task_pool.h"
#include "platform/text/text.h"
#include "provider/answer_bounds.h"
#include "provider/errors.h"

namespace quarn::loop {

using jsonvalue::Object;
using jsonvalue::Value;

namespace {

constexpr std::string_view kErrBlockingLimit = "query: blocking limit reached";
constexpr std::string_view kErrNoAssistantMessage =
    "query: provider stream ended without assistant message";
constexpr std::string_view kErrMessageOnlyOutputLimit =
    "query: message-only output exceeded token limit";
constexpr std::string_view kErrToolUseDisabled = "query: tool use is disabled for this turn";
constexpr std::string_view kOutputLimitText =
    "API Error: The model's response exceeded the {} output token maximum.";

constexpr std::string_view kStopMaxTokens = "max_tokens";
constexpr std::string_view kStopMaxOutputTokens = "max_output_tokens";
constexpr std::string_view kStopPauseTurn = "pause_turn";
constexpr std::string_view kReasonMaxOutputTokens = "max_output_tokens";
constexpr std::string_view kReasonQueuedCommandDrain = "queued_command_drain";

constexpr size_t kBackgroundWorkers = 4;
constexpr size_t kSummaryWorkers = 4;
constexpr size_t kSummaryQueued = 28;

// The handler's own failure inside whatever the provider wrapped around it.
platform::Error streamHandlerInner(const platform::Error& err) {
  // Walks down to the innermost StreamHandlerError and returns its cause. For a provider error
  // around a handler error around an emitter's failure, that is the emitter's failure. A handler
  // error without a cause is returned itself.
  const platform::Error* node = &err;
  while (node->cause() && node->cause()->As<StreamHandlerError>()) node = node->cause();
  return node->cause() ? *node->cause() : *node;
}

// One post-sampling hook running on its own: its single report.
struct HookReport {
  // Guards Done and Error, which a pool thread writes and the query's thread reads. Both sides
  // share ownership of the report, so it stays valid when the query ends before the hook.
  std::mutex Mu;
  bool Done = false;
  std::optional<platform::Error> Error;
};

// The state of one model pass.
struct Pass {
  provider::Request Request;
  context::MessageList ContextList;
  // Empty until the request is final, because the accumulator is made with the request's model.
  std::optional<AssistantStreamAccumulator> Accumulator;
  std::unique_ptr<StreamingScheduler> Scheduler;
  // Calls handed to the scheduler. Once this or ToolResults is above zero, neither a retry nor the
  // non-streaming fallback is possible in this pass.
  int64_t ToolUses = 0;
  int64_t ToolResults = 0;
  // The tool calls that already have a result; the failure and interrupt paths use it so that no
  // call is answered twice.
  ToolResultIDSet Answered;
  // Kept for the tool-use summary that toolRound starts at its end.
  std::vector<std::shared_ptr<const tool::ExecutionResult>> Executions;
  platform::Time Start;
  // Started after the answer; collected before the pass decides how to go
  // on, or abandoned to finish on its own when the query ends first.
  std::optional<PendingPostTurnSummary> PostTurnSummary;
};

}  // namespace

// One call of Run: its counters, usage, cost and pending hooks.
class QueryRun {
 public:
  QueryRun(Loop& loop, const platform::Context& ctx, const MessageEmitter& emitter,
           RunOptions options)
      : loop_(loop), ctx_(ctx), emitter_(emitter), options_(std::move(options)) {}
  // Every way out stops the tool-use summary still pending; it is never
  // shown.
  ~QueryRun() {
    if (toolUseSummary_) toolUseSummary_->stop();
  }
  QueryRun(const QueryRun&) = delete;
  QueryRun& operator=(const QueryRun&) = delete;

  platform::Result<QueryResult> run();

 private:
  using Outcome = std::optional<platform::Result<QueryResult>>;

  // For pass and the steps that end it, nullopt means that the query goes on with another pass; a
  // value, be it a result or an error, ends the query.
  Outcome pass();
  platform::Result<void> handleEvent(Pass& pass, const provider::StreamEvent& event);
  platform::Result<void> takeCompletedUpdates(Pass& pass);
  Outcome afterFailedStream(Pass& pass, const platform::Error& err);
  Outcome afterSuccessfulStream(Pass& pass);
  Outcome toolRound(Pass& pass, const std::vector<protocol::ReceivedMessage>& finalized,
                    const std::string& text);
  Outcome endWithoutTools(Pass& pass, const std::string& text);
  Outcome fail(const platform::Error& err) { return platform::Result<QueryResult>(std::unexpected(err)); }
  // Results built in this class go through here so that the loop can apply the run's cost state.
  // Those of the limit checks, which are given cost_ themselves, are returned as they come.
  Outcome done(QueryResult result) {
    return platform::Result<QueryResult>(loop_.applyQueryResultState(cost_, std::move(result)));
  }
  Outcome fromLimit(platform::Result<std::optional<QueryResult>> limit, bool* reached);
  // Called before another pass that is not a retry, so that the retry limit and the overload
  // threshold count failures in a row and not over the whole query.
  void nextPassFresh() {
    retryCount_ = 0;
    overloadCount_ = 0;
  }
  // Hands a message straight to the emitter, without the loop's emitStatefulMessage. With no
  // emitter set it succeeds and does nothing.
  platform::Result<void> emit(const protocol::ReceivedMessage& message) {
    return emitter_ ? emitter_(message) : platform::Result<void>();
  }
  // turnCounter_ holds the turns already finished, so the first one is turn 1. Retries,
  // compactions and continuations after an output limit do not raise it and share the number of
  // the pass before them.
  int64_t currentTurn() const { return turnCounter_ + 1; }
  const std::string& sessionID() const { return options_.SessionID; }
  PermissionContext permissionContext() const {
    return options_.PermissionContextFunc ? options_.PermissionContextFunc()
                                          : options_.PermissionContext;
  }
  platform::Result<void> pollPostSamplingHooks();
  void startPostSamplingHook(std::string_view model,
                             const std::vector<protocol::ReceivedMessage>& assistantMessages);

  Loop& loop_;
  platform::Context ctx_;
  // A reference, while ctx_ and options_ are copies: the caller's emitter has to live until run
  // returns.
  const MessageEmitter& emitter_;
  RunOptions options_;
  int64_t turnCounter_ = 0;
  int64_t retryCount_ = 0;
  int64_t overloadCount_ = 0;
  Object aggregate_ = emptyProviderUsage();
  QueryCostState cost_;
  std::vector<std::shared_ptr<HookReport>> hooks_;
  std::optional<PendingToolUseSummary> toolUseSummary_;
  StreamingSchedulerFactory schedulers_ = NewStreamingSchedulerFactory();
};

platform::Result<QueryResult> Loop::Run(const platform::Context& ctx, const MessageEmitter& emitter,
                                        const RunOptions& options) {
  QueryRun run(*this, ctx, emitter, options);
  return run.run();
}

platform::Result<QueryResult> QueryRun::run() {
  loop_.beginRun();
  for (;;) {
    if (auto outcome = pass()) return std::move(*outcome);
  }
}

platform::Result<void> QueryRun::pollPostSamplingHooks() {
  // Does not wait for hooks. Those still running are kept for the next poll, those that ended well
  // are dropped, and the first error found ends the query. Polling happens at the start of a pass
  // only, so a hook started in the last pass is not polled.
  std::vector<std::shared_ptr<HookReport>> running;
  for (auto& hook : hooks_) {
    std::lock_guard lock(hook->Mu);
    if (!hook->Done) {
      running.push_back(hook);
    } else if (hook->Error) {
      return std::unexpected(*hook->Error);
    }
  }
  hooks_ = std::move(running);
  return {};
}

void QueryRun::startPostSamplingHook(std::string_view model,
                                     const std::vector<protocol::ReceivedMessage>& assistantMessages) {
  if (!options_.PostSamplingHook || assistantMessages.empty()) return;
  PostSamplingHookRequest request{
      .SessionID = platform::TrimSpace(options_.SessionID),
      .SystemPrompt = platform::TrimSpace(options_.SystemPrompt),
      .Model = platform::TrimSpace(model),
      .QuerySource = loop_.config_.QuerySource(),
      .Messages = loop_.conversation_->MutableMessages(),
      .AssistantMessages = assistantMessages};
  auto report = std::make_shared<HookReport>();
  // The hook outlives an interrupt of the query but not the loop: the pool
  // waits for it when the loop goes.
  const platform::Context hookCtx = platform::WithoutCancel(ctx_);
  // When the pool does not accept the task, no report is kept and the query goes on without this
  // hook. The task uses hookCtx and leaves the pool's own context unused.
  auto submitted = loop_.backgroundTasks().TrySubmit(
      [hook = options_.PostSamplingHook, request = std::move(request), report,
       hookCtx](const platform::Context&) {
        // Runs before the lock is taken, so a slow hook does not hold up a poll.
        auto result = hook(hookCtx, request);
        std::lock_guard lock(report->Mu);
        report->Done = true;
        if (!result) report->Error = result.error();
      });
  if (submitted) hooks_.push_back(std::move(report));
}

// Folds the three endings of a limit check into one: an error or a result sets *reached and ends
// the query, while an empty optional clears it and lets the pass go on.
QueryRun::Outcome QueryRun::fromLimit(platform::Result<std::optional<QueryResult>> limit,
                                      bool* reached) {
  *reached = true;
  if (!limit) return fail(limit.error());
  if (*limit) return platform::Result<QueryResult>(std::move(**limit));
  *reached = false;
  return std::nullopt;
}

QueryRun::Outcome QueryRun::pass() {
  if (auto polled = pollPostSamplingHooks(); !polled) return fail(polled.error());

  Pass pass;
  auto request = loop_.prepareModelRequest(options_);
  if (!request) return fail(request.error());
  pass.Request = std::move(*request);

  // Sent only after a request could be built, so a failed build does not announce a request that
  // never starts. A rebuild after compaction sends no second notice.
  if (auto r = emit(decodeSyntheticMessage(
          Object{{"type", protocol::kMessageStreamRequestStart}, {"session_id", sessionID()}}));
      !r) {
    return fail(r.error());
  }

  bool compacted = false;
  if (!options_.DisableTools) {
    auto automatic = loop_.maybeAutoCompact(ctx_, emitter_, options_, pass.Request);
    if (!automatic) return fail(automatic.error());
    compacted = *automatic;
    if (compacted) {
      // The first request was built from the conversation as it was before compaction, so it has
      // to be built again.
      auto rebuilt = loop_.prepareModelRequest(options_);
      if (!rebuilt) return fail(rebuilt.error());
      pass.Request = std::move(*rebuilt);
    }
  }

  // Checked before the context messages below are added to the request. The host gets a message to
  // show, and the caller gets an error.
  if (auto message = loop_.blockingLimitAPIErrorMessage(sessionID(), compacted, pass.Request)) {
    if (auto r = emit(*message); !r) return fail(r.error());
    return fail(platform::Error(std::string(kErrBlockingLimit)));
  }

  // These additions go into the request and not into the conversation, so they are made anew on
  // each pass. The order matters: user context goes in first, then the prefix blocks, then the
  // deferred tools message in front of both.
  if (!options_.UserContext.empty() || !options_.UserPrefixBlocks.empty()) {
    pass.Request.Messages = prependUserPrefixBlocks(
        prependUserContextMessages(std::move(pass.Request.Messages), options_.UserContext),
        options_.UserPrefixBlocks);
  }
  {
    std::vector<std::string> deferred;
    {
      // Read after a possible rebuild, so the names belong to the request in hand. They are copied
      // because state_ may be touched only under the lock.
      std::lock_guard lock(loop_.mu_);
      deferred = loop_.state_.Request.LastDeferredToolNames;
    }
    if (!deferred.empty()) {
      pass.Request.Messages = prependDeferredToolsMessage(std::move(pass.Request.Messages), deferred);
    }
  }

  // Has to follow the additions above, since it looks at the first message only.
  loop_.keepLeadingContent(pass.Request.Messages);

  if (const auto& preprocess = loop_.config_.ImagePreprocessor) {
    // The messages are moved in and come back in the result; after a failure the request is no
    // longer usable, and the pass ends.
    auto messages = preprocess(ctx_, pass.Request.Model, std::move(pass.Request.Messages));
    if (!messages) return fail(messages.error());
    pass.Request.Messages = std::move(*messages);
  }

  loop_.recordContextUsageRequest(pass.Request);
  // The conversation as it stands before the call. endWithoutTools compares it with the later one
  // to find commands that were queued meanwhile.
  pass.ContextList = loop_.conversation_->MutableMessageList();
  loop_.captureAttemptBaseline();
  loop_.clearPromptCachePostCompactionDispatched(pass.Request);

  pass.Accumulator.emplace(sessionID(), pass.Request.Model,
                           [conversation = loop_.conversation_](std::string_view uuid) {
                             return conversation->HasMessageUUID(uuid);
                           });
  const PermissionContext permissions =
      loop_.toolExecutionPermissionContext(pass.ContextList, permissionContext(), pass.Request);
  // The scheduler's functions hold this pointer and a copy of the permissions, so the tools of
  // this pass keep the runtime and the permissions they were started with.
  std::shared_ptr<ToolRuntime> tools = loop_.tools_;
  pass.Scheduler = schedulers_(
      ctx_, StreamingConfig{
                .FindTool = [tools](std::string_view name) { return tools->FindTool(name); },
                .RunTool =
                    [tools, permissions](const platform::Context& toolCtx, const tool::Request& r,
                                         const tool::ProgressCallback& progress) {
                      return tools->RunWithProgress(toolCtx, r, progress, permissions);
                    },
                .WorkingDirectory = [tools] { return tools->CurrentDirectory(); },
                .IsReadOnlyCommand =
                    [tools](std::string_view toolName, std::string_view command,
                            std::string_view workingDirectory) {
                      return tools->IsReadOnlyCommand(toolName, command, workingDirectory);
                    }});

  // The wrapper lets a failure of our own be told from one of the provider after it has come back
  // through the client; the former must not be retried. The handler refers to pass and is valid
  // only while this method runs.
  const provider::EventHandler handler =
      [this, &pass](const provider::StreamEvent& event) -> platform::Result<void> {
    if (auto handled = handleEvent(pass, event); !handled) {
      return std::unexpected(newStreamHandlerError(handled.error()));
    }
    return {};
  };

  pass.Start = platform::Now();
  provider::Client* client = options_.Provider.get();
  if (!client) return fail(platform::Error("query: no provider"));
  auto streamed = client->Stream(ctx_, pass.Request, handler);

  std::optional<platform::Error> err;
  // Returns the error to go on with: none when the fallback brought an answer, its own when it ran
  // and failed, and the stream's when it did not run.
  const auto fallback = [&](const platform::Error& streamError) {
    // The events shown are built with this start time, so it is set again for the second request.
    pass.Start = platform::Now();
    // A broken stream asked again without streaming is a retry the host
    // hears of, as every other retry.
    const auto announce = [&]() -> platform::Result<void> {
      if (!isBrokenStreamError(streamError)) return {};
      return emit(providerRetryMessage(sessionID(), pass.Request.Model, streamError, retryCount_ + 1,
                                       providerMaxRetries(), platform::Duration()));
    };
    auto ran = MaybeRunNonStreamingFallback(ctx_, client, *pass.Accumulator, pass.ToolUses,
                                            pass.ToolResults, handler, pass.Request, &streamError, announce);
    return ran.Ran ? ran.Error : std::optional<platform::Error>(streamError);
  };
  if (!streamed) {
    // The failure came from handling an event, not from the provider, so no fallback is tried and
    // the caller gets the inner error.
    if (isStreamHandlerError(streamed.error())) return fail(streamHandlerInner(streamed.error()));
    err = fallback(streamed.error());
  } else if (!pass.Accumulator->HasAssistantContent() && !pass.Accumulator->HasStopReason()) {
    // A stream that closed without an error but brought neither content nor a stop reason is
    // treated as broken. A stop reason alone is enough, since endWithoutTools can act on it.
    err = fallback(provider::NewStreamNoEventsError(kStreamNoEventsReason));
  }
  if (err) return afterFailedStream(pass, *err);
  return afterSuccessfulStream(pass);
}

platform::Result<void> QueryRun::handleEvent(Pass& pass, const provider::StreamEvent& event) {
  AssistantStreamAccumulator& acc = *pass.Accumulator;
  // The accumulator takes the event first, because the block asked for at the block's stop is read
  // from it below.
  if (auto r = acc.Handle(event.Type, event.Raw); !r) return r;
  if (event.Type == provider::kEventContentBlockStart) {
    const jsonvalue::Value& block = event.Raw.Get("content_block");
    if (jsonvalue::StringValue(block.Get("type")) == "tool_use") {
      // Told as soon as the block opens, before the tool's input has arrived.
      loop_.tools_->ToolUseBegins(jsonvalue::StringValue(block.Get("name")));
    }
  }
  auto message = protocol::DecodeMessage(
      modelStreamEventPayload(sessionID(), event.Type, event.Raw, pass.Start));
  if (!message) return std::unexpected(message.error());
  if (auto r = emit(*message); !r) return r;
  if (event.Type == provider::kEventContentBlockStop) {
    auto block = acc.AssistantMessageForIndex(jsonvalue::IntValue(event.Raw.Get("index")));
    if (!block) return std::unexpected(block.error());
    // Stops before the block's message is shown or its tools are scheduled.
    if (options_.DisableTools && !block->Requests.empty()) {
      return platform::Fail(std::string(kErrToolUseDisabled));
    }
    // The assistant's message goes out before its tools are scheduled, so that no result can
    // appear ahead of its call.
    if (auto r = loop_.emitStatefulMessages(emitter_, block->Messages); !r) return r;
    for (const auto& toolRequest : loop_.withToolContentReplacementRecords(block->Requests)) {
      pass.Scheduler->Add(toolRequest);
      pass.ToolUses++;
    }
  }
  // Polled after every event, so that results of tools finishing early are shown while the model
  // is still answering.
  return takeCompletedUpdates(pass);
}

platform::Result<void> QueryRun::takeCompletedUpdates(Pass& pass) {
  auto updates = pass.Scheduler->CompletedUpdates();
  if (!updates) return std::unexpected(updates.error());
  if (updates->empty()) return {};
  loop_.observeToolStreamUpdates(*updates);
  for (const auto& update : *updates) {
    // Kept even when the update has no message, because the execution is needed for the summary
    // while only messages count as shown results.
    if (update.Result) pass.Executions.push_back(update.Result);
    if (update.Message.Type.empty()) continue;
    markToolResultIDs(pass.Answered, {update.Message});
    if (auto r = loop_.emitStatefulMessage(emitter_, update.Message); !r) return r;
    pass.ToolResults++;
  }
  return {};
}

QueryRun::Outcome QueryRun::afterFailedStream(Pass& pass, const platform::Error& err) {
  // The fallback replays its events through the same handler, so such a failure can arrive here
  // too. It ends the query without a retry.
  if (isStreamHandlerError(err)) return fail(streamHandlerInner(err));
  loop_.observeProviderContextWindow(err);
  AssistantStreamAccumulator& acc = *pass.Accumulator;

  // An interrupt comes before any recovery: what was shown of the answer is cleaned up, and the
  // original error is returned. Only a failing cleanup replaces that error.
  if (ctx_.Done()) {
    auto finalized = acc.FinalizedAssistantMessages();
    if (!finalized) return fail(finalized.error());
    if (auto r = loop_.emitInterruptCleanup(ctx_, pass.Scheduler.get(), *finalized, pass.Answered,
                                            false, options_, currentTurn(), emitter_);
        !r) {
      return fail(r.error());
    }
    return fail(err);
  }

  // Drops the attempt's scheduler before a retry or an error report begins, so that its tools do
  // not mix with what follows.
  pass.Scheduler->Discard();
  if (loop_.canRetryProviderAttempt(pass.ToolUses, pass.ToolResults)) {
    auto decision = loop_.providerRetryRecovery(sessionID(), pass.Request.Model, err, retryCount_,
                                                overloadCount_);
    if (decision.Retry) {
      retryCount_ = decision.Attempt;
      overloadCount_ = decision.OverloadCount;
      // The order is fixed: tombstones for the messages of the failed attempt, then the notice,
      // then the wait, and only then the start of the new attempt.
      for (const auto& tombstone : loop_.providerRetryTombstones()) {
        if (auto r = emit(tombstone); !r) return fail(r.error());
      }
      if (!decision.Message.Type.empty()) {
        if (auto r = emit(decision.Message); !r) return fail(r.error());
      }
      if (!decision.FallbackModel.empty()) {
        // The signature blocks are stripped before the override, so that the history sent to the
        // new model carries none from the old one.
        loop_.stripMutableSignatureBlocksForModelFallback();
        loop_.conversation_->ApplyTurnModelOverride(decision.FallbackModel);
      }
      // An interrupt during the wait ends the query here, before a new attempt is opened.
      if (auto r = sleepProviderRetry(ctx_, decision.Delay); !r) return fail(r.error());
      loop_.beginProviderRetryAttempt();
      return std::nullopt;
    }
  }

  // Compaction in answer to an error is for attempts that showed nothing. The flag keeps the same
  // failure from causing one compaction after another; a finished tool round or a drain of queued
  // commands resets it.
  if (!acc.HasAssistantContent() && pass.ToolUses == 0 && pass.ToolResults == 0 &&
      !loop_.hasAttemptedReactiveCompactSnapshot()) {
    auto compacted = loop_.maybeReactiveCompact(ctx_, err, emitter_, options_, pass.Request);
    if (!compacted) return fail(compacted.error());
    if (*compacted) {
      nextPassFresh();
      return std::nullopt;
    }
  }

  const std::string text = err.message();
  auto drained = loop_.emitMissingToolResults(text, emitter_);
  if (!drained) return fail(drained.error());
  // Without this, the results made up further down would answer the same calls a second time.
  pass.Answered.insert(drained->begin(), drained->end());
  // An answer cut for its number of tool calls keeps the calls it made, each
  // answered (those not run with why), and a note after them says why the
  // answer ended: the calls that had already run may all have their own
  // results, and the calls past the bound are in no message.
  const auto* limit = err.As<provider::AnswerLimitError>();
  const bool callsCut = limit && limit->Limit == provider::AnswerLimit::kToolCalls;
  if (callsCut) {
    auto unfinished = acc.AssistantMessages();
    if (!unfinished) return fail(unfinished.error());
    if (auto r = loop_.emitStatefulMessages(emitter_, unfinished->Messages); !r) return fail(r.error());
  }
  auto finalized = acc.FinalizedAssistantMessages();
  if (!finalized) return fail(finalized.error());
  // Every call that still lacks a result gets one with the error's text, so that the conversation
  // holds no unanswered tool call.
  const auto missing = missingToolResultsFromAssistantMessages(*finalized, text, pass.Answered);
  if (auto r = loop_.emitStatefulMessages(emitter_, missing); !r) return fail(r.error());
  if (callsCut) {
    if (auto r = loop_.emitStatefulMessage(emitter_, userNoticeMessage(sessionID(), text)); !r) {
      return fail(r.error());
    }
  }
  // Comes after the made-up results, so the error is the last thing shown.
  if (auto r = emit(providerAPIErrorMessage(sessionID(), pass.Request.Model, &err)); !r) {
    return fail(r.error());
  }
  return fail(err);
}

QueryRun::Outcome QueryRun::afterSuccessfulStream(Pass& pass) {
  AssistantStreamAccumulator& acc = *pass.Accumulator;
  const Object usage = jsonvalue::CloneMap(acc.Usage());
  aggregate_ = accumulateProviderUsage(aggregate_, usage);
  cost_.observe(pass.Request.Model, usage, loop_.effectiveContextWindow(), pass.Request.MaxTokens);

  auto finalized = acc.FinalizedAssistantMessages();
  if (!finalized) return fail(finalized.error());
  // Messages emitted at the end of each block are replaced by their finalized form, matched by
  // UUID, before anything else of this answer is emitted.
  if (auto r = loop_.conversation_->ReplaceMessagesByUUID(*finalized); !r) return fail(r.error());

  auto remaining = acc.AssistantMessages();
  if (!remaining) return fail(remaining.error());
  // A plain stream with neither was already sent to the fallback, so this catches a fallback that
  // ran without an error and still brought nothing.
  if (!acc.HasAssistantContent() && !acc.HasStopReason()) {
    return fail(platform::Error(std::string(kErrNoAssistantMessage)));
  }
  const std::string text = acc.Text();
  // The whole answer for the hook and the summary: the finalized messages first, then those not
  // yet emitted.
  std::vector<protocol::ReceivedMessage> turnMessages = *finalized;
  turnMessages.insert(turnMessages.end(), remaining->Messages.begin(), remaining->Messages.end());

  if (auto r = loop_.emitStatefulMessages(emitter_, remaining->Messages); !r) {
    return fail(r.error());
  }
  // The previous batch's summary is shown after this answer.
  if (auto r = emitPendingToolUseSummary(ctx_, toolUseSummary_, emitter_); !r) {
    return fail(r.error());
  }

  bool reached = false;
  // Checked once the answer has been shown but before the remaining tools are scheduled, so a
  // query over its budget starts no more of them. Those begun during the stream are discarded.
  auto budget = fromLimit(loop_.maybeEmitMaxBudgetReached(currentTurn(), pass.Request.Model, text,
                                                          acc.StopReason(), aggregate_, options_,
                                                          cost_, emitter_),
                          &reached);
  if (reached) {
    pass.Scheduler->Discard();
    return budget;
  }

  // Requests that handleEvent did not schedule at the end of a block.
  for (const auto& toolRequest : loop_.withToolContentReplacementRecords(remaining->Requests)) {
    pass.Scheduler->Add(toolRequest);
    pass.ToolUses++;
  }
  startPostSamplingHook(pass.Request.Model, turnMessages);
  if (const auto& runner = loop_.config_.PostTurnSummaryRunner) {
    pass.PostTurnSummary = startPendingPostTurnSummary(
        loop_.summaryTasks(), ctx_, runner, sessionID(), pass.Request.Model, text, turnMessages,
        loop_.conversation_->MutableMessages());
  }

  // The number of calls decides, not the stop reason: an answer that made calls needs their
  // results even if it was cut at a token limit.
  if (pass.ToolUses > 0) return toolRound(pass, *finalized, text);
  return endWithoutTools(pass, text);
}

QueryRun::Outcome QueryRun::toolRound(Pass& pass,
                                      const std::vector<protocol::ReceivedMessage>& finalized,
                                      const std::string& text) {
  AssistantStreamAccumulator& acc = *pass.Accumulator;
  std::vector<protocol::ReceivedMessage> assistantMessages = finalized;
  // Asked again because messages taken from the accumulator since then may now be included. If
  // that fails, the list passed in is used.
  if (auto all = acc.FinalizedAssistantMessages()) assistantMessages = std::move(*all);

  // Used for an interrupt during the tools. The caller gets the cause, unless the cleanup itself
  // fails.
  const auto cleanup = [&](const platform::Error& cause) -> Outcome {
    if (auto r = loop_.emitInterruptCleanup(ctx_, pass.Scheduler.get(), assistantMessages,
                                            pass.Answered, true, options_, currentTurn(), emitter_);
        !r) {
      return fail(r.error());
    }
    return fail(cause);
  };

  // Messages are shown one at a time as the tools deliver them; the loop's state takes in the
  // updates together, once all have arrived.
  auto updates = pass.Scheduler->StreamRemainingUpdates(
      ctx_, [&](const StreamUpdate& update) -> platform::Result<void> {
        if (update.Message.Type.empty()) return {};
        markToolResultIDs(pass.Answered, {update.Message});
        return loop_.emitStatefulMessage(emitter_, update.Message);
      });
  loop_.observeToolStreamUpdates(updates.Updates);
  for (const auto& update : updates.Updates) {
    if (update.Result) pass.Executions.push_back(update.Result);
  }
  if (updates.Error) {
    if (ctx_.Done()) return cleanup(*updates.Error);
    return fail(*updates.Error);
  }
  // The context can also end without the scheduler reporting an error, and the calls need the same
  // cleanup then.
  if (ctx_.Done()) return cleanup(ctx_.Err().value_or(platform::Canceled()));
  if (auto r = emitPendingPostTurnSummary(ctx_, pass.PostTurnSummary, emitter_); !r) {
    return fail(r.error());
  }

  const std::string model = pass.Request.Model;
  if (loop_.shouldPreventContinuation()) {
    // A terminal result that was already shown is not followed by a second one.
    if (!loop_.hasTerminalSyntheticResult()) {
      const auto denials = loop_.conversation_->PermissionDenials();
      if (auto r = emit(hookStoppedResult(sessionID(), model, currentTurn(), aggregate_,
                                          cost_.usage(), cost_.TotalCostUSD, denials));
          !r) {
        return fail(r.error());
      }
    }
    return done(QueryResult{.Model = model,
                            .NumTurns = currentTurn(),
                            .StopReason = Value(kStopReasonHookStopped),
                            .Stopped = true,
                            .Usage = jsonvalue::CloneMap(aggregate_)});
  }
  if (loop_.hasTerminalSyntheticResult()) {
    return done(QueryResult{.Model = model,
                            .NumTurns = currentTurn(),
                            .StopReason = acc.StopReason(),
                            .Stopped = true,
                            .Usage = jsonvalue::CloneMap(aggregate_)});
  }

  bool reached = false;
  // Checked after the tool results are out, so the calls of the last allowed turn are answered.
  auto limit = fromLimit(loop_.maybeEmitMaxTurnsReached(currentTurn(), model, text,
                                                        acc.StopReason(), aggregate_, options_,
                                                        cost_, emitter_),
                         &reached);
  if (reached) return limit;

  loop_.resetReactiveCompactAttempted();
  loop_.advanceAutoCompactTurn();
  // Attachments follow the tool results and precede the next request.
  if (auto r = loop_.emitTurnAttachments(sessionID(), emitter_); !r) return fail(r.error());
  // The counter has not been raised yet, so the first tool round passes 0.
  if (options_.CollectPrefetchedAttachments) {
    if (auto r = loop_.emitStatefulMessages(emitter_,
                                            options_.CollectPrefetchedAttachments(turnCounter_));
        !r) {
      return fail(r.error());
    }
  }
  // Done before the next pass assembles its tool pool.
  if (options_.RefreshTools) options_.RefreshTools();

  // The run's own summarizer wins over the configured one.
  const ToolUseSummaryRunner& summarize = options_.ToolUseSummaryRunner
                                              ? options_.ToolUseSummaryRunner
                                              : loop_.config_.ToolUseSummaryRunner;
  if (toolUseSummary_) toolUseSummary_->stop();
  toolUseSummary_.reset();
  if (summarize) {
    // Runs beside the next model call; afterSuccessfulStream shows it behind that call's answer.
    toolUseSummary_ = startPendingToolUseSummary(
        loop_.summaryTasks(), ctx_, summarize, sessionID(), text,
        latestToolUseSummaryLanguageContext(pass.ContextList), pass.Executions,
        permissionContext());
  }

  turnCounter_++;
  nextPassFresh();
  return std::nullopt;
}

QueryRun::Outcome QueryRun::endWithoutTools(Pass& pass, const std::string& text) {
  AssistantStreamAccumulator& acc = *pass.Accumulator;
  const std::string stop = platform::TrimSpace(jsonvalue::StringValue(acc.StopReason()));
  const std::string model = pass.Request.Model;
  if (auto r = emitPendingPostTurnSummary(ctx_, pass.PostTurnSummary, emitter_); !r) {
    return fail(r.error());
  }

  // The overflow came as a stop reason instead of an error, and gets the same single compaction as
  // in afterFailedStream. An answer that has content goes on to the steps below.
  if (stop == kStopContextWindowExceeded && !acc.HasAssistantContent() &&
      !loop_.hasAttemptedReactiveCompactSnapshot()) {
    const platform::Error overflow = contextWindowExceededError();
    auto compacted = loop_.maybeReactiveCompact(ctx_, overflow, emitter_, options_, pass.Request);
    if (!compacted) return fail(compacted.error());
    if (*compacted) {
      nextPassFresh();
      return std::nullopt;
    }
  }

  // Three steps in order: ask again with an escalated limit, then ask the model to continue, and
  // when neither is possible end with an error result. Without tools there is no recovery.
  if (stop == kStopMaxTokens || stop == kStopMaxOutputTokens || stop == kStopContextWindowExceeded) {
    if (options_.DisableTools) return fail(platform::Error(std::string(kErrMessageOnlyOutputLimit)));
    if (loop_.prepareMaxOutputTokensEscalation(pass.ContextList)) {
      nextPassFresh();
      return std::nullopt;
    }
    auto prepared = loop_.prepareMaxOutputTokensContinuation(sessionID());
    if (!prepared) return fail(prepared.error());
    if (*prepared) {
      nextPassFresh();
      return std::nullopt;
    }
    // The limit of the request fills the braces: 8192 gives "exceeded the 8192 output token
    // maximum."
    std::string limitText = fmt::format(fmt::runtime(kOutputLimitText), pass.Request.MaxTokens);
    if (auto r = loop_.emitStatefulMessage(
            emitter_, assistantAPIErrorMessage(sessionID(), model, kStopMaxOutputTokens, limitText));
        !r) {
      return fail(r.error());
    }
    return done(QueryResult{.Model = model,
                            .NumTurns = currentTurn(),
                            .Result = std::move(limitText),
                            .IsError = true,
                            .StopReason = acc.StopReason(),
                            .Usage = jsonvalue::CloneMap(aggregate_)});
  }

  // Saved before the increment so that the limit check and the result name the turn that just
  // ended: with turnCounter_ at 2, both get 3.
  const int64_t turn = currentTurn();
  turnCounter_++;
  // The model has paused and wants to be asked again. The pause counts as a turn, so the turn
  // limit bounds repeated pauses too.
  if (stop == kStopPauseTurn) {
    bool reached = false;
    auto limit = fromLimit(loop_.maybeEmitMaxTurnsReached(turn, model, text, acc.StopReason(),
                                                          aggregate_, options_, cost_, emitter_),
                           &reached);
    if (reached) return limit;
    nextPassFresh();
    return std::nullopt;
  }
  // Commands that reached the conversation during this pass have not been seen by the model, so
  // another pass is made instead of ending.
  if (loop_.shouldDrainMidTurnQueuedCommands(pass.ContextList)) {
    loop_.recordMidTurnQueuedCommandDrain();
    loop_.resetReactiveCompactAttempted();
    loop_.advanceAutoCompactTurn();
    nextPassFresh();
    return std::nullopt;
  }
  return done(QueryResult{.Model = model,
                          .NumTurns = turn,
                          .Result = text,
                          .StopReason = acc.StopReason(),
                          .Usage = jsonvalue::CloneMap(aggregate_)});
}

// --- Loop helpers of the turn loop -------------------------------------------

platform::TaskPool& Loop::backgroundTasks() {
  // The pool is made on first use, under the lock, so that two callers cannot make two pools.
  std::lock_guard lock(mu_);
  if (!backgroundTasks_) {
    backgroundTasks_ = std::make_shared<platform::TaskPool>(
        platform::TaskPool::Options{.maxWorkers = kBackgroundWorkers, .maxQueued = 64});
  }
  return *backgroundTasks_;
}

platform::TaskPool& Loop::summaryTasks() {
  // A pool of its own, so that slow summaries do not take the workers of the hooks.
  std::lock_guard lock(mu_);
  if (!summaryTasks_) {
    summaryTasks_ = std::make_shared<platform::TaskPool>(
        platform::TaskPool::Options{.maxWorkers = kSummaryWorkers, .maxQueued = kSummaryQueued});
  }
  return *summaryTasks_;
}

platform::Result<bool> Loop::prepareMaxOutputTokensContinuation(std::string_view sessionID) {
  bool escalationUsed = false;
  {
    std::lock_guard lock(mu_);
    // Bounds the continuations. False sends the caller on to the error result, and the state is
    // left as it was.
    if (state_.Recover.MaxOutputCount >= kMaxOutputContinuations) return false;
    state_.Recover.MaxOutputCount++;
    escalationUsed = state_.Recover.MaxOutputEscalationUsed;
    armPendingContinuationLocked(
        Transition{.Reason = std::string(kReasonMaxOutputTokens),
                   .Attempt = state_.Recover.MaxOutputCount},
        true, true, true);
    syncTurnStateLocked();
  }
  // An earlier escalation raised the turn's limit; the continuation goes out without that
  // override. The lock is already released here.
  if (escalationUsed) conversation_->ResetTurnMaxOutputTokensOverride();
  auto prepared = PrepareContinuationOutbound(BuildMaxOutputTokensRecoveryPayload(sessionID), sessionID);
  if (!prepared) return std::unexpected(prepared.error());
  return true;
}

jsonvalue::List Loop::contentReplacementRecordsSnapshot() {
  std::lock_guard lock(mu_);
  const auto& state = ctx_.ContentReplacementState;
  // No state and an empty table look the same to the caller, which then leaves its requests
  // unchanged.
  if (!state || state->Replacements.empty()) return {};
  jsonvalue::List out = jsonvalue::List::New(state->Replacements.size());
  for (const auto& [id, replacement] : state->Replacements) {  // sorted by id
    out.Append(Object{{"kind", "tool-result"}, {"toolUseId", id}, {"replacement", replacement}});
  }
  return out;
}

std::vector<tool::Request> Loop::withToolContentReplacementRecords(
    const std::vector<tool::Request>& requests) {
  if (requests.empty()) return requests;
  const jsonvalue::List records = contentReplacementRecordsSnapshot();
  if (records.IsNull() || records.empty()) return requests;
  std::vector<tool::Request> out = requests;
  // The records are read once for the batch, and each request gets its own clone, so a change to
  // one does not reach the others.
  for (auto& request : out) request.ContentReplacements = jsonvalue::CloneAnySlice(records);
  return out;
}

void Loop::keepLeadingContent(std::vector<provider::Message>& messages) {
  if (messages.empty()) return;
  jsonvalue::Value& content = messages.front().Content;
  std::lock_guard lock(mu_);
  // Equal content is replaced by the value kept from before, and different content becomes the
  // kept value. Either way the two are equal afterwards.
  if (content == leadingContent_) {
    content = leadingContent_;
  } else {
    leadingContent_ = content;
  }
}

bool Loop::shouldDrainMidTurnQueuedCommands(
    context::MessageView before) {
  std::vector<QueuedCommandDrainCandidate> candidates;
  {
    // The candidates are copied out, so the comparison below runs without this lock, which is
    // separate from mu_.
    std::lock_guard lock(drainCandidatesMu_);
    const auto& found = drainCandidates_.update(
        *conversation_, [](const protocol::ReceivedMessage& message, std::vector<QueuedCommandDrainCandidate>& out) {
          // The 0 has no effect on the outcome: the index used is the one that comes with each
          // entry of found.
          addQueuedCommandDrainCandidate(out, 0, message);
        });
    for (const auto& [index, candidate] : found) candidates.push_back({index, candidate.UUID});
  }
  return hasNewQueuedCommandDrainCandidate(before, candidates);
}

void Loop::recordMidTurnQueuedCommandDrain() {
  std::lock_guard lock(mu_);
  recordTransition(Transition{.Reason = std::string(kReasonQueuedCommandDrain)});
  syncTurnStateLocked();
}

}  // namespace quarn::loop
