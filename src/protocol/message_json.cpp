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

// Shared by the user and assistant payloads, so a key changed here changes both. The content
// blocks are turned into maps one by one, in their stored order.
Object EnvelopeToMap(const ConversationEnvelope& e) {
  // The 7 matches the seven keys this function can write, content included. Keep the two in step
  // when adding a field.
  MapWriter w(7);
  w.Text("id", e.ID).Text("role", e.Role).Text("model", e.Model);
  // An envelope with no blocks skips this step instead of writing an empty list. Two blocks give a
  // list of two maps, while zero blocks add no content key, so a reader of the map must accept a
  // missing content.
  if (!e.Content.empty()) {
    List blocks = List::New(e.Content.size());
    for (const auto& b : e.Content) blocks.Append(Value(b.ToMap()));
    // The list is moved into the value, so blocks must not be used after this.
    w.Always("content", Value(std::move(blocks)));
  }
  return w.Map("usage", e.Usage)
      .Any("stop_reason", e.StopReason)
      .Map("additional", e.Additional)
      .Done();
}

namespace {

// Visitor for the payload variant: overload resolution picks the function for the held type, which
// writes into the outer map. A new alternative that matches no overload stops the build at
// std::visit, so add its overload here.
struct PayloadWriter {
  // Borrowed from ReceivedMessage::ToMap, so the visitor must not outlive that writer. The const
  // call operators can still write, because const does not reach through a reference.
  MapWriter& out;

  // An empty variant adds nothing, but std::visit still needs a function to call for it.
  void operator()(const std::monostate&) const {}
  // Unwraps an alternative that is held out of line and dispatches again on the inner type. The
  // plain overloads further down are found too, since member bodies see the whole struct.
  template <class T>
  void operator()(const OutOfLine<T>& m) const {
    (*this)(m.get());
  }
  // The inner map is finished by Done before the outer call stores it under the user key. This
  // parent_tool_use_id comes from the payload and sits inside user, apart from the one ToMap
  // writes at the top level from the message itself.
  void operator()(const UserMessage& m) const {
    out.Always("user", Value(MapWriter(8)
                                 .Always("message", Value(EnvelopeToMap(m.Message)))
                                 .Flag("is_meta", m.IsMeta)
                                 .Flag("is_replay", m.IsReplay)
                                 .Flag("is_synthetic", m.IsSynthetic)
                                 .Any("tool_use_result", m.ToolUseResult)
                                 .Text("priority", m.Priority)
                                 .Text("timestamp", m.Timestamp)
                                 .OptText("parent_tool_use_id", m.ParentToolUseID)
                                 .Done()));
  }
  // The envelope lands one level down, so the model name is found at assistant.message.model. The
  // error fields stay beside message, not inside it.
  void operator()(const AssistantMessage& m) const {
    out.Always("assistant", Value(MapWriter(6)
                                      .Always("message", Value(EnvelopeToMap(m.Message)))
                                      .Text("error", m.Error)
                                      .Text("api_error", m.APIError)
                                      .Text("error_details", m.ErrorDetails)
                                      .Flag("is_api_error_message", m.IsAPIError)
                                      .OptText("parent_tool_use_id", m.ParentToolUseID)
                                      .Done()));
  }
  // Unlike the user and assistant cases, message is handed over as a map here and does not go
  // through EnvelopeToMap.
  void operator()(const TombstoneMessage& m) const {
    out.Always("tombstone", Value(MapWriter(4)
                                      .Map("message", m.Message)
                                      .Text("message_session_id", m.MessageSessionID)
                                      .Text("message_type", m.MessageType)
                                      .Text("message_uuid", m.MessageUUID)
                                      .Done()));
  }
  // One flat record serves every attachment type, so hook, command and turn fields share a level.
  // Here message is plain text, not a nested envelope, and prompt and prompt_raw are separate
  // fields, one text and one of any JSON kind.
  void operator()(const AttachmentMessage& m) const {
    out.Always("attachment", Value(MapWriter(21)
                                       .Text("type", m.Type)
                                       .Any("content", m.Content)
                                       .Any("data", m.Data)
                                       .Text("message", m.Message)
                                       .Text("prompt", m.Prompt)
                                       .Any("prompt_raw", m.PromptRaw)
                                       .Text("source_uuid", m.SourceUUID)
                                       .Text("tool_use_id", m.ToolUseID)
                                       .Text("hook_name", m.HookName)
                                       .Text("hook_event", m.HookEvent)
                                       .Text("command", m.Command)
                                       .Text("command_mode", m.CommandMode)
                                       .Text("stdout", m.Stdout)
                                       .Text("stderr", m.Stderr)
                                       .OptInt("exit_code", m.ExitCode)
                                       .OptInt("duration_ms", m.DurationMS)
                                       .Int("turn_count", m.TurnCount)
                                       .Int("max_turns", m.MaxTurns)
                                       .Flag("is_meta", m.IsMeta)
                                       .Map("origin", m.Origin)
                                       .Map("additional", m.Additional)
                                       .Done()));
  }
  // The type builds its own map. For this payload ToMap also calls PutSystemTask after the visit.
  void operator()(const SystemMessage& m) const { out.Always("system", Value(m.ToMap())); }
  void operator()(const ResultMessage& m) const { out.Always("result", Value(m.ToMap())); }
  void operator()(const StreamEvent& m) const {
    out.Always("stream", Value(MapWriter(2).Any("event", m.Event).Map("data", m.Data).Done()));
  }
  void operator()(const ToolProgressMessage& m) const {
    out.Always("tool_progress", Value(MapWriter(6)
                                          .Text("tool_use_id", m.ToolUseID)
                                          .Text("tool_name", m.ToolName)
                                          .OptText("parent_tool_use_id", m.ParentToolUseID)
                                          .Float("elapsed_time_seconds", m.ElapsedTimeSeconds)
                                          .Text("task_id", m.TaskID)
                                          .Map("additional", m.Additional)
                                          .Done()));
  }
  void operator()(const ToolUseSummaryMessage& m) const {
    out.Always("tool_use_summary", Value(MapWriter(3)
                                             .Text("summary", m.Summary)
                                             .Texts("preceding_tool_use_ids", m.PrecedingToolUseIDs)
                                             .Map("additional", m.Additional)
                                             .Done()));
  }
  // Two levels are written, so an entry named status in the info map would end up at
  // rate_limit.rate_limit_info.status.
  void operator()(const RateLimitEvent& m) const {
    out.Always("rate_limit", Value(MapWriter(1).Map("rate_limit_info", m.RateLimitInfo).Done()));
  }
  // The three task kinds hand the outer writer itself to PutTask, with no key chosen here, so the
  // keys they use are settled in that helper.
  void operator()(const TaskStartedMessage& m) const { PutTask(out, m); }
  void operator()(const TaskProgressMessage& m) const { PutTask(out, m); }
  void operator()(const TaskNotificationMessage& m) const { PutTask(out, m); }
  void operator()(const PromptSuggestionMessage& m) const {
    out.Always("prompt_suggestion", Value(MapWriter(1).Text("suggestion", m.Suggestion).Done()));
  }
  void operator()(const AuthStatusMessage& m) const {
    out.Always("auth_status", Value(MapWriter(4)
                                        .Flag("is_authenticating", m.IsAuthenticating)
                                        .Texts("output", m.Output)
                                        .Text("error", m.Error)
                                        .Map("additional", m.Additional)
                                        .Done()));
  }
};

}  // namespace
}  // namespace internal

// Writes the shared header fields first, then the payload, then the raw object, all into one map.
Object ReceivedMessage::ToMap() const {
  // Five header keys, one payload key and raw make seven, which leaves one of the 8 for the task
  // payload.
  internal::MapWriter w(8);
  w.Always("type", Value(Type))
      .Text("subtype", Subtype)
      .Text("session_id", SessionID)
      .Text("uuid", UUID)
      .OptText("parent_tool_use_id", ParentToolUseID);
  // With no payload the map holds just the header fields and whatever raw adds.
  if (Payload) {
    std::visit(internal::PayloadWriter{w}, *Payload);
    // A system message with a task subtype also carries the task payload at
    // the top level.
    if (const SystemMessage* s = System()) internal::PutSystemTask(w, *s);
  }
  // Kept outside the payload check, so the raw object is handled even when nothing was decoded
  // into a payload.
  w.Map("raw", Raw);
  return w.Done();
}

}  // namespace quarn::protocol
