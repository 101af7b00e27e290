#include <array>
#include <utility>

#include "platform/text/text.h"
#include "protocol/internal.h"
#include "quarn/protocol/message.h"

namespace quarn::protocol {

using jsonvalue::Object;
using jsonvalue::Value;

namespace internal {

std::string FirstText(const Object& m, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string s = Str(m, key);
    if (!s.empty()) return s;
  }
  return {};
}

Object FirstFilledMap(const Object& m, std::string_view key, std::string_view alt) {
  for (std::string_view k : {key, alt}) {
    auto obj = jsonvalue::AnyMap(m.Get(k));
    if (obj && !obj->empty()) return *obj;
  }
  return Object::New();
}

std::string NormalizeAssistantError(std::string_view text, std::optional<int64_t> status) {
  static constexpr std::array<std::string_view, 7> kCategories = {
      "unknown",         "rate_limit",        "server_error",         "billing_error",
      "invalid_request", "max_output_tokens", "authentication_failed"};
  for (std::string_view c : kCategories) {
    if (text == c) return std::string(c);
  }
  auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (has("max_output_tokens")) return "max_output_tokens";
  if (has("billing")) return "billing_error";
  if (has("invalid_request") || has("request_too_large")) return "invalid_request";
  if (has("overloaded") || has("rate_limit")) return "rate_limit";
  if (has("authentication") || has("permission") || has("oauth") || has("token")) {
    return "authentication_failed";
  }
  if (!status) return text.empty() ? "" : "unknown";
  switch (*status) {
    case 402:
      return "billing_error";
    case 401:
    case 403:
      return "authentication_failed";
    case 400:
    case 404:
    case 413:
      return "invalid_request";
    case 429:
    case 529:
      return "rate_limit";
    default:
      return *status < 408 ? "unknown" : "server_error";
  }
}

ConversationEnvelope DecodeEnvelope(const Value& message) {
  auto read = jsonvalue::AnyMap(message);
  Object m = read && read->IsPresent() ? *read : Object::New();
  ConversationEnvelope e;
  e.id = Str(m, "id");
  e.role = Str(m, "role");
  e.model = Str(m, "model");
  e.content = DecodeContent(m.Get("content"));
  e.usage = Map(m, "usage");
  e.stopReason = m.Get("stop_reason");
  e.additional = std::move(m);
  return e;
}

}  // namespace internal

namespace {

using internal::Bool;
using internal::Int;
using internal::IntIfSet;
using internal::Map;
using internal::Str;

// The first of the values that is present and not null, read as an integer.
std::optional<int64_t> FirstStatus(std::initializer_list<const Value*> values) {
  for (const Value* v : values) {
    if (v->IsPresent()) return jsonvalue::IntValue(*v);
  }
  return std::nullopt;
}

UserMessage DecodeUser(const Object& m, const std::optional<std::string>& parentToolUseId) {
  UserMessage u;
  u.isMeta = Bool(m, "is_meta");
  u.message = internal::DecodeEnvelope(m.Get("message"));
  u.isReplay = Bool(m, "is_replay") || Bool(m, "isReplay");
  u.isSynthetic = Bool(m, "is_synthetic") || Bool(m, "isSynthetic") || u.isMeta;
  u.priority = Str(m, "priority");
  u.timestamp = Str(m, "timestamp");
  u.toolUseResult = m.Get("tool_use_result");
  u.parentToolUseId = parentToolUseId;
  return u;
}

AssistantMessage DecodeAssistant(const Object& m,
                                 const std::optional<std::string>& parentToolUseId) {
  AssistantMessage a;
  a.apiError = Str(m, "api_error");
  const Object errorObject = Map(m, "error");
  const auto status =
      FirstStatus({&m.Get("error_status"), &m.Get("status"), &errorObject.Get("status")});
  std::string text = internal::FirstText(m, {"error", "error_type", "category"});
  if (text.empty()) text = a.apiError;
  if (text.empty()) text = internal::FirstText(errorObject, {"type", "message"});
  a.message = internal::DecodeEnvelope(m.Get("message"));
  a.error = internal::NormalizeAssistantError(text, status);
  a.errorDetails = Str(m, "error_details");
  a.isApiError = Bool(m, "is_api_error_message");
  a.parentToolUseId = parentToolUseId;
  return a;
}

TombstoneMessage DecodeTombstone(const Object& m) {
  TombstoneMessage t;
  const Object removed = jsonvalue::MapValue(m.Get("message"));
  t.message = removed.empty() ? Object::New() : jsonvalue::CloneMap(removed);
  t.messageSessionId = Str(t.message, "session_id");
  t.messageType = Str(t.message, "type");
  t.messageUuid = Str(m, "message_uuid");
  if (t.messageUuid.empty()) t.messageUuid = Str(t.message, "uuid");
  return t;
}

AttachmentMessage DecodeAttachment(const Object& m) {
  const Object nested = jsonvalue::MapValue(m.Get("attachment"));
  const Object& a = nested.empty() ? m : nested;
  AttachmentMessage out;
  out.type = Str(a, "type");
  out.content = a.Get("content");
  out.data = a.Get("data");
  out.message = Str(a, "message");
  out.prompt = Str(a, "prompt");
  out.promptRaw = a.Get("prompt");
  out.sourceUuid = Str(a, "source_uuid");
  out.toolUseId = Str(a, "tool_use_id");
  out.hookName = Str(a, "hook_name");
  out.hookEvent = Str(a, "hook_event");
  out.command = Str(a, "command");
  out.commandMode = Str(a, "command_mode");
  out.stdOut = Str(a, "stdout");
  out.stdErr = Str(a, "stderr");
  out.exitCode = IntIfSet(a, "exit_code");
  out.durationMs = IntIfSet(a, "duration_ms");
  out.turnCount = Int(a, "turn_count");
  out.maxTurns = Int(a, "max_turns");
  out.isMeta = Bool(a, "is_meta");
  out.origin = jsonvalue::CloneMap(Map(a, "origin"));
  out.additional = jsonvalue::CloneMap(a);
  return out;
}

AuthStatusMessage DecodeAuthStatus(const Object& m) {
  AuthStatusMessage a;
  a.isAuthenticating = Bool(m, "is_authenticating") || Bool(m, "isAuthenticating");
  a.output = internal::Strings(m, "output");
  a.error = Str(m, "error");
  a.additional = m;
  return a;
}

ToolProgressMessage DecodeToolProgress(const Object& m) {
  ToolProgressMessage t;
  t.toolUseId = Str(m, "tool_use_id");
  t.toolName = Str(m, "tool_name");
  t.parentToolUseId = internal::NonEmpty(Str(m, "parent_tool_use_id"));
  t.elapsedTimeSeconds = jsonvalue::FloatValue(m.Get("elapsed_time_seconds"));
  t.taskId = Str(m, "task_id");
  t.additional = m;
  return t;
}

platform::Error TypeMissing() { return NewMessageParseError(std::string(kMessageTypeMissing)); }

}  // namespace

std::string MessageParseError::Text() const {
  std::string text = message;
  if (!messageType.empty()) text += " (type: " + messageType + ")";
  if (cause) text += ": " + cause->message();
  return text;
}

platform::Error NewMessageParseError(std::string message, std::string messageType,
                                     std::optional<platform::Error> cause) {
  MessageParseError detail{std::move(message), std::move(messageType), std::move(cause)};
  std::string text = detail.Text();
  std::vector<platform::Error> causes;
  if (detail.cause) causes.push_back(*detail.cause);
  return platform::Error::WithDetail(std::move(text), std::move(detail), std::move(causes));
}

bool IsMessageParseError(const platform::Error& error) {
  return error.As<MessageParseError>() != nullptr;
}

platform::Result<ReceivedMessage> DecodeMessage(const Value& message) {
  if (!message.IsObject()) return platform::Fail(TypeMissing());
  return DecodeMessage(message.AsObject());
}

platform::Result<ReceivedMessage> DecodeMessage(const Object& m) {
  ReceivedMessage msg;
  msg.type = Str(m, "type");
  if (msg.type.empty()) return platform::Fail(TypeMissing());

  msg.subtype = Str(m, "subtype");
  msg.sessionId = Str(m, "session_id");
  msg.uuid = Str(m, "uuid");
  msg.parentUuid = jsonvalue::TrimmedStringValue(m.Get("parentUuid"));
  msg.logicalParentUuid = jsonvalue::TrimmedStringValue(m.Get("logicalParentUuid"));
  msg.parentToolUseId = internal::NonEmpty(Str(m, "parent_tool_use_id"));
  msg.raw = m;

  const std::string& t = msg.type;
  if (t == kMessageUser) {
    msg.SetPayload(DecodeUser(m, msg.parentToolUseId));
  } else if (t == kMessageAssistant) {
    msg.SetPayload(DecodeAssistant(m, msg.parentToolUseId));
  } else if (t == kMessageSystem) {
    msg.SetPayload(DecodeSystemMessage(m));
  } else if (t == kMessageResult) {
    msg.SetPayload(DecodeResultMessage(m));
  } else if (t == kMessageTombstone) {
    TombstoneMessage tomb = DecodeTombstone(m);
    if (msg.sessionId.empty()) msg.sessionId = tomb.messageSessionId;
    msg.SetPayload(std::move(tomb));
  } else if (t == kMessageAttachment) {
    msg.SetPayload(DecodeAttachment(m));
  } else if (t == kMessageAuthStatus) {
    msg.SetPayload(DecodeAuthStatus(m));
  } else if (t == kMessageStreamEvent) {
    msg.SetPayload(StreamEvent{m.Get("event"), m});
  } else if (t == kMessageTaskStarted) {
    msg.SetPayload(DecodeTaskStarted(m));
  } else if (t == kMessageTaskProgress) {
    msg.SetPayload(DecodeTaskProgress(m));
  } else if (t == kMessageTaskNotification) {
    msg.SetPayload(DecodeTaskNotification(m));
  } else if (t == kMessageToolProgress) {
    msg.SetPayload(DecodeToolProgress(m));
  } else if (t == kMessageRateLimitEvent) {
    msg.SetPayload(RateLimitEvent{Map(m, "rate_limit_info")});
  } else if (t == kMessageToolUseSummary) {
    msg.SetPayload(ToolUseSummaryMessage{Str(m, "summary"),
                                         internal::Strings(m, "preceding_tool_use_ids"), m});
  } else if (t == kMessagePromptSuggestion) {
    msg.SetPayload(PromptSuggestionMessage{Str(m, "suggestion")});
  }
  return msg;
}

const TaskStartedMessage* ReceivedMessage::TaskStarted() const& noexcept {
  if (const auto* s = System()) return s->TaskStarted();
  return Get<TaskStartedMessage>();
}
const TaskProgressMessage* ReceivedMessage::TaskProgress() const& noexcept {
  if (const auto* s = System()) return s->TaskProgress();
  return Get<TaskProgressMessage>();
}
const TaskNotificationMessage* ReceivedMessage::TaskNotification() const& noexcept {
  if (const auto* s = System()) return s->TaskNotification();
  return Get<TaskNotificationMessage>();
}
const TaskUpdatedMessage* ReceivedMessage::TaskUpdated() const& noexcept {
  if (const auto* s = System()) return s->TaskUpdated();
  return nullptr;
}

ReceivedMessage ReceivedMessage::WithParentLinks(std::string_view parent,
                                                 std::string_view logical) const {
  ReceivedMessage out = *this;
  out.raw = raw.IsPresent() ? jsonvalue::CloneMapPreserveTypedSlices(raw) : Object::New();
  out.parentUuid = platform::TrimSpace(parent);
  out.logicalParentUuid = platform::TrimSpace(logical);
  auto link = [&](std::string_view key, const std::string& value) {
    if (value.empty()) {
      out.raw.Erase(key);
    } else {
      out.raw.Set(key, Value(value));
    }
  };
  link("parentUuid", out.parentUuid);
  link("logicalParentUuid", out.logicalParentUuid);
  return out;
}

}  // namespace quarn::protocol
