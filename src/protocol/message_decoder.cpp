/*
 * Turns one JSON object into a ReceivedMessage and can derive a copy of it with other parent
 * links. DecodeMessage reads the type first and fails without it, then fills the fields shared by
 * the message types, keeps the object as Raw, and lets the type text choose the decoder whose
 * result becomes the payload. The decoders lean on the helpers in the internal namespace for
 * fallback keys, the conversation envelope and error categories. Some payloads can arrive either
 * inside a system message or under their own type, and the accessors near the end hide that
 * difference.
 */
#include <array>
#include <utility>

#include "platform/text/text.h"
#include "protocol/internal.h"
#include "protocol/lenient/readers.h"
#include "quarn/protocol/message.h"

namespace quarn::protocol {

using jsonvalue::Object;
using jsonvalue::Value;

namespace internal {

// The order of the keys is their priority. A key whose text is empty counts as missing, so it does
// not hide a later one.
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
    // An empty map under the first key is passed over as well, so a filled one under the
    // alternative still wins.
    if (obj && !obj->empty()) return *obj;
  }
  return Object::New();
}

// Tries three steps in order: an exact category name, then a known fragment anywhere in the text,
// then the status. Text therefore outranks the status: "billing" with status 429 gives
// billing_error. Matching is case-sensitive.
std::string NormalizeAssistantError(std::string_view text, std::optional<int64_t> status) {
  static constexpr std::array<std::string_view, 7> kCategories = {
      "unknown",         "rate_limit",        "server_error",         "billing_error",
      "invalid_request", "max_output_tokens", "authentication_failed"};
  for (std::string_view c : kCategories) {
    // "unknown" is itself a category, so that text returns here and the status is not consulted.
    if (text == c) return std::string(c);
  }
  auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  // Must stay ahead of the "token" test below: "max_output_tokens reached" contains "token" too
  // and would otherwise become authentication_failed. The rate limit test precedes it for the same
  // reason, as in "rate_limit: too many tokens".
  if (has("max_output_tokens")) return "max_output_tokens";
  if (has("billing")) return "billing_error";
  if (has("invalid_request") || has("request_too_large")) return "invalid_request";
  if (has("overloaded") || has("rate_limit")) return "rate_limit";
  if (has("authentication") || has("permission") || has("oauth") || has("token")) {
    return "authentication_failed";
  }
  // Without a status, empty text stays empty, meaning no error was reported, while unrecognised
  // text becomes "unknown". With a status, even empty text gets a category from the switch.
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
      // Codes not listed above split at 408: 407 gives "unknown", while 408, 422 and 500 give
      // "server_error".
      return *status < 408 ? "unknown" : "server_error";
  }
}

jsonvalue::Text TextAt(const Object& m, std::string_view key) { return jsonvalue::Text::Of(m.Get(key)); }

// Folds empty text into nullopt, so a holder with a value has text that is not empty.
std::optional<jsonvalue::Text> NonEmptyText(const Object& m, std::string_view key) {
  jsonvalue::Text t = TextAt(m, key);
  if (t.empty()) return std::nullopt;
  return t;
}

ConversationEnvelope DecodeEnvelope(const Value& message) {
  auto read = jsonvalue::AnyMap(message);
  // A message that cannot be read as a map is decoded as an empty object instead of failing, so
  // the reads below need no check of their own.
  Object m = read && read->IsPresent() ? *read : Object::New();
  ConversationEnvelope e;
  e.ID = TextAt(m, "id");
  e.Role = TextAt(m, "role");
  e.Model = TextAt(m, "model");
  e.Content = DecodeContent(m.Get("content"));
  e.Usage = Map(m, "usage");
  e.StopReason = m.Get("stop_reason");
  // Comes last because the reads above still use the object that is moved from here.
  e.Additional = std::move(m);
  return e;
}

}  // namespace internal

namespace {

using internal::Int;
using lenient::MessageBool;
using internal::IntIfSet;
using internal::Map;
using internal::TextAt;
using internal::Str;

// The trimmed text of |v|, shared with it when it has no space to trim.
jsonvalue::Text TrimmedText(const Value& v) {
  if (v.IsString()) {
    const std::string_view s = v.AsString();
    // Trimming only narrows the view, so equal sizes mean nothing was cut and the value's own text
    // can be used as it is.
    if (platform::TrimSpaceView(s).size() == s.size()) return jsonvalue::Text::Of(v);
  }
  return jsonvalue::Text(jsonvalue::TrimmedStringValue(v));
}

// The first of the values that is present and not null, read as an integer.
std::optional<int64_t> FirstStatus(std::initializer_list<const Value*> values) {
  for (const Value* v : values) {
    // The first present value settles the result, whatever integer it reads as; later ones are not
    // tried.
    if (v->IsPresent()) return jsonvalue::IntValue(*v);
  }
  return std::nullopt;
}

UserMessage DecodeUser(const Object& m, const std::optional<jsonvalue::Text>& parentToolUseId) {
  UserMessage u;
  u.IsMeta = MessageBool(m.Get("is_meta"));
  u.Message = internal::DecodeEnvelope(m.Get("message"));
  u.IsReplay = MessageBool(m.Get("is_replay")) || MessageBool(m.Get("isReplay"));
  // Needs IsMeta set above: a message with is_meta true counts as synthetic even when neither
  // spelling of the synthetic flag is there.
  u.IsSynthetic = MessageBool(m.Get("is_synthetic")) || MessageBool(m.Get("isSynthetic")) || u.IsMeta;
  u.Priority = TextAt(m, "priority");
  u.Timestamp = TextAt(m, "timestamp");
  u.ToolUseResult = m.Get("tool_use_result");
  u.ParentToolUseID = parentToolUseId;
  return u;
}

AssistantMessage DecodeAssistant(const Object& m,
                                 const std::optional<jsonvalue::Text>& parentToolUseId) {
  AssistantMessage a;
  a.APIError = TextAt(m, "api_error");
  const Object errorObject = Map(m, "error");
  // A status beside the message outranks the one inside the error object. The pointers refer to
  // values held by m and errorObject, so both must outlive the call.
  const auto status =
      FirstStatus({&m.Get("error_status"), &m.Get("status"), &errorObject.Get("status")});
  std::string text = internal::FirstText(m, {"error", "error_type", "category"});
  if (text.empty()) text = a.APIError.str();
  // Last resort, after the top-level keys and api_error gave no text: a type of "overloaded_error"
  // inside the error object then normalises to rate_limit.
  if (text.empty()) text = internal::FirstText(errorObject, {"type", "message"});
  a.Message = internal::DecodeEnvelope(m.Get("message"));
  a.Error = internal::NormalizeAssistantError(text, status);
  a.ErrorDetails = TextAt(m, "error_details");
  a.IsAPIError = MessageBool(m.Get("is_api_error_message"));
  a.ParentToolUseID = parentToolUseId;
  return a;
}

// Session, type and, as a fallback, UUID come from the nested message being removed, not from the
// object around it.
TombstoneMessage DecodeTombstone(const Object& m) {
  TombstoneMessage t;
  const Object removed = jsonvalue::MapValue(m.Get("message"));
  // Set before the reads below, which take their fields from this copy.
  t.Message = removed.empty() ? Object::New() : jsonvalue::CloneMap(removed);
  t.MessageSessionID = Str(t.Message, "session_id");
  t.MessageType = Str(t.Message, "type");
  t.MessageUUID = Str(m, "message_uuid");
  if (t.MessageUUID.empty()) t.MessageUUID = Str(t.Message, "uuid");
  return t;
}

AttachmentMessage DecodeAttachment(const Object& m) {
  const Object nested = jsonvalue::MapValue(m.Get("attachment"));
  // The fields may sit in a nested "attachment" object or directly in the message; an absent or
  // empty nested object selects the message. This is a reference to one of two objects, so nested
  // has to stay alive until the function returns.
  const Object& a = nested.empty() ? m : nested;
  AttachmentMessage out;
  out.Type = Str(a, "type");
  out.Content = a.Get("content");
  out.Data = a.Get("data");
  out.Message = Str(a, "message");
  out.Prompt = Str(a, "prompt");
  // The prompt is kept twice, as text above and as the unconverted value here, so a prompt that is
  // not a plain string keeps its structure.
  out.PromptRaw = a.Get("prompt");
  out.SourceUUID = Str(a, "source_uuid");
  out.ToolUseID = Str(a, "tool_use_id");
  out.HookName = Str(a, "hook_name");
  out.HookEvent = Str(a, "hook_event");
  out.Command = Str(a, "command");
  out.CommandMode = Str(a, "command_mode");
  out.Stdout = Str(a, "stdout");
  out.Stderr = Str(a, "stderr");
  out.ExitCode = IntIfSet(a, "exit_code");
  out.DurationMS = IntIfSet(a, "duration_ms");
  out.TurnCount = Int(a, "turn_count");
  out.MaxTurns = Int(a, "max_turns");
  out.IsMeta = MessageBool(a.Get("is_meta"));
  out.Origin = jsonvalue::CloneMap(Map(a, "origin"));
  out.Additional = jsonvalue::CloneMap(a);
  return out;
}

AuthStatusMessage DecodeAuthStatus(const Object& m) {
  AuthStatusMessage a;
  a.IsAuthenticating = MessageBool(m.Get("is_authenticating")) || MessageBool(m.Get("isAuthenticating"));
  a.Output = internal::Strings(m, "output");
  a.Error = Str(m, "error");
  // Keeps the whole message, so keys that have no field of their own here stay reachable.
  a.Additional = m;
  return a;
}

ToolProgressMessage DecodeToolProgress(const Object& m) {
  ToolProgressMessage t;
  t.ToolUseID = Str(m, "tool_use_id");
  t.ToolName = Str(m, "tool_name");
  t.ParentToolUseID = internal::NonEmpty(Str(m, "parent_tool_use_id"));
  t.ElapsedTimeSeconds = jsonvalue::FloatValue(m.Get("elapsed_time_seconds"));
  t.TaskID = Str(m, "task_id");
  t.Additional = m;
  return t;
}

platform::Error TypeMissing() { return NewMessageParseError(std::string(kMessageTypeMissing)); }

}  // namespace

// Joins the parts that are set: message "bad field", type "user" and cause "not a map" give "bad
// field (type: user): not a map".
std::string MessageParseError::Text() const {
  std::string text = Message;
  if (!MessageType.empty()) text += " (type: " + MessageType + ")";
  if (Cause) text += ": " + Cause->message();
  return text;
}

platform::Error NewMessageParseError(std::string message, std::string messageType,
                                     std::optional<platform::Error> cause) {
  MessageParseError detail{std::move(message), std::move(messageType), std::move(cause)};
  // The text and the list of causes are both taken from detail before it is moved into the error
  // below.
  std::string text = detail.Text();
  std::vector<platform::Error> causes;
  if (detail.Cause) causes.push_back(*detail.Cause);
  return platform::Error::WithDetail(std::move(text), std::move(detail), std::move(causes));
}

bool IsMessageParseError(const platform::Error& error) {
  // Recognises the error by the detail attached in NewMessageParseError, not by its wording.
  return error.As<MessageParseError>() != nullptr;
}

platform::Result<ReceivedMessage> DecodeMessage(const Value& message) {
  // A value that is not an object fails with the same error as an object without a type.
  if (!message.IsObject()) return platform::Fail(TypeMissing());
  return DecodeMessage(message.AsObject());
}

platform::Result<ReceivedMessage> DecodeMessage(const Object& m) {
  ReceivedMessage msg;
  msg.Type = TextAt(m, "type");
  if (msg.Type.empty()) return platform::Fail(TypeMissing());

  msg.Subtype = TextAt(m, "subtype");
  msg.SessionID = TextAt(m, "session_id");
  msg.UUID = TextAt(m, "uuid");
  msg.ParentUUID = TrimmedText(m.Get("parentUuid"));
  msg.LogicalParentUUID = TrimmedText(m.Get("logicalParentUuid"));
  msg.ParentToolUseID = internal::NonEmptyText(m, "parent_tool_use_id");
  msg.Raw = m;

  // A view of msg.Type, so that field must not change while the comparisons below run.
  const std::string_view t = msg.Type;
  if (t == kMessageUser) {
    msg.SetPayload(DecodeUser(m, msg.ParentToolUseID));
  } else if (t == kMessageAssistant) {
    msg.SetPayload(DecodeAssistant(m, msg.ParentToolUseID));
  } else if (t == kMessageSystem) {
    msg.SetPayload(DecodeSystemMessage(m));
  } else if (t == kMessageResult) {
    msg.SetPayload(DecodeResultMessage(m));
  } else if (t == kMessageTombstone) {
    TombstoneMessage tomb = DecodeTombstone(m);
    // The removed message's session fills in only when the tombstone has none. This must happen
    // before tomb is moved into the payload.
    if (msg.SessionID.empty()) msg.SessionID = tomb.MessageSessionID;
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
  // A type that matches no branch is not an error: the message is returned with its shared fields
  // and Raw, but no payload is set here.
  return msg;
}

const TaskStartedMessage* ReceivedMessage::TaskStarted() const& noexcept {
  // When the payload is a system message its answer is final, null included; the payload stored
  // under the message's own type is looked up only otherwise.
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
  // Unlike the three accessors above there is no second lookup, since DecodeMessage has no branch
  // for a task update outside system messages.
  return nullptr;
}

// Leaves this message as it is and returns a copy whose typed links and Raw keys agree. A parent
// of " a1 " is stored as "a1" in both places.
ReceivedMessage ReceivedMessage::WithParentLinks(std::string_view parent,
                                                 std::string_view logical) const {
  ReceivedMessage out = *this;
  // Raw is replaced by a clone before link edits it, so the Set and Erase calls work on the clone.
  // A message without Raw starts from a new object.
  out.Raw = Raw.IsPresent() ? jsonvalue::CloneMapPreserveTypedSlices(Raw) : Object::New();
  out.ParentUUID = platform::TrimSpace(parent);
  out.LogicalParentUUID = platform::TrimSpace(logical);
  auto link = [&](std::string_view key, const jsonvalue::Text& value) {
    if (value.empty()) {
      // An empty link, including one that was only spaces, removes the key instead of storing an
      // empty string.
      out.Raw.Erase(key);
    } else {
      out.Raw.Set(key, Value(value));
    }
  };
  link("parentUuid", out.ParentUUID);
  link("logicalParentUuid", out.LogicalParentUUID);
  return out;
}

}  // namespace quarn::protocol
