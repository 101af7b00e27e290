#pragma once

// The post-turn summary of each model answer and the tool-use summary of each
// tool batch. The session's runners do the summarising on background tasks;
// the turn loop collects each one message at a fixed later point, waiting
// without a limit of its own until the run's context ends. A failed or empty
// summary gives nothing and is not retried.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/query/loop/loop.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/queue/queue.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "tool/tool.h"

namespace quarn::platform {
class TaskPool;
}  // namespace quarn::platform

namespace quarn::loop {

inline constexpr std::string_view kPostTurnSummaryIDPrefix = "post-turn-summary-";
inline constexpr std::string_view kToolUseSummaryIDPrefix = "tool-use-summary-";
inline constexpr std::string_view kPostTurnStatusCompleted = "completed";

// What a summary task hands back: the message, when one was produced.
struct SummaryOutcome {
  protocol::ReceivedMessage Message;
  bool OK = false;
};
using PostTurnSummaryOutcome = SummaryOutcome;
using ToolUseSummaryOutcome = SummaryOutcome;

// A summary running beside the turn loop. Its task holds the other end of the
// one-slot queue and nothing of the loop, so a late result reaches nobody.
class PendingSummary {
 public:
  PendingSummary(std::shared_ptr<platform::BoundedQueue<SummaryOutcome>> done,
                 platform::CancelFunc cancel)
      : done_(std::move(done)), cancel_(std::move(cancel)) {}

  // Waits for the outcome or for |ctx| to end, whichever comes first; the
  // message when one was produced.
  std::optional<protocol::ReceivedMessage> consume(const platform::Context& ctx);
  // Cancels the summary's own context; nothing for a summary without one.
  void stop() const { cancel_(); }

 private:
  std::shared_ptr<platform::BoundedQueue<SummaryOutcome>> done_;
  platform::CancelFunc cancel_;
};
using PendingPostTurnSummary = PendingSummary;
using PendingToolUseSummary = PendingSummary;

// The trimmed uuid of the newest "assistant" message that has one.
std::string lastAssistantMessageUUID(const std::vector<protocol::ReceivedMessage>& messages);
// One of "completed", "failed", "blocked", "waiting", "review_ready" as
// given (after trimming); anything else "completed".
std::string normalizePostTurnStatusCategory(std::string_view category);
// The trimmed non-blank URLs in order; never null.
jsonvalue::List normalizedPostTurnArtifactURLs(const std::vector<std::string>& urls);
// The "post_turn_summary" system message; none without a summarised uuid.
std::optional<protocol::ReceivedMessage> postTurnSummaryMessage(
    std::string_view sessionID, std::string_view summarizesUUID,
    const PostTurnSummaryResult& result);

// Child agents off the main thread get no tool-use summaries.
bool toolUseSummaryAllowed(const PermissionContext& permissions);
// The result stands for a tool use whose input could not be read.
bool isInternalRecoveryToolResult(const tool::ExecutionResult& result);
// The "content" of the first tool_result block of a tool-result message
// object: absent inside the optional when the block has none; none when there
// is no such block.
std::optional<jsonvalue::Value> toolResultContentFromRawMessage(const jsonvalue::Object& message);
// What the summariser sees of a tool's result; absent when nothing.
jsonvalue::Value toolUseSummaryOutput(const tool::ExecutionResult& result);
// The request and the tool-use ids it covers, in execution-result order.
std::pair<ToolUseSummaryRequest, std::vector<std::string>> buildToolUseSummaryRequest(
    std::string_view sessionID, std::string_view lastAssistantText,
    std::string_view languageContext,
    const std::vector<std::shared_ptr<const tool::ExecutionResult>>& results);
// The "tool_use_summary" message; none for a blank summary or no ids.
std::optional<protocol::ReceivedMessage> toolUseSummaryMessage(
    std::string_view sessionID, std::string_view summary, const std::vector<std::string>& ids);
// The text of the newest user message that is neither meta nor synthetic and
// not blank: its non-blank text blocks joined with line feeds, trimmed.
std::string latestToolUseSummaryLanguageContext(
    context::MessageView messages);

// Starts the post-turn summary of an answer on |pool| under the run's
// context; none without a runner, without assistant messages or uuid, or
// when the pool is full.
std::optional<PendingPostTurnSummary> startPendingPostTurnSummary(
    platform::TaskPool& pool, const platform::Context& ctx, const PostTurnSummaryRunner& runner,
    std::string_view sessionID, std::string_view model, std::string_view assistantText,
    const std::vector<protocol::ReceivedMessage>& assistantMessages,
    const std::vector<protocol::ReceivedMessage>& messages);
// Starts the tool-use summary of a batch under a child of |ctx| that the
// caller stops; none when nothing of the batch can be summarised.
std::optional<PendingToolUseSummary> startPendingToolUseSummary(
    platform::TaskPool& pool, const platform::Context& ctx, const ToolUseSummaryRunner& runner,
    std::string_view sessionID, std::string_view lastAssistantText,
    std::string_view languageContext,
    const std::vector<std::shared_ptr<const tool::ExecutionResult>>& results,
    const PermissionContext& permissions);

// Empty |pending|, wait for its message and emit it; the error is the
// emitter's. The tool-use summary is stopped afterwards whatever happened.
platform::Result<void> emitPendingPostTurnSummary(const platform::Context& ctx,
                                                  std::optional<PendingPostTurnSummary>& pending,
                                                  const MessageEmitter& emitter);
platform::Result<void> emitPendingToolUseSummary(const platform::Context& ctx,
                                                 std::optional<PendingToolUseSummary>& pending,
                                                 const MessageEmitter& emitter);

}  // namespace quarn::loop
