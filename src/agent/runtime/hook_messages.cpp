// Decoding lifecycle hook messages, the Stop hook's input and the
// stopped-continuation attachment.

#include "agent/runtime/hook_messages.h"

#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "platform/text/text.h"

namespace quarn::runtime {

platform::Result<protocol::ReceivedMessage> decodeLifecycleCommandHookMessage(
    const jsonvalue::Object& message, std::string_view sessionID) {
  // A null message starts from an empty object, so both keys below count as blank and are filled
  // before the decoding.
  jsonvalue::Object filled = message.IsNull() ? jsonvalue::Object::New() : message;
  // An absent key and a key whose string value is blank are treated alike, so either one is filled
  // in.
  auto blank = [&](std::string_view key) {
    const jsonvalue::Value* v = filled.Find(key);
    return v == nullptr || platform::IsBlank(jsonvalue::StringValue(*v));
  };
  if (blank("session_id")) filled.Set("session_id", sessionID);
  if (blank("uuid")) filled.Set("uuid", randomRuntimeUUID());
  return protocol::DecodeMessage(filled);
}

namespace {

// The outer type has to match exactly, while the type inside the attachment is trimmed first, so "
// hook_stopped_continuation " still counts there.
bool isStoppedContinuation(const jsonvalue::Object& object) {
  if (object.IsNull()) return false;
  const jsonvalue::Value* type = object.Find("type");
  if (type == nullptr || jsonvalue::StringValue(*type) != "attachment") return false;
  const jsonvalue::Value& attachment = object.Get("attachment");
  // The kind is checked before the inner lookup, so an attachment that is plain text or a list
  // answers false.
  return attachment.IsObject() &&
         jsonvalue::TrimmedStringValue(attachment.Get("type")) == kAttachmentHookStoppedContinuation;
}

}  // namespace

bool hasStoppedContinuationHookMessage(const std::vector<jsonvalue::Object>& messages) {
  for (const jsonvalue::Object& message : messages) {
    if (isStoppedContinuation(message)) return true;
  }
  return false;
}

// The result carries the outer and inner types that isStoppedContinuation looks for, so
// hasStoppedContinuationHookMessage finds it; change the two together.
jsonvalue::Object stopHookStoppedContinuationMessage(std::string_view sessionID,
                                                     std::string_view reason) {
  std::string text = platform::TrimSpace(reason);
  if (text.empty()) text = kStopHookPreventedContinuation;
  jsonvalue::Object attachment = jsonvalue::Object::New();
  attachment.Set("type", kAttachmentHookStoppedContinuation);
  // Both keys hold the same text. This one has to come first, because the next line moves the text
  // away.
  attachment.Set("message", text);
  attachment.Set("content", std::move(text));
  attachment.Set("hook_name", hook::kStop);
  attachment.Set("hook_event", hook::kStop);
  jsonvalue::Object out = jsonvalue::Object::New();
  out.Set("type", "attachment");
  out.Set("session_id", sessionID);
  out.Set("attachment", std::move(attachment));
  return out;
}

std::string assistantMessageText(const protocol::ReceivedMessage& message) {
  const protocol::AssistantMessage* assistant = message.Assistant();
  if (assistant == nullptr) return {};
  std::string out;
  for (const protocol::ContentBlock& block : assistant->Message.Content) {
    auto text = protocol::AsTextBlock(block);
    if (!text) continue;
    std::string trimmed = platform::TrimSpace(text->Text);
    if (trimmed.empty()) continue;
    // The break goes in only once something has been written, so blocks "a", " " and "b" give
    // "a\nb" with no empty line between.
    if (!out.empty()) out += '\n';
    out += trimmed;
  }
  return out;
}

// The newest answer that says something: a message of tool uses only, or of
// blank text, is passed over.
std::string lastAssistantMessageText(const context::State& conversation) {
  std::string out;
  conversation.VisitMutableMessagesNewestFirst([&](const protocol::ReceivedMessage& message) {
    out = assistantMessageText(message);
    // True asks for the next older message, so the visit ends at the first one with text. Each
    // visit overwrites the result, which leaves it empty when no message has any.
    return out.empty();
  });
  return out;
}

hook::Input stopHookInput(std::string_view cwd, std::string_view sessionID,
                          std::string_view transcriptPath, bool stopHookActive,
                          std::string_view lastAssistantText) {
  hook::Input input;
  input.EventName = std::string(hook::kStop);
  input.SessionID = sessionID;
  input.TranscriptPath = transcriptPath;
  input.CWD = cwd;
  input.StopHookActive = stopHookActive;
  // The text is trimmed here too, so a caller may pass text that did not come from
  // lastAssistantMessageText.
  input.LastAssistantMessage = platform::TrimSpace(lastAssistantText);
  return input;
}

}  // namespace quarn::runtime
