#pragma once

// Messages handed to a session to start a turn, and the normalisation of an
// elicitation answer before it goes back to an MCP server.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/jsonvalue/value.h"

namespace quarn::protocol {

// A user turn given as text.
struct UserTextMessage {
  std::string Text;
  std::optional<std::string> ParentToolUseID;

  // {"type": "user", "parent_tool_use_id": id or null, "message": {"role":
  // "user", "content": text}}, plus "session_id" when |sessionId| is not
  // empty; exactly those keys.
  jsonvalue::Object Encode(std::string_view sessionId) const;
};

// A whole message object, passed through untouched.
struct RawMessage {
  jsonvalue::Object Payload;

  // A deep copy of the payload (an empty object when it has none) with
  // "session_id" set to |sessionId| when the copy has none or holds null and
  // |sessionId| is not empty. The payload itself is never changed.
  jsonvalue::Object Encode(std::string_view sessionId) const;
};

using OutboundMessage = std::variant<UserTextMessage, RawMessage>;

// A RawMessage holding a deep copy of |object| (an empty object when it is
// null or has no keys).
RawMessage NewRawMessage(const jsonvalue::Object& object);

// The object a session feeds into its runtime; a new object owned by the
// caller.
jsonvalue::Object EncodeOutboundMessage(const OutboundMessage& message, std::string_view sessionId);

inline constexpr std::string_view kElicitationAccept = "accept";
inline constexpr std::string_view kElicitationDecline = "decline";
inline constexpr std::string_view kElicitationCancel = "cancel";

struct ElicitationResponse {
  std::string Action;
  jsonvalue::Object Content;  // null when there is none
};

// The trimmed action when it is exactly "accept", "decline" or "cancel";
// empty otherwise.
std::string NormalizeElicitationAction(std::string_view action);
// The normalised action, "decline" for anything else; a deep copy of the
// content.
ElicitationResponse NormalizeElicitationResponse(std::string_view action,
                                                 const jsonvalue::Object& content);
ElicitationResponse CancelElicitation();
ElicitationResponse DeclineElicitation();

}  // namespace quarn::protocol
