/*
 * Turns outgoing messages into JSON objects and builds the answers to elicitations. Encoding
 * visits the message variant and lets the held type write itself, with the session id passed
 * along. Answers go through a normalizer, so a caller's action text ends up as accept, decline or
 * cancel.
 */
#include "quarn/protocol/outbound.h"

#include <utility>

#include "platform/text/text.h"

namespace quarn::protocol {

using jsonvalue::Object;
using jsonvalue::Value;

Object UserTextMessage::Encode(std::string_view sessionId) const {
  Object out = Object::New(4);
  out.Set("type", Value("user"));
  // The key is set in both cases; without a parent it holds a default Value.
  out.Set("parent_tool_use_id", ParentToolUseID ? Value(*ParentToolUseID) : Value());
  out.Set("message", Value(Object{{"role", Value("user")}, {"content", Value(Text)}}));
  if (!sessionId.empty()) out.Set("session_id", Value(sessionId));
  return out;
}

Object RawMessage::Encode(std::string_view sessionId) const {
  // Works on a copy, so adding the session id below leaves Payload as it was.
  Object out = Payload.empty() ? Object::New() : jsonvalue::CloneMap(Payload);
  // An existing session id, even an empty one, is the sender's choice.
  if (!sessionId.empty() && out.Get("session_id").IsAbsent()) {
    out.Set("session_id", Value(sessionId));
  }
  return out;
}

RawMessage NewRawMessage(const Object& object) {
  return RawMessage{object.empty() ? Object::New() : jsonvalue::CloneMap(object)};
}

Object EncodeOutboundMessage(const OutboundMessage& message, std::string_view sessionId) {
  return std::visit([&](const auto& m) { return m.Encode(sessionId); }, message);
}

std::string NormalizeElicitationAction(std::string_view action) {
  std::string_view trimmed = platform::TrimSpaceView(action);
  // Surrounding space is dropped, but the match is otherwise exact. Anything else gives an empty
  // string.
  if (trimmed == kElicitationAccept || trimmed == kElicitationDecline ||
      trimmed == kElicitationCancel) {
    return std::string(trimmed);
  }
  return {};
}

ElicitationResponse NormalizeElicitationResponse(std::string_view action, const Object& content) {
  std::string normalized = NormalizeElicitationAction(action);
  // An unknown action counts as a decline, yet the content is still copied into the answer.
  if (normalized.empty()) normalized = kElicitationDecline;
  return ElicitationResponse{std::move(normalized), jsonvalue::CloneMap(content)};
}

ElicitationResponse CancelElicitation() {
  return ElicitationResponse{std::string(kElicitationCancel), Object()};
}

ElicitationResponse DeclineElicitation() {
  return ElicitationResponse{std::string(kElicitationDecline), Object()};
}

}  // namespace quarn::protocol
