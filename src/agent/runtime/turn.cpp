// The least turn of the runtime: the loop prepares, runs and records; no
// lifecycle or Stop hooks, no local answers and no continuations yet.

#include "agent/runtime/turn.h"

#include "agent/runtime/runtime.h"
#include "platform/text/text.h"

namespace quarn::runtime {

namespace {
constexpr std::string_view kErrNoLoop = "runtime: query loop is not initialized";
constexpr std::string_view kErrNoEmitter = "runtime: message emitter is required";
}  // namespace

platform::Result<PreparedOutbound> Runtime::PrepareOutbound(const jsonvalue::Object& message,
                                                            std::string_view sessionID) {
  if (!query_) return platform::Fail(std::string(kErrNoLoop));
  auto prepared = query_->PrepareOutbound(message, sessionID);
  if (!prepared) return std::unexpected(prepared.error());
  return PreparedOutbound{.Prepared = std::move(*prepared)};
}

platform::Result<jsonvalue::Object> Runtime::PrepareOutboundMessage(
    const jsonvalue::Object& message, std::string_view sessionID) {
  auto prepared = PrepareOutbound(message, sessionID);
  if (!prepared) return std::unexpected(prepared.error());
  return std::move(prepared->Prepared);
}

platform::Result<jsonvalue::Object> Runtime::PrepareContinuationMessage(
    const jsonvalue::Object& payload, std::string_view sessionID) {
  if (!query_) return platform::Fail(std::string(kErrNoLoop));
  return query_->PrepareContinuationOutbound(payload, sessionID);
}

platform::Result<loop::QueryResult> Runtime::RunQuery(const platform::Context& ctx,
                                                      const loop::MessageEmitter& emitter,
                                                      const QueryConfig& query) {
  if (!query_) return platform::Fail(std::string(kErrNoLoop));
  if (!emitter) return platform::Fail(std::string(kErrNoEmitter));
  loop::RunOptions options;
  options.Provider = query.Provider;
  options.SessionID = platform::TrimSpace(query.SessionID);
  options.MaxTurns = query.MaxTurns;
  options.MaxThinkingTokens = query.MaxThinkingTokens;
  options.MaxOutputTokens = query.MaxOutputTokens;
  options.DisableTools = query.DisableTools;
  return query_->Run(ctx, emitter, options);
}

platform::Result<void> Runtime::CompactSessionNow(const platform::Context& ctx,
                                                  std::string_view customInstructions,
                                                  const loop::MessageEmitter& emitter,
                                                  const QueryConfig& query) {
  if (!query_) return platform::Fail(std::string(kErrNoLoop));
  if (!emitter) return platform::Fail(std::string(kErrNoEmitter));
  loop::RunOptions options;
  options.Provider = query.Provider;
  options.SessionID = platform::TrimSpace(query.SessionID);
  return query_->ManualCompact(ctx, customInstructions, emitter, options);
}

platform::Result<DispatchDecision> Runtime::DispatchReceivedMessage(
    const protocol::ReceivedMessage& message) {
  if (message.Type == protocol::kMessageTombstone) {
    if (!conversation_) return DispatchDecision{};
    if (auto applied = conversation_->ApplyTombstone(message); !applied) {
      return std::unexpected(applied.error());
    }
    return DispatchDecision{};
  }
  if (!query_) return platform::Fail(std::string(kErrNoLoop));
  auto incoming = query_->HandleIncoming(message);
  if (!incoming) return std::unexpected(incoming.error());
  return DispatchDecision{.Emit = incoming->Emit,
                          .Before = std::move(incoming->Before),
                          .After = std::move(incoming->After),
                          .Continuations = std::move(incoming->Continuations),
                          .Replacement = std::move(incoming->Replacement)};
}

platform::Result<void> Runtime::RecordLocalMessage(const protocol::ReceivedMessage& message) {
  if (!conversation_) return {};
  return conversation_->RecordMessage(message);
}

void Runtime::SeedLocalMessages(const std::vector<protocol::ReceivedMessage>& messages) {
  if (conversation_) conversation_->SeedLoadedMessages(messages);
}

}  // namespace quarn::runtime
