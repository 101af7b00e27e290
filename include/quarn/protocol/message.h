#pragma once

// Conversation messages as received: a common header, at most one typed
// payload chosen by the message type, and the decoded object itself. The
// payload is for reading; the raw object is what travels on and is written
// out again, so decoding never loses what a producer put into a message.
//
// The decoder does not copy the object it is given: the raw object, every
// "additional" object (except the attachment's) and values taken unchanged
// share nodes with it. Change a decoded message's objects only on a copy
// (WithParentLinks, RawPayload, jsonvalue::CloneMap).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/content.h"
#include "quarn/protocol/result_message.h"
#include "quarn/protocol/system_message.h"

namespace quarn::protocol {

using MessageType = std::string;

inline constexpr std::string_view kMessageUser = "user";
inline constexpr std::string_view kMessageAssistant = "assistant";
inline constexpr std::string_view kMessageSystem = "system";
inline constexpr std::string_view kMessageResult = "result";
inline constexpr std::string_view kMessageTombstone = "tombstone";
inline constexpr std::string_view kMessageAttachment = "attachment";
inline constexpr std::string_view kMessageAuthStatus = "auth_status";
inline constexpr std::string_view kMessageStreamEvent = "stream_event";
inline constexpr std::string_view kMessageTaskStarted = "task_started";
inline constexpr std::string_view kMessageTaskProgress = "task_progress";
inline constexpr std::string_view kMessageTaskNotification = "task_notification";
inline constexpr std::string_view kMessageToolProgress = "tool_progress";
inline constexpr std::string_view kMessageRateLimitEvent = "rate_limit_event";
inline constexpr std::string_view kMessageToolUseSummary = "tool_use_summary";
inline constexpr std::string_view kMessagePromptSuggestion = "prompt_suggestion";
inline constexpr std::string_view kMessageStreamRequestStart = "stream_request_start";

// The "message" object of user and assistant messages.
struct ConversationEnvelope {
  std::string id;
  std::string role;
  std::string model;
  std::vector<ContentBlock> content;
  jsonvalue::Object usage;
  jsonvalue::Value stopReason;   // unchanged
  jsonvalue::Object additional;  // the whole envelope object
};

struct UserMessage {
  ConversationEnvelope message;
  bool isMeta = false;
  bool isReplay = false;
  bool isSynthetic = false;  // also true for every meta message
  jsonvalue::Value toolUseResult;
  std::string priority;
  std::string timestamp;
  std::optional<std::string> parentToolUseId;
};

struct AssistantMessage {
  ConversationEnvelope message;
  // One of "unknown", "rate_limit", "server_error", "billing_error",
  // "invalid_request", "max_output_tokens", "authentication_failed", or empty
  // when there is no error.
  std::string error;
  std::string apiError;
  std::string errorDetails;
  bool isApiError = false;
  std::optional<std::string> parentToolUseId;
};

// A marker that removes an earlier message.
struct TombstoneMessage {
  jsonvalue::Object message;  // a deep copy of the removed message; never null
  std::string messageSessionId;
  MessageType messageType;
  std::string messageUuid;
};

struct AttachmentMessage {
  std::string type;
  jsonvalue::Value content;
  jsonvalue::Value data;
  std::string message;
  std::string prompt;
  jsonvalue::Value promptRaw;
  std::string sourceUuid;
  std::string toolUseId;
  std::string hookName;
  std::string hookEvent;  // a hook event name, not checked
  std::string command;
  std::string commandMode;
  std::string stdOut;
  std::string stdErr;
  std::optional<int64_t> exitCode;
  std::optional<int64_t> durationMs;
  int64_t turnCount = 0;
  int64_t maxTurns = 0;
  bool isMeta = false;
  jsonvalue::Object origin;      // a deep copy
  jsonvalue::Object additional;  // a deep copy of the attachment object
};

// A provider stream event relayed as a message.
struct StreamEvent {
  jsonvalue::Value event;  // unchanged
  jsonvalue::Object data;  // the whole message object
};

struct ToolProgressMessage {
  std::string toolUseId;
  std::string toolName;
  std::optional<std::string> parentToolUseId;
  double elapsedTimeSeconds = 0;
  std::string taskId;
  jsonvalue::Object additional;
};

struct ToolUseSummaryMessage {
  std::string summary;
  std::vector<std::string> precedingToolUseIds;
  jsonvalue::Object additional;
};

struct RateLimitEvent {
  jsonvalue::Object rateLimitInfo;
};

struct PromptSuggestionMessage {
  std::string suggestion;
};

struct AuthStatusMessage {
  bool isAuthenticating = false;
  std::vector<std::string> output;
  std::string error;
  jsonvalue::Object additional;
};

// The typed payload of a message; monostate when its type has none.
using MessagePayload =
    std::variant<std::monostate, UserMessage, AssistantMessage, TombstoneMessage, AttachmentMessage,
                 SystemMessage, ResultMessage, StreamEvent, ToolProgressMessage,
                 ToolUseSummaryMessage, RateLimitEvent, TaskStartedMessage, TaskProgressMessage,
                 TaskNotificationMessage, PromptSuggestionMessage, AuthStatusMessage>;

struct ReceivedMessage {
  MessageType type;
  std::string subtype;
  std::string sessionId;
  std::string uuid;
  std::string parentUuid;                      // "parentUuid", trimmed
  std::string logicalParentUuid;               // "logicalParentUuid", trimmed
  std::optional<std::string> parentToolUseId;  // never an empty string
  // The typed payload, immutable and shared by copies of the message; null
  // when there is none.
  std::shared_ptr<const MessagePayload> payload;
  jsonvalue::Object raw;  // the object the message was decoded from

  // Accessors return pointers into the message: call them on a message that
  // outlives the pointer, never on a temporary.
  template <class T>
  const T* Get() const& noexcept {
    return payload ? std::get_if<T>(payload.get()) : nullptr;
  }
  template <class T>
  const T* Get() const&& = delete;
  template <class T>
  void SetPayload(T value) {
    payload = std::make_shared<const MessagePayload>(std::move(value));
  }

  const UserMessage* User() const& noexcept { return Get<UserMessage>(); }
  const UserMessage* User() const&& = delete;
  const AssistantMessage* Assistant() const& noexcept { return Get<AssistantMessage>(); }
  const AssistantMessage* Assistant() const&& = delete;
  const TombstoneMessage* Tombstone() const& noexcept { return Get<TombstoneMessage>(); }
  const TombstoneMessage* Tombstone() const&& = delete;
  const AttachmentMessage* Attachment() const& noexcept { return Get<AttachmentMessage>(); }
  const AttachmentMessage* Attachment() const&& = delete;
  const SystemMessage* System() const& noexcept { return Get<SystemMessage>(); }
  const SystemMessage* System() const&& = delete;
  const ResultMessage* Result() const& noexcept { return Get<ResultMessage>(); }
  const ResultMessage* Result() const&& = delete;
  const StreamEvent* Stream() const& noexcept { return Get<StreamEvent>(); }
  const StreamEvent* Stream() const&& = delete;
  const ToolProgressMessage* ToolProgress() const& noexcept { return Get<ToolProgressMessage>(); }
  const ToolProgressMessage* ToolProgress() const&& = delete;
  const ToolUseSummaryMessage* ToolUseSummary() const& noexcept {
    return Get<ToolUseSummaryMessage>();
  }
  const ToolUseSummaryMessage* ToolUseSummary() const&& = delete;
  const RateLimitEvent* RateLimit() const& noexcept { return Get<RateLimitEvent>(); }
  const RateLimitEvent* RateLimit() const&& = delete;
  const PromptSuggestionMessage* PromptSuggestion() const& noexcept {
    return Get<PromptSuggestionMessage>();
  }
  const PromptSuggestionMessage* PromptSuggestion() const&& = delete;
  const AuthStatusMessage* AuthStatus() const& noexcept { return Get<AuthStatusMessage>(); }
  const AuthStatusMessage* AuthStatus() const&& = delete;
  // Task payloads: of the top-level task message types, or of a "system"
  // message with the matching task subtype (which then has both payloads).
  const TaskStartedMessage* TaskStarted() const& noexcept;
  const TaskStartedMessage* TaskStarted() const&& = delete;
  const TaskProgressMessage* TaskProgress() const& noexcept;
  const TaskProgressMessage* TaskProgress() const&& = delete;
  const TaskNotificationMessage* TaskNotification() const& noexcept;
  const TaskNotificationMessage* TaskNotification() const&& = delete;
  const TaskUpdatedMessage* TaskUpdated() const& noexcept;
  const TaskUpdatedMessage* TaskUpdated() const&& = delete;

  // A copy whose raw object is a deep copy with "parentUuid" and
  // "logicalParentUuid" set to the trimmed arguments (removed when blank).
  // The payload stays shared with this message, which is not changed.
  ReceivedMessage WithParentLinks(std::string_view parent, std::string_view logical) const;
  std::pair<std::string_view, std::string_view> ParentLinks() const noexcept {
    return {parentUuid, logicalParentUuid};
  }

  // The record's own JSON form, for a message without a raw object: "type",
  // "subtype", "session_id", "uuid", "parent_tool_use_id", the payload under
  // its key ("user", "system", "stream", "rate_limit", ...) and "raw", every
  // key but "type" left out when empty. The parent uuids are never written.
  jsonvalue::Object ToMap() const;
};

inline constexpr std::string_view kMessageTypeMissing = "protocol: message type missing";

// The detail of a message parse error (platform::Error::As<MessageParseError>).
struct MessageParseError {
  std::string message;
  std::string messageType;
  std::optional<platform::Error> cause;

  // |message|, then " (type: T)" when there is a type, then ": " and the
  // cause's text when there is a cause.
  std::string Text() const;
};

// An error whose text is MessageParseError::Text and that carries the detail;
// the cause, when given, is wrapped.
platform::Error NewMessageParseError(std::string message, std::string messageType = {},
                                     std::optional<platform::Error> cause = std::nullopt);
// True for any message parse error, whatever its content.
bool IsMessageParseError(const platform::Error& error);

// Decodes a message object whose numbers are exact. Fails only when the
// message has no type (missing, null, not text, or ""), with a
// MessageParseError reading "protocol: message type missing". Types and
// subtypes are matched exactly; any other type decodes with its header and
// raw object only. Pure: safe on any thread while nobody changes |message|.
platform::Result<ReceivedMessage> DecodeMessage(const jsonvalue::Object& message);
// As above; a value that is not an object has no type.
platform::Result<ReceivedMessage> DecodeMessage(const jsonvalue::Value& message);

}  // namespace quarn::protocol
