// Compaction orchestration: manual, automatic and reactive compaction, each
// inside the "compacting" status, with the pre-compact hook, the summary
// request, the boundary's emission and recording, and the task-budget
// charge. The loop's mutex is never held across a hook, provider call or
// emission.

#include "agent/context/compact/session_summary.h"
#include "agent/context/compact/summary_text.h"
#include "agent/context/compact/thresholds.h"
#include "agent/context/compact/token_estimate.h"
#include "agent/query/loop/accumulator.h"
#include "agent/query/loop/compaction.h"
#include "agent/query/loop/context_window.h"
#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/synthetic.h"
#include "agent/query/loop/tool_schemas.h"
#include "agent/query/loop/user_context.h"
#include "memory/summary/text.h"
#include "platform/text/text.h"
#include "provider/context_overflow.h"
#include "provider/errors.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// Each entry point checks its preconditions, copies the conversation's messages, runs the hook and
// forwards the hook's messages, then obtains a summary and turns it into a boundary. The automatic
// path first tries a ready session summary; otherwise the provider is asked, with a shorter
// history after each context overflow. The boundary is emitted before it is recorded, and only
// then are the task budget and the tracking record updated, both under the loop's mutex. In the
// automatic and reactive paths, false means nothing was compacted and the turn can go on, while an
// error means a hook, an emission or the recording failed.
platform::Error contextWindowExceededError() {
  return provider::NewAPIError(provider::APIError{.StatusCode = 400,
                                                  .Type = "invalid_request_error",
                                                  .Message = std::string(kContextWindowExceededError)});
}

namespace {

// A blank status is sent as an empty Value instead of an empty string; that is how the status is
// cleared. The object goes through DecodeMessage so the emitter receives the same message type as
// for everything else, and a decoding failure is returned before anything is emitted.
platform::Result<void> emitCompactingStatus(std::string_view sessionID, std::string_view status,
                                            const MessageEmitter& emitter) {
  const std::string text = platform::TrimSpace(status);
  Object object{{"type", protocol::kMessageSystem},
                {"subtype", "status"},
                {"session_id", platform::TrimSpace(sessionID)},
                {"status", text.empty() ? Value() : Value(text)}};
  auto decoded = protocol::DecodeMessage(object);
  if (!decoded) return platform::Fail(decoded.error());
  return emitter(*decoded);
}

// "compacting" before the body, the cleared status after it whatever the
// body returned; the body's error wins over the clearing one.
platform::Result<bool> withCompactingStatus(std::string_view sessionID, const MessageEmitter& emitter,
                                            const std::function<platform::Result<bool>()>& body) {
  // If the opening status cannot be sent, the body never runs and no clearing status follows.
  if (auto started = emitCompactingStatus(sessionID, "compacting", emitter); !started) {
    return std::unexpected(started.error());
  }
  auto result = body();
  auto cleared = emitCompactingStatus(sessionID, "", emitter);
  if (!result) return result;
  // Reached only when the body succeeded, so an error from here can arrive after a boundary has
  // already been emitted and recorded.
  if (!cleared) return std::unexpected(cleared.error());
  return result;
}

// Without a hook the result is empty: no messages and no instructions, so callers need no separate
// path for that case.
platform::Result<PreCompactHookResult> runPreCompactHook(const platform::Context& ctx,
                                                         std::string_view trigger,
                                                         const Value& customInstructions,
                                                         const RunOptions& options) {
  if (!options.PreCompactHook) return PreCompactHookResult{};
  return options.PreCompactHook(
      ctx, PreCompactHookRequest{.SessionID = options.SessionID,
                                 .Trigger = std::string(trigger),
                                 .CustomInstructions = customInstructions});
}

platform::Result<void> emitEach(const MessageEmitter& emitter,
                                const std::vector<protocol::ReceivedMessage>& messages) {
  for (const auto& message : messages) {
    // Stops at the first failure; messages before it have already been delivered and are not
    // withdrawn.
    if (auto sent = emitter(message); !sent) return sent;
  }
  return {};
}

// How far the rejected prompt exceeded the limit, read from the provider's error. With 205000
// actual tokens and a limit of 200000 the gap is 5000. Nothing is returned when the error carries
// no counts or the counts show no excess, and truncation then has to work without a size.
std::optional<int64_t> compactSummaryPromptTooLongTokenGap(const platform::Error& err) {
  auto counts = provider::ParseContextOverflowErrorTokenCounts(err);
  if (!counts || counts->Limit >= counts->Actual) return std::nullopt;
  return counts->Actual - counts->Limit;
}

}  // namespace

// --- The summary request.

platform::Result<std::string> Loop::generateCompactSummaryRequest(
    const platform::Context& ctx, const std::vector<protocol::ReceivedMessage>& messages,
    std::string_view source, const RunOptions& options, const provider::Request& prepared,
    std::string_view instructions) {
  // Summaries reinjected by earlier compactions are dropped while the messages still have their
  // transcript form; media is stripped afterwards, from the provider messages built out of them.
  std::vector<provider::Message> built =
      stripMediaFromCompactSummaryMessages(BuildModelMessages(stripReinjectedCompactSummaryMessages(messages)));
  // The summary prompt goes in as the last user message, after the history it refers to, so it has
  // to be appended before the leading context is added.
  built.push_back(provider::Message{
      .Role = "user",
      .Content = Value(List{Value(Object{{"type", "text"}, {"text", compactSummaryPrompt(instructions)}})})});
  // The prefix blocks are applied to the result of adding the user context, so swapping the two
  // calls would change the start of the prompt.
  built = prependUserPrefixBlocks(prependUserContextMessages(built, options.UserContext), options.UserPrefixBlocks);

  // Model, system blocks, tools, thinking and betas follow the prepared turn request, while the
  // messages are rebuilt from the transcript. The task budget is not carried over; it is charged
  // separately once the compaction has succeeded.
  provider::Request request;
  request.Model = prepared.Model;
  request.System = platform::TrimSpace(options.SystemPrompt);
  request.SystemBlocks = prepared.SystemBlocks;
  request.Messages = std::move(built);
  for (const auto& tool : prepared.Tools) request.Tools.push_back(cloneProviderToolDefinition(tool));
  request.MaxTokens = compactSummaryMaxTokens(prepared.MaxTokens);
  request.Thinking = prepared.Thinking;
  request.Effort = platform::TrimSpace(prepared.Effort);
  request.Speed = platform::TrimSpace(prepared.Speed);
  request.Betas = prepared.Betas;
  request.Metadata = Object{{"client", kRequestMetadataClient}, {"source", platform::TrimSpace(source)}};
  request.ContextManagement = jsonvalue::CloneMap(prepared.ContextManagement);
  // The cache policy and query source are fixed to the compact source for every kind of
  // compaction. The caller's own source appears only in the request metadata.
  request.PromptCache = provider::PromptCacheConfig{
      .SkipWrite = querySourcePolicyFor(compact::kQuerySourceCompact).SkipCacheWrite,
      .Key = platform::TrimSpace(options.SessionID),
      .AgentID = platform::TrimSpace(config_.PromptCacheAgentID),
      .QuerySource = std::string(compact::kQuerySourceCompact),
      .TTL = platform::TrimSpace(config_.PromptCacheTTL)};

  // The callback holds this accumulator by reference, and its text and stop reason are read only
  // after Stream has returned successfully.
  AssistantStreamAccumulator acc(options.SessionID, request.Model);
  auto streamed = options.Provider->Stream(ctx, request, [&acc](const provider::StreamEvent& event) -> platform::Result<void> {
    if (auto handled = acc.Handle(event.Type, event.Raw); !handled) return std::unexpected(newStreamHandlerError(handled.error()));
    return {};
  });
  if (!streamed) return std::unexpected(streamed.error());
  // Assistant content takes precedence over the stop reason: text that arrived before a
  // context-window stop is still used as the summary. Content whose text is blank is an error, so
  // an empty summary never replaces the history.
  if (acc.HasAssistantContent()) {
    const std::string text = platform::TrimSpace(acc.Text());
    if (text.empty()) return platform::Fail(std::string(kErrCompactSummaryEmpty));
    return compact::FormatCompactSummary(text);
  }
  // With no assistant content, this stop reason becomes a 400 API error instead of the plain "no
  // assistant" failure, because the caller decides on a retry by examining the error.
  if (platform::TrimSpace(jsonvalue::StringValue(acc.StopReason())) == kStopContextWindowExceeded) {
    return std::unexpected(contextWindowExceededError());
  }
  return platform::Fail(std::string(kErrCompactSummaryNoAssistant));
}

// Returns the summary together with the messages it was made from, which may be fewer than those
// passed in. Callers need that shortened list to build the boundary, as the full one would claim
// messages the model did not see. Only context overflows are retried; other errors return at once.
platform::Result<Loop::CompactSummary> Loop::generateCompactSummaryWithPromptTooLongRetry(
    const platform::Context& ctx, const std::vector<protocol::ReceivedMessage>& messages,
    std::string_view source, const RunOptions& options, const provider::Request& prepared,
    std::string_view instructions) {
  std::vector<protocol::ReceivedMessage> work = messages;
  // Returned unchanged only if the try limit allows no attempt at all; otherwise a real failure
  // overwrites it.
  platform::Error last("query: auto compact summary failed");
  for (int attempt = 0; attempt < kCompactSummaryMaxTries; ++attempt) {
    auto summary = generateCompactSummaryRequest(ctx, work, source, options, prepared, instructions);
    if (summary) return CompactSummary{std::move(*summary), std::move(work)};
    last = summary.error();
    if (!provider::IsContextOverflowError(last)) return std::unexpected(last);
    // The overflow is reported to the loop's context window tracking even when no further attempt
    // follows.
    observeProviderContextWindow(last);
    // The gap tells truncation how much is too much. An overflow of 205000 against 200000 passes
    // 5000; an error without usable counts passes nothing.
    auto shorter = truncateCompactSummaryMessages(work, compactSummaryPromptTooLongTokenGap(last));
    // Without this check a history that can't be shortened further would be sent again unchanged
    // until the tries ran out.
    if (!compactSummaryRetryMadeProgress(work, shorter)) return std::unexpected(last);
    work = std::move(shorter);
  }
  return std::unexpected(last);
}

// --- Tracking record.

compact::AutoCompactTrackingState Loop::autoCompactTrackingSnapshot() {
  // Hands out a copy, so the caller can keep using it through hooks and provider calls without
  // holding the lock.
  std::lock_guard lock(mu_);
  return state_.AutoCompactTracking;
}

// Starts a new chain: a fresh turn ID, no turns counted and the failure count back at zero. The
// next automatic compaction reads this record to describe itself as a recompaction.
void Loop::recordAutoCompactSuccess() {
  std::lock_guard lock(mu_);
  state_.AutoCompactTracking = compact::AutoCompactTrackingState{
      .Compacted = true, .TurnCounter = 0, .TurnID = randomQueryID(), .ConsecutiveFailures = 0};
}

// Leaves the rest of the record as it was, so a failed attempt does not break an existing chain.
// Once the count reaches kAutoCompactMaxConsecutiveFailures, maybeAutoCompact declines before
// doing any work; a successful manual or reactive compaction clears it.
void Loop::recordAutoCompactFailure() {
  std::lock_guard lock(mu_);
  state_.AutoCompactTracking.ConsecutiveFailures++;
}

// Clears the chain and the failure count together, so automatic compaction is allowed again after
// a run of failures.
void Loop::resetAutoCompactTracking() {
  std::lock_guard lock(mu_);
  state_.AutoCompactTracking = {};
}

// Counts turns only once a compaction is on record. Three calls after recordAutoCompactSuccess
// leave the counter at 3, whereas failures alone do not start it.
void Loop::advanceAutoCompactTurn() {
  std::lock_guard lock(mu_);
  auto& tracking = state_.AutoCompactTracking;
  if (tracking.Compacted || !platform::IsBlank(tracking.TurnID)) tracking.TurnCounter++;
}

// Charges the request's message tokens to the task budget. The starting point is the remainder
// saved by an earlier charge, then the request's own remainder, then the total. With a total of
// 100000 and no remainder, a request of 30000 tokens saves 70000; a later one of 80000 saves 0,
// since the result is never negative.
void Loop::captureTaskBudgetRemainingFromRequest(const provider::Request& request) {
  if (!request.TaskBudget || request.TaskBudget->Total <= 0) return;
  // Counted before the lock is taken, so a long message list does not hold up other users of the
  // state.
  const int64_t tokens = ProviderRequestMessages(request.Messages);
  std::lock_guard lock(mu_);
  int64_t start = state_.Budget.TaskBudgetRemaining ? *state_.Budget.TaskBudgetRemaining
                  : request.TaskBudget->Remaining   ? *request.TaskBudget->Remaining
                                                    : request.TaskBudget->Total;
  state_.Budget.TaskBudgetRemaining = std::max<int64_t>(start - tokens, 0);
}

// --- The boundary.

protocol::ReceivedMessage Loop::withCompactBoundaryPostCompactAttachments(
    const protocol::ReceivedMessage& boundary) {
  if (!isCompactBoundaryMessage(boundary)) return boundary;
  const auto attachments = conversation_->CompactState().Snapshot().Attachments;
  if (attachments.empty()) return boundary;
  // A non-empty list already on the boundary is kept, which makes a second pass harmless. A
  // missing or empty list is filled from the conversation's compact state.
  if (auto existing = jsonvalue::AnySlice(boundary.System()->CompactBoundary()->CompactMetadata.Get("postCompactAttachments"));
      existing && !existing->empty()) {
    return boundary;
  }
  List list = List::New(attachments.size());
  for (const auto& a : attachments) list.Append(jsonvalue::CloneMap(a));
  return patchCompactMetadata([&](Object& metadata) { metadata.Set("postCompactAttachments", list); }, boundary);
}

// The message is completed with tool activations and attachments first, so that the emitted and
// the recorded boundary are the same. If the emission fails, nothing is recorded here.
platform::Result<void> Loop::emitCompactBoundaryMessage(const MessageEmitter& emitter,
                                                        const protocol::ReceivedMessage& boundary) {
  protocol::ReceivedMessage message = withCompactBoundaryPostCompactAttachments(withCompactBoundaryToolActivations(boundary));
  if (auto sent = emitter(message); !sent) return sent;
  return recordCompactBoundaryMessage(message);
}

platform::Result<void> Loop::recordCompactBoundaryMessage(const protocol::ReceivedMessage& boundary) {
  // Anything but a boundary is ignored and counts as success, and so is a boundary already in the
  // conversation. In both cases the state refresh below is skipped too.
  if (!isCompactBoundaryMessage(boundary)) return {};
  // The runtime's dispatch may have recorded it already.
  if (compactBoundaryAlreadyRecorded(conversation_->Snapshot().Messages, boundary)) return {};
  if (auto recorded = conversation_->RecordMessage(boundary); !recorded) return recorded;
  // Recording is done before the lock is taken. The restore, the prompt-cache mark and the
  // turn-state sync then share one hold, so no other holder of the mutex sees the state between
  // them.
  std::lock_guard lock(mu_);
  conversation_->RestoreRuntimeStateFromCompactState();
  markPromptCachePostCompactionLocked();
  syncTurnStateLocked();
  return {};
}

// --- Session-summary compaction.

namespace {

constexpr std::string_view kSessionMemory = "session_memory";
constexpr std::string_view kSessionSummaryAnchorPrefix = "session-memory-summary-";
constexpr std::string_view kSessionSummaryTruncatedNote =
    "\n\nSome session summary sections were truncated for length. The full session summary can be viewed at: ";

// The index of the last summarised message: the last one for a blank id,
// none when no message has the id.
std::optional<size_t> sessionSummaryLastSummarizedIndex(const std::vector<protocol::ReceivedMessage>& messages,
                                                        std::string_view lastID) {
  if (messages.empty()) return std::nullopt;
  const std::string id = platform::TrimSpace(lastID);
  // With five messages a blank ID gives index 4, meaning the summary is taken to cover the whole
  // conversation.
  if (id.empty()) return messages.size() - 1;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (platform::TrimSpace(messages[i].UUID) == id) return i;
  }
  return std::nullopt;
}

// The pointer to the full summary is added only when text was really cut and a path is known, so
// the note never ends without a location.
std::string sessionSummaryCompactContent(const SessionSummaryCompaction& record) {
  auto [text, truncated] = summary::TruncateForCompact(record.Content);
  std::string content = platform::TrimSpace(text);
  if (truncated && !platform::IsBlank(record.SummaryPath)) {
    content += std::string(kSessionSummaryTruncatedNote) + platform::TrimSpace(record.SummaryPath);
  }
  return content;
}

// Builds a stand-alone user message around the summary, used only to estimate how many tokens it
// will take up; it is neither emitted nor recorded.
protocol::ReceivedMessage sessionSummaryMetaMessage(std::string_view sessionID, std::string_view content,
                                                    const SessionSummaryCompaction& record) {
  const std::string text =
      compact::BuildCompactUserSummaryMessage(content, true, platform::TrimSpace(record.TranscriptPath), true);
  return decodeSyntheticMessage(Object{
      {"type", protocol::kMessageUser},
      {"session_id", platform::TrimSpace(sessionID)},
      {"is_meta", true},
      {"is_compact_summary", true},
      {"is_visible_in_transcript_only", true},
      {"message", Object{{"role", "user"}, {"content", List{Value(Object{{"type", "text"}, {"text", text}})}}}}});
}

// Names the kept tail by its first and last message IDs under a newly generated anchor. A tail of
// one message has the same ID at both ends. An empty tail, or a blank ID at either end, gives no
// segment, since the range could not be found again.
std::optional<Object> sessionSummaryPreservedSegment(const std::vector<protocol::ReceivedMessage>& tail) {
  if (tail.empty()) return std::nullopt;
  const std::string head = platform::TrimSpace(tail.front().UUID);
  const std::string last = platform::TrimSpace(tail.back().UUID);
  if (head.empty() || last.empty()) return std::nullopt;
  return Object{{"anchorUuid", std::string(kSessionSummaryAnchorPrefix) + randomQueryID()},
                {"headUuid", head},
                {"tailUuid", last}};
}

}  // namespace

// Makes a boundary from an existing session summary without a provider call. Having no result is
// not a failure: it sends runAutoCompact to the provider instead. That happens when the summary is
// missing or empty, its last message ID is not in the conversation, or the result would still be
// too large.
std::optional<protocol::ReceivedMessage> Loop::sessionSummaryCompactBoundary(
    const std::vector<protocol::ReceivedMessage>& messages, const std::vector<protocol::ReceivedMessage>& hookMessages,
    const RunOptions& options, const std::optional<SessionSummaryCompaction>& given, const provider::Request& request) {
  if (!given || summary::IsEmpty(given->Content)) return std::nullopt;
  const SessionSummaryCompaction& record = *given;
  const auto last = sessionSummaryLastSummarizedIndex(messages, record.LastSummarizedMessageID);
  if (!last) return std::nullopt;
  const compact::SessionSummaryTail tail = compact::PlanSessionSummaryCompactTail(
      messages, static_cast<int64_t>(*last), compact::SessionSummaryCompactConfig{0, 0, 0});
  const std::string content = sessionSummaryCompactContent(record);
  if (content.empty()) return std::nullopt;
  // Adds up what would remain after compaction: the summary, the kept tail and the hook's
  // messages. The sum must be strictly below the automatic threshold, or the next pass could
  // trigger again straight away. With a threshold of 150000, parts of 10000, 138000 and 2000 reach
  // it exactly and are rejected.
  int64_t estimate = compact::EstimateMessageTokens(sessionSummaryMetaMessage(options.SessionID, content, record));
  for (const auto& m : tail.Messages) estimate += compact::EstimateMessageTokens(m);
  for (const auto& m : hookMessages) estimate += compact::EstimateMessageTokens(m);
  if (estimate >= compact::AutoCompactThreshold(autoCompactConfig(request.MaxTokens))) return std::nullopt;

  const protocol::ReceivedMessage boundary =
      compactBoundaryMessage(options.SessionID, request.Model, content, messages, kCompactTriggerAuto, kSessionMemory);
  const auto segment = sessionSummaryPreservedSegment(tail.Messages);
  return patchCompactMetadata(
      [&](Object& metadata) {
        metadata.Set("source", kSessionMemory);
        metadata.Set("suppressFollowUpQuestions", true);
        metadata.Set("recentMessagesPreserved", true);
        // Blank paths leave their keys out altogether, so a reader of the metadata should test for
        // presence.
        if (auto path = platform::TrimSpace(record.TranscriptPath); !path.empty()) metadata.Set("transcriptPath", path);
        if (auto path = platform::TrimSpace(record.SummaryPath); !path.empty()) metadata.Set("sessionMemoryPath", path);
        if (segment) metadata.Set("preservedSegment", *segment);
      },
      boundary);
}

// --- Automatic compaction.

platform::Result<bool> Loop::maybeAutoCompact(const platform::Context& ctx, const MessageEmitter& emitter,
                                              const RunOptions& options, const provider::Request& request) {
  // The checks run before any status is emitted, so a pass that declines is invisible to the user.
  if (!options.Provider) return false;
  // Taken before the compaction so that the recompaction details describe the previous one;
  // recordAutoCompactSuccess overwrites the live record at the end.
  const compact::AutoCompactTrackingState tracking = autoCompactTrackingSnapshot();
  if (tracking.ConsecutiveFailures >= compact::kAutoCompactMaxConsecutiveFailures) return false;
  const compact::AutoCompactConfig settings = autoCompactConfig(request.MaxTokens);
  const int64_t tokens = ProviderRequestMessages(request.Messages);
  if (!compact::ShouldAutoCompactTokenCount(tokens, config_.QuerySource(), 0, settings)) return false;
  // Copied only for a compaction that runs: most passes stay below the limit.
  const std::vector<protocol::ReceivedMessage> messages = conversation_->MutableMessages();
  // Capturing by reference works because the body is called before withCompactingStatus returns.
  return withCompactingStatus(options.SessionID, emitter, [&] {
    return runAutoCompact(ctx, emitter, options, request, tracking, messages);
  });
}

// Returns true only after the boundary has been emitted and recorded. A failed summary gives false
// and raises the failure count, whereas hook, emission and recording errors are returned without
// being counted.
platform::Result<bool> Loop::runAutoCompact(const platform::Context& ctx, const MessageEmitter& emitter,
                                            const RunOptions& options, const provider::Request& request,
                                            const compact::AutoCompactTrackingState& tracking,
                                            const std::vector<protocol::ReceivedMessage>& messages) {
  const compact::RecompactionInfo info =
      compact::BuildRecompactionInfo(config_.QuerySource(), tracking, autoCompactConfig(request.MaxTokens));
  auto hook = runPreCompactHook(ctx, kCompactTriggerAuto, Value(), options);
  if (!hook) return std::unexpected(hook.error());
  if (auto sent = emitEach(emitter, hook->Messages); !sent) return std::unexpected(sent.error());

  std::optional<SessionSummaryCompaction> record = options.SessionSummary;
  // The loader is called only when the options carry no summary of their own.
  if (!record && options.SessionSummaryLoader) record = options.SessionSummaryLoader(ctx);
  // The hook has to run before this point, because its messages are part of the size estimate.
  std::optional<protocol::ReceivedMessage> fromSessionSummary =
      sessionSummaryCompactBoundary(messages, hook->Messages, options, record, request);
  protocol::ReceivedMessage boundary;
  if (fromSessionSummary) {
    boundary = std::move(*fromSessionSummary);
  } else {
    auto summary = generateCompactSummaryWithPromptTooLongRetry(ctx, messages, kCompactSourceAuto, options, request,
                                                                hook->CustomInstructions);
    if (!summary) {
      // The summary error itself is dropped here: the turn continues with its uncompacted history,
      // and the count keeps a persistent failure from being retried on every pass.
      recordAutoCompactFailure();
      return false;
    }
    // Built from the messages actually summarised, which the retries may have shortened, and not
    // from the full copy.
    boundary = compactBoundaryMessage(options.SessionID, request.Model, summary->Text, summary->Summarized,
                                      kCompactTriggerAuto, "");
  }
  // Applied to both kinds of boundary, whether it came from the session summary or the provider.
  boundary = patchCompactMetadata(
      [&](Object& metadata) {
        metadata.Set("isRecompactionInChain", info.IsRecompactionInChain);
        metadata.Set("turnsSincePreviousCompact", info.TurnsSincePreviousCompact);
        metadata.Set("previousCompactTurnId", platform::TrimSpace(info.PreviousCompactTurnID));
        metadata.Set("autoCompactThreshold", info.AutoCompactThreshold);
        metadata.Set("querySource", platform::TrimSpace(info.QuerySource));
      },
      boundary);
  boundary = withCompactBoundaryHookMessages(hook->Messages, boundary);
  if (auto sent = emitCompactBoundaryMessage(emitter, boundary); !sent) return std::unexpected(sent.error());
  // The request measured here is the one from before the compaction. Charging it only after
  // recording means a failed compaction leaves the budget untouched.
  captureTaskBudgetRemainingFromRequest(request);
  recordAutoCompactSuccess();
  return true;
}

// --- Reactive compaction.

platform::Result<bool> Loop::maybeReactiveCompact(const platform::Context& ctx, const platform::Error& err,
                                                  const MessageEmitter& emitter, const RunOptions& options,
                                                  const provider::Request& request) {
  // Errors other than a context overflow give false, leaving the caller with its original error to
  // handle.
  if (!options.Provider || !provider::IsContextOverflowError(err)) return false;
  // Done before the enabled check, so the reported window is noted even when automatic compaction
  // is switched off.
  observeProviderContextWindow(err);
  if (!compact::IsAutoCompactEnabled(autoCompactConfig(request.MaxTokens))) return false;
  return withCompactingStatus(options.SessionID, emitter,
                              [&] { return runReactiveCompact(ctx, emitter, options, request); });
}

// Differs from the automatic run in going straight to the provider, without trying a session
// summary, and in not counting a failed summary. Its boundary carries the automatic trigger too;
// the reactive retry reason tells the two apart.
platform::Result<bool> Loop::runReactiveCompact(const platform::Context& ctx, const MessageEmitter& emitter,
                                                const RunOptions& options, const provider::Request& request) {
  const std::vector<protocol::ReceivedMessage> messages = conversation_->MutableMessages();
  auto hook = runPreCompactHook(ctx, kCompactTriggerAuto, Value(), options);
  if (!hook) return std::unexpected(hook.error());
  if (auto sent = emitEach(emitter, hook->Messages); !sent) return std::unexpected(sent.error());
  auto summary = generateCompactSummaryWithPromptTooLongRetry(ctx, messages, kCompactSourceReactive, options,
                                                              request, hook->CustomInstructions);
  if (!summary) return false;
  protocol::ReceivedMessage boundary =
      withCompactBoundaryHookMessages(hook->Messages,
                                      compactBoundaryMessage(options.SessionID, request.Model, summary->Text,
                                                             summary->Summarized, kCompactTriggerAuto,
                                                             kCompactReasonReactiveRetry));
  if (auto sent = emitCompactBoundaryMessage(emitter, boundary); !sent) return std::unexpected(sent.error());
  captureTaskBudgetRemainingFromRequest(request);
  // Marked only on success, after the boundary is recorded; the early returns above leave the mark
  // as it was.
  markReactiveCompactAttempted();
  // The record is cleared instead of marked as a success, so the next automatic compaction does
  // not treat this one as its predecessor.
  resetAutoCompactTracking();
  return true;
}

// --- Manual compaction.

platform::Result<void> Loop::ManualCompact(const platform::Context& ctx, std::string_view customInstructions,
                                           const MessageEmitter& emitter, const RunOptions& options) {
  // Unlike the other two paths, this one was asked for explicitly, so each reason for not
  // compacting is returned as an error.
  if (!options.Provider) return platform::Fail(std::string(kErrManualCompactNoProvider));
  if (!emitter) return platform::Fail(std::string(kErrManualCompactNoEmitter));
  // Preparing the request and checking for messages come before the status, so these failures do
  // not show a "compacting" state.
  auto request = prepareModelRequest(options);
  if (!request) return std::unexpected(request.error());
  const std::vector<protocol::ReceivedMessage> messages = conversation_->MutableMessages();
  if (messages.empty()) return platform::Fail(std::string(kErrManualCompactNoContext));
  auto compacted = withCompactingStatus(options.SessionID, emitter, [&]() -> platform::Result<bool> {
    // The hook sees the custom instructions as they were given; its own are merged in afterwards,
    // behind the caller's.
    auto hook = runPreCompactHook(ctx, kCompactTriggerManual, Value(std::string(customInstructions)), options);
    if (!hook) return std::unexpected(hook.error());
    if (auto sent = emitEach(emitter, hook->Messages); !sent) return std::unexpected(sent.error());
    const std::string merged =
        mergeCompactInstructions({std::string(customInstructions), hook->CustomInstructions});
    auto summary =
        generateCompactSummaryWithPromptTooLongRetry(ctx, messages, kCompactSourceManual, options, *request, merged);
    // The summary error reaches the caller and does not raise the automatic failure count.
    if (!summary) return std::unexpected(summary.error());
    protocol::ReceivedMessage boundary = withCompactBoundaryHookMessages(
        hook->Messages, compactBoundaryMessage(options.SessionID, request->Model, summary->Text, summary->Summarized,
                                               kCompactTriggerManual, kCompactSourceManual));
    if (auto sent = emitCompactBoundaryMessage(emitter, boundary); !sent) return std::unexpected(sent.error());
    captureTaskBudgetRemainingFromRequest(*request);
    resetAutoCompactTracking();
    return true;
  });
  // The body yields either true or an error, so the flag itself carries nothing further to report.
  if (!compacted) return std::unexpected(compacted.error());
  return {};
}

}  // namespace quarn::loop
