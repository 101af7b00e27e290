/*
 * Closes out a query that is interrupted or hits a turn or budget limit, so that tool calls still
 * waiting for an answer get a synthetic result. On an interrupt, pending calls held by the loop
 * are drained first, then the assistant messages are scanned for calls still unanswered; a shared
 * set of answered IDs links the two passes. The limit checks return an empty optional when the
 * query may go on, a filled QueryResult when it must stop, and an error when emitting fails.
 */
#include "agent/query/loop/bookkeeping.h"
#include "agent/query/loop/internal.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/synthetic.h"
#include "agent/query/loop/usage.h"
#include "agent/query/cancellation.h"
#include "platform/text/text.h"

namespace quarn::loop {

ToolResultIDSet toolResultIDSet(const std::vector<protocol::ReceivedMessage>& messages) {
  ToolResultIDSet out;
  return markToolResultIDs(out, messages);
}

// Adds to the caller's set in place and returns that same set, so IDs already in it are kept and
// repeats collapse.
ToolResultIDSet& markToolResultIDs(ToolResultIDSet& set,
                                   const std::vector<protocol::ReceivedMessage>& messages) {
  for (const auto& message : messages) {
    for (auto& id : extractAllToolResultIDs(message)) set.insert(std::move(id));
  }
  return set;
}

// Builds one result per tool call whose trimmed ID is neither empty nor in answered. Each ID
// handled is added to answered, so a call that appears in two messages, or a second pass with the
// same set, yields no duplicate.
std::vector<protocol::ReceivedMessage> missingToolResultsFromAssistantMessages(
    const std::vector<protocol::ReceivedMessage>& messages, std::string_view text,
    ToolResultIDSet& answered) {
  std::vector<protocol::ReceivedMessage> out;
  for (const auto& message : messages) {
    const auto* assistant = message.Assistant();
    if (!assistant) continue;
    std::string assistantUUID = platform::TrimSpace(message.UUID);
    // A blank UUID falls back to the ID of the inner message, so the result can still refer to its
    // assistant message.
    if (assistantUUID.empty()) assistantUUID = platform::TrimSpace(assistant->Message.ID);
    for (const auto& block : assistant->Message.Content) {
      auto use = protocol::AsToolUseBlock(block);
      if (!use) continue;
      std::string id = platform::TrimSpace(use->ID);
      if (id.empty() || answered.contains(id)) continue;
      out.push_back(buildMissingToolResultMessage(
          text, PendingToolUse{assistantUUID, message.SessionID, id, use->Name,
                               toolUseBlockInput(*use), extractReadToolPath(*use)}));
      // The move must come after the push above, which still copies id.
      answered.insert(std::move(id));
    }
  }
  return out;
}

platform::Result<ToolResultIDSet> Loop::emitMissingToolResults(std::string_view text,
                                                               const MessageEmitter& emitter) {
  std::vector<protocol::ReceivedMessage> drained;
  {
    // Draining and syncing the turn state share one lock scope, so other holders of mu_ don't see
    // one without the other. The lock ends before the emitter runs.
    std::lock_guard lock(mu_);
    drained = drainMissingToolResultsLocked(text);
    syncTurnStateLocked();
  }
  ToolResultIDSet ids = toolResultIDSet(drained);
  if (auto result = emitStatefulMessages(emitter, drained); !result) {
    return std::unexpected(result.error());
  }
  return ids;
}

platform::Result<void> Loop::emitInterruptedToolResults(
    const std::vector<protocol::ReceivedMessage>& assistantMessages, ToolResultIDSet& answered,
    const MessageEmitter& emitter) {
  auto drained = emitMissingToolResults(kInterruptedByUser, emitter);
  if (!drained) return std::unexpected(drained.error());
  // These IDs must be recorded before the scan below; otherwise a call just answered by the drain
  // would get a second result.
  answered.insert(drained->begin(), drained->end());
  const auto synthesized =
      missingToolResultsFromAssistantMessages(assistantMessages, kInterruptedByUser, answered);
  return emitStatefulMessages(emitter, synthesized);
}

// Stops at the first emit error, leaving the later steps undone. The order is tool results, then
// the interruption message, then the turn limit notice, which is sent only when the interrupt came
// after tools.
platform::Result<void> Loop::emitInterruptCleanup(
    const platform::Context& ctx, StreamingScheduler* scheduler,
    const std::vector<protocol::ReceivedMessage>& assistantMessages, ToolResultIDSet& answered,
    bool afterTools, const RunOptions& options, int64_t currentTurn,
    const MessageEmitter& emitter) {
  // Discarded first, so no further tool result can arrive during the
  // clean-up.
  if (scheduler) scheduler->Discard();
  if (auto r = emitInterruptedToolResults(assistantMessages, answered, emitter); !r) return r;
  // A submit interrupt gets its tool results but no user interruption message.
  if (!query::IsSubmitInterrupt(ctx)) {
    if (auto r = emitStatefulMessage(emitter, userInterruptionMessage(options.SessionID, afterTools));
        !r) {
      return r;
    }
  }
  if (!afterTools) return {};
  return maybeEmitMaxTurnsReachedOnAbort(currentTurn, emitter, options);
}

namespace {

// A MaxTurns of zero or less means no limit. With MaxTurns 3, turn 3 still passes and turn 4 trips
// the limit, so currentTurn must be the turn about to start for exactly three to run.
bool turnLimitReached(int64_t currentTurn, const RunOptions& options) {
  return options.MaxTurns > 0 && currentTurn > options.MaxTurns;
}

// The result of a query that a limit ended after its terminal message.
QueryResult limitResult(int64_t currentTurn, std::string_view model, std::string_view text,
                        const jsonvalue::Value& stopReason, const jsonvalue::Object& usage) {
  // Cost, per-model usage and permission denials are left unset here; applyQueryResultState fills
  // them in.
  return QueryResult{.Model = std::string(model),
                     .NumTurns = currentTurn,
                     .Result = std::string(text),
                     .StopReason = stopReason,
                     .Stopped = true,
                     .Usage = jsonvalue::CloneMap(usage)};
}

}  // namespace

platform::Result<std::optional<QueryResult>> Loop::maybeEmitMaxTurnsReached(
    int64_t currentTurn, std::string_view model, std::string_view text,
    const jsonvalue::Value& stopReason, const jsonvalue::Object& usage, const RunOptions& options,
    const QueryCostState& cost, const MessageEmitter& emitter) {
  if (!turnLimitReached(currentTurn, options)) return std::optional<QueryResult>();
  if (auto r = emitStatefulMessage(
          emitter, maxTurnsReachedAttachment(options.SessionID, options.MaxTurns, currentTurn));
      !r) {
    return std::unexpected(r.error());
  }
  return std::optional<QueryResult>(applyQueryResultState(
      cost, limitResult(currentTurn, model, text, stopReason, usage)));
}

// Same check and attachment as maybeEmitMaxTurnsReached, but without a QueryResult, so the caller
// learns only whether emitting failed.
platform::Result<void> Loop::maybeEmitMaxTurnsReachedOnAbort(int64_t currentTurn,
                                                             const MessageEmitter& emitter,
                                                             const RunOptions& options) {
  if (!turnLimitReached(currentTurn, options)) return {};
  return emitStatefulMessage(
      emitter, maxTurnsReachedAttachment(options.SessionID, options.MaxTurns, currentTurn));
}

platform::Result<std::optional<QueryResult>> Loop::maybeEmitMaxBudgetReached(
    int64_t currentTurn, std::string_view model, std::string_view text,
    const jsonvalue::Value& stopReason, const jsonvalue::Object& usage, const RunOptions& options,
    const QueryCostState& cost, const MessageEmitter& emitter) {
  const double budget = conversation_->Model().Clone().MaxBudgetUSD;
  // Written as a negation so that a NaN budget counts as no limit, just like zero or a negative
  // one. Unlike the turn limit, reaching the value is enough: with a budget of 5.0, a cost of 4.99
  // goes on and 5.0 stops.
  if (!(budget > 0) || cost.TotalCostUSD < budget) return std::optional<QueryResult>();
  const auto denials = conversation_->PermissionDenials();
  const auto message = maxBudgetReachedResult(options.SessionID, model, currentTurn, text,
                                              stopReason, budget, usage, cost, denials);
  // Calls the emitter directly, and an empty one is skipped; the stopped result is returned either
  // way.
  if (emitter) {
    if (auto r = emitter(message); !r) return std::unexpected(r.error());
  }
  return std::optional<QueryResult>(applyQueryResultState(
      cost, limitResult(currentTurn, model, text, stopReason, usage)));
}

// Overwrites these three fields on its own copy of the result and leaves the rest as passed in.
QueryResult Loop::applyQueryResultState(const QueryCostState& cost, QueryResult result) {
  result.ModelUsage = cost.usage();
  result.TotalCostUSD = cost.TotalCostUSD;
  result.PermissionDenials = conversation_->PermissionDenials();
  return result;
}

}  // namespace quarn::loop
