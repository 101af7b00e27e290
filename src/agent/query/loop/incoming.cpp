#include "agent/query/loop/incoming.h"

#include "agent/query/loop/loop.h"

namespace quarn::loop {

// The least handling: record everything the host may see, show it, keep
// attachments recorded but unshown, and the transport's own events unshown
// unless partial messages are asked for.
platform::Result<IncomingDecision> Loop::HandleIncoming(const protocol::ReceivedMessage& message) {
  IncomingDecision decision;
  if (message.Type == protocol::kMessageStreamRequestStart) return decision;
  if (message.Type == protocol::kMessageStreamEvent) {
    decision.Apply = true;
    decision.Emit = config_.IncludePartialMessages;
    return decision;
  }
  if (auto recorded = conversation_->RecordMessage(message); !recorded) {
    return std::unexpected(recorded.error());
  }
  decision.Apply = true;
  decision.Emit = message.Type != protocol::kMessageAttachment;
  return decision;
}

platform::Result<TokenBudgetContinuation> Loop::MaybeTokenBudgetContinuation(
    std::string_view, const jsonvalue::Object&) {
  return TokenBudgetContinuation{};
}

// Manual compaction comes with the compaction engine.
platform::Result<void> Loop::ManualCompact(const platform::Context&, std::string_view,
                                           const MessageEmitter&, const RunOptions&) {
  return platform::Fail("query: manual compaction is not available in this build");
}

}  // namespace quarn::loop
