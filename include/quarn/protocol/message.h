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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/content.h"
#include "quarn/protocol/result_message.h"
#include "quarn/protocol/system_message.h"

namespace quarn::protocol {

using MessageType = jsonvalue::Text;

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

// The "message" object of user and assistant messages. Its texts, and those
// of the user and assistant records and of ReceivedMessage's header, share
// the storage of the raw object's strings.
struct ConversationEnvelope {
  jsonvalue::Text ID;
  jsonvalue::Text Role;
  jsonvalue::Text Model;
  std::vector<ContentBlock> Content;
  jsonvalue::Object Usage;
  jsonvalue::Value StopReason;   // unchanged
  jsonvalue::Object Additional;  // the whole envelope object
};

struct UserMessage {
  ConversationEnvelope Message;
  bool IsMeta = false;
  bool IsReplay = false;
  bool IsSynthetic = false;  // also true for every meta message
  jsonvalue::Value ToolUseResult;
  jsonvalue::Text Priority;
  jsonvalue::Text Timestamp;
  std::optional<jsonvalue::Text> ParentToolUseID;
};

struct AssistantMessage {
  ConversationEnvelope Message;
  // One of "unknown", "rate_limit", "server_error", "billing_error",
  // "invalid_request", "max_output_tokens", "authentication_failed", or empty
  // when there is no error.
  jsonvalue::Text Error;
  jsonvalue::Text APIError;
  jsonvalue::Text ErrorDetails;
  bool IsAPIError = false;
  std::optional<jsonvalue::Text> ParentToolUseID;
};

// A marker that removes an earlier message.
struct TombstoneMessage {
  jsonvalue::Object Message;  // a deep copy of the removed message; never null
  std::string MessageSessionID;
  protocol::MessageType MessageType;
  std::string MessageUUID;
};

struct AttachmentMessage {
  std::string Type;
  jsonvalue::Value Content;
  jsonvalue::Value Data;
  std::string Message;
  std::string Prompt;
  jsonvalue::Value PromptRaw;
  std::string SourceUUID;
  std::string ToolUseID;
  std::string HookName;
  std::string HookEvent;  // a hook event name, not checked
  std::string Command;
  std::string CommandMode;
  std::string Stdout;
  std::string Stderr;
  std::optional<int64_t> ExitCode;
  std::optional<int64_t> DurationMS;
  int64_t TurnCount = 0;
  int64_t MaxTurns = 0;
  bool IsMeta = false;
  jsonvalue::Object Origin;      // a deep copy
  jsonvalue::Object Additional;  // a deep copy of the attachment object
};

// A provider stream event relayed as a message.
struct StreamEvent {
  jsonvalue::Value Event;  // unchanged
  jsonvalue::Object Data;  // the whole message object
};

struct ToolProgressMessage {
  std::string ToolUseID;
  std::string ToolName;
  std::optional<std::string> ParentToolUseID;
  double ElapsedTimeSeconds = 0;
  std::string TaskID;
  jsonvalue::Object Additional;
};

struct ToolUseSummaryMessage {
  std::string Summary;
  std::vector<std::string> PrecedingToolUseIDs;
  jsonvalue::Object Additional;
};

struct RateLimitEvent {
  jsonvalue::Object RateLimitInfo;
};

struct PromptSuggestionMessage {
  std::string Suggestion;
};

struct AuthStatusMessage {
  bool IsAuthenticating = false;
  std::vector<std::string> Output;
  std::string Error;
  jsonvalue::Object Additional;
};

// A payload record kept in a block of its own: the largest records would
// otherwise set the size of every message's payload, the user and assistant
// messages that make up a conversation included.
template <class T>
class OutOfLine {
 public:
  explicit OutOfLine(T value) : value_(std::make_unique<T>(std::move(value))) {}
  OutOfLine(const OutOfLine& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  OutOfLine& operator=(const OutOfLine& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  OutOfLine(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(OutOfLine&&) noexcept = default;

  const T& get() const noexcept { return *value_; }
  T& get() noexcept { return *value_; }

 private:
  std::unique_ptr<T> value_;
};

// The typed payload of a message; monostate when its type has none. Read it
// through ReceivedMessage::Get, which sees through OutOfLine.
using MessagePayload =
    std::variant<std::monostate, UserMessage, AssistantMessage, TombstoneMessage,
                 OutOfLine<AttachmentMessage>, OutOfLine<SystemMessage>, OutOfLine<ResultMessage>, StreamEvent,
                 ToolProgressMessage, ToolUseSummaryMessage, RateLimitEvent,
                 OutOfLine<TaskStartedMessage>, OutOfLine<TaskProgressMessage>,
                 OutOfLine<TaskNotificationMessage>, PromptSuggestionMessage, AuthStatusMessage>;

namespace detail {
template <class T>
inline constexpr bool kPayloadOutOfLine =
    std::is_same_v<T, AttachmentMessage> || std::is_same_v<T, SystemMessage> ||
    std::is_same_v<T, ResultMessage> || std::is_same_v<T, TaskStartedMessage> || std::is_same_v<T, TaskProgressMessage> ||
    std::is_same_v<T, TaskNotificationMessage>;
// The alternative of MessagePayload that holds a T.
template <class T>
using PayloadSlot = std::conditional_t<kPayloadOutOfLine<T>, OutOfLine<T>, T>;
}  // namespace detail

struct ReceivedMessage {
  MessageType Type;
  jsonvalue::Text Subtype;
  jsonvalue::Text SessionID;
  jsonvalue::Text UUID;
  jsonvalue::Text ParentUUID;                      // "parentUuid", trimmed
  jsonvalue::Text LogicalParentUUID;               // "logicalParentUuid", trimmed
  std::optional<jsonvalue::Text> ParentToolUseID;  // never an empty string
  // The typed payload, immutable and shared by copies of the message; null
  // when there is none.
  std::shared_ptr<const MessagePayload> Payload;
  jsonvalue::Object Raw;  // the object the message was decoded from

  // Accessors return pointers into the message: call them on a message that
  // outlives the pointer, never on a temporary.
  template <class T>
  const T* Get() const& noexcept {
    if (!Payload) return nullptr;
    using Slot = detail::PayloadSlot<T>;
    const Slot* slot = std::get_if<Slot>(Payload.get());
    if constexpr (std::is_same_v<Slot, T>) {
      return slot;
    } else {
      return slot ? &slot->get() : nullptr;
    }
  }
  template <class T>
  const T* Get() const&& = delete;
  template <class T>
  void SetPayload(T value) {
    Payload = std::make_shared<const MessagePayload>(detail::PayloadSlot<T>(std::move(value)));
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
    return {ParentUUID, LogicalParentUUID};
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
  std::string Message;
  std::string MessageType;
  std::optional<platform::Error> Cause;

  // |message|, then " (type: T)" when there is a type, then ": " and the
  // cause's text when there is a cause.
  std::string Text() const;
};

// An error whose text is MessageParseError::Text and that carries the detail;
// the cause, when given, is wrapped.
platform::Error NewMessageParseError(std::string message, std::string messageType = {},
                                     std::optional<platform::Error> Cause = std::nullopt);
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
