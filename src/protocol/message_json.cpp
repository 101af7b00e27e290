// The own JSON form of received messages, used for messages that carry no
// raw object.

#include <utility>

#include "protocol/internal.h"
#include "quarn/protocol/message.h"

namespace quarn::protocol {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace internal {

Object EnvelopeToMap(const ConversationEnvelope& e) {
  MapWriter w(7);
  w.Text("id", e.id).Text("role", e.role).Text("model", e.model);
  if (!e.content.empty()) {
    List blocks = List::New(e.content.size());
    for (const auto& b : e.content) blocks.Append(Value(b.ToMap()));
    w.Always("content", Value(std::move(blocks)));
  }
  return w.Map("usage", e.usage)
      .Any("stop_reason", e.stopReason)
      .Map("additional", e.additional)
      .Done();
}

namespace {

struct PayloadWriter {
  MapWriter& out;

  void operator()(const std::monostate&) const {}
  void operator()(const UserMessage& m) const {
    out.Always("user", Value(MapWriter(8)
                                 .Always("message", Value(EnvelopeToMap(m.message)))
                                 .Flag("is_meta", m.isMeta)
                                 .Flag("is_replay", m.isReplay)
                                 .Flag("is_synthetic", m.isSynthetic)
                                 .Any("tool_use_result", m.toolUseResult)
                                 .Text("priority", m.priority)
                                 .Text("timestamp", m.timestamp)
                                 .OptText("parent_tool_use_id", m.parentToolUseId)
                                 .Done()));
  }
  void operator()(const AssistantMessage& m) const {
    out.Always("assistant", Value(MapWriter(6)
                                      .Always("message", Value(EnvelopeToMap(m.message)))
                                      .Text("error", m.error)
                                      .Text("api_error", m.apiError)
                                      .Text("error_details", m.errorDetails)
                                      .Flag("is_api_error_message", m.isApiError)
                                      .OptText("parent_tool_use_id", m.parentToolUseId)
                                      .Done()));
  }
  void operator()(const TombstoneMessage& m) const {
    out.Always("tombstone", Value(MapWriter(4)
                                      .Map("message", m.message)
                                      .Text("message_session_id", m.messageSessionId)
                                      .Text("message_type", m.messageType)
                                      .Text("message_uuid", m.messageUuid)
                                      .Done()));
  }
  void operator()(const AttachmentMessage& m) const {
    out.Always("attachment", Value(MapWriter(21)
                                       .Text("type", m.type)
                                       .Any("content", m.content)
                                       .Any("data", m.data)
                                       .Text("message", m.message)
                                       .Text("prompt", m.prompt)
                                       .Any("prompt_raw", m.promptRaw)
                                       .Text("source_uuid", m.sourceUuid)
                                       .Text("tool_use_id", m.toolUseId)
                                       .Text("hook_name", m.hookName)
                                       .Text("hook_event", m.hookEvent)
                                       .Text("command", m.command)
                                       .Text("command_mode", m.commandMode)
                                       .Text("stdout", m.stdOut)
                                       .Text("stderr", m.stdErr)
                                       .OptInt("exit_code", m.exitCode)
                                       .OptInt("duration_ms", m.durationMs)
                                       .Int("turn_count", m.turnCount)
                                       .Int("max_turns", m.maxTurns)
                                       .Flag("is_meta", m.isMeta)
                                       .Map("origin", m.origin)
                                       .Map("additional", m.additional)
                                       .Done()));
  }
  void operator()(const SystemMessage& m) const { out.Always("system", Value(m.ToMap())); }
  void operator()(const ResultMessage& m) const { out.Always("result", Value(m.ToMap())); }
  void operator()(const StreamEvent& m) const {
    out.Always("stream", Value(MapWriter(2).Any("event", m.event).Map("data", m.data).Done()));
  }
  void operator()(const ToolProgressMessage& m) const {
    out.Always("tool_progress", Value(MapWriter(6)
                                          .Text("tool_use_id", m.toolUseId)
                                          .Text("tool_name", m.toolName)
                                          .OptText("parent_tool_use_id", m.parentToolUseId)
                                          .Float("elapsed_time_seconds", m.elapsedTimeSeconds)
                                          .Text("task_id", m.taskId)
                                          .Map("additional", m.additional)
                                          .Done()));
  }
  void operator()(const ToolUseSummaryMessage& m) const {
    out.Always("tool_use_summary", Value(MapWriter(3)
                                             .Text("summary", m.summary)
                                             .Texts("preceding_tool_use_ids", m.precedingToolUseIds)
                                             .Map("additional", m.additional)
                                             .Done()));
  }
  void operator()(const RateLimitEvent& m) const {
    out.Always("rate_limit", Value(MapWriter(1).Map("rate_limit_info", m.rateLimitInfo).Done()));
  }
  void operator()(const TaskStartedMessage& m) const { PutTask(out, m); }
  void operator()(const TaskProgressMessage& m) const { PutTask(out, m); }
  void operator()(const TaskNotificationMessage& m) const { PutTask(out, m); }
  void operator()(const PromptSuggestionMessage& m) const {
    out.Always("prompt_suggestion", Value(MapWriter(1).Text("suggestion", m.suggestion).Done()));
  }
  void operator()(const AuthStatusMessage& m) const {
    out.Always("auth_status", Value(MapWriter(4)
                                        .Flag("is_authenticating", m.isAuthenticating)
                                        .Texts("output", m.output)
                                        .Text("error", m.error)
                                        .Map("additional", m.additional)
                                        .Done()));
  }
};

}  // namespace
}  // namespace internal

Object ReceivedMessage::ToMap() const {
  internal::MapWriter w(8);
  w.Always("type", Value(type))
      .Text("subtype", subtype)
      .Text("session_id", sessionId)
      .Text("uuid", uuid)
      .OptText("parent_tool_use_id", parentToolUseId);
  if (payload) {
    std::visit(internal::PayloadWriter{w}, *payload);
    // A system message with a task subtype also carries the task payload at
    // the top level.
    if (const SystemMessage* s = System()) internal::PutSystemTask(w, *s);
  }
  w.Map("raw", raw);
  return w.Done();
}

}  // namespace quarn::protocol
