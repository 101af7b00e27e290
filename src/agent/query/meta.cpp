/*
 * Builds user messages on the runtime's behalf, optionally wrapped in system-reminder tags.
 * Content is first normalised, either to trimmed text or to a copied block list, and
 * BuildUserMessage then writes it twice: into the raw object and into the typed payload. The two
 * must agree, so a change to one needs the same change in the other.
 */
#include "agent/query/meta.h"

#include <string>

#include "agent/query/internal.h"
#include "platform/text/text.h"

namespace quarn::query {

// Trims before wrapping, so " hi " gives "<system-reminder>\nhi\n</system-reminder>". It does not
// look for existing tags; text already wrapped would get a second pair.
std::string wrapInSystemReminder(std::string_view text) {
  const std::string_view body = platform::TrimSpaceView(text);
  std::string out;
  out.reserve(kSystemReminderOpen.size() + body.size() + kSystemReminderClose.size());
  out += kSystemReminderOpen;
  out += body;
  out += kSystemReminderClose;
  return out;
}

jsonvalue::List wrapTextBlocksInSystemReminder(const jsonvalue::List& blocks) {
  // The loop overwrites "text", so it works on copies and the caller's blocks keep their wording.
  const jsonvalue::List copies = CloneContentBlocks(blocks);
  jsonvalue::List out = jsonvalue::List::New(copies.size());
  for (const auto& item : copies) {
    jsonvalue::Object block = item.AsObject();
    const std::string type = jsonvalue::StringValue(block.Get("type"));
    const std::string text = jsonvalue::TrimmedStringValue(block.Get("text"));
    // Other block types, such as images, and blank text blocks pass through unwrapped.
    if (platform::ToLower(type) == "text" && !text.empty()) {
      block.Set("text", wrapInSystemReminder(text));
    }
    out.Append(std::move(block));
  }
  return out;
}

namespace {

constexpr std::string_view kUserRole = "user";

std::optional<jsonvalue::Value> normalizeMetaUserContent(const jsonvalue::Value& content,
                                                         bool wrap) {
  if (content.IsString()) {
    const std::string_view text = platform::TrimSpaceView(content.AsString());
    if (text.empty()) return std::nullopt;
    return wrap ? jsonvalue::Value(wrapInSystemReminder(text)) : jsonvalue::Value(text);
  }
  auto list = jsonvalue::AnySlice(content);
  if (!list) return std::nullopt;
  jsonvalue::List copy = CloneContentBlocks(*list);
  // Tests for a lack of usable objects, not of text: a list holding one text block with empty text
  // still produces a message, while a blank string does not.
  if (copy.empty()) return std::nullopt;
  if (wrap) copy = wrapTextBlocksInSystemReminder(copy);
  return jsonvalue::Value(std::move(copy));
}

}  // namespace

// Items that are not objects, or are empty ones, are dropped, so the result can be shorter than
// the input and indexes need not correspond.
jsonvalue::List CloneContentBlocks(const jsonvalue::List& items) {
  jsonvalue::List out = jsonvalue::List::New(items.size());
  for (const auto& item : items) {
    auto object = jsonvalue::AnyMap(item);
    if (!object || object->empty()) continue;
    out.Append(jsonvalue::CloneMapPreserveTypedSlices(*object));
  }
  return out;
}

std::optional<protocol::ReceivedMessage> BuildUserMessage(std::string_view sessionID,
                                                          const jsonvalue::Value& content,
                                                          bool wrap, bool meta,
                                                          std::string_view uuid) {
  auto normalized = normalizeMetaUserContent(content, wrap);
  if (!normalized) return std::nullopt;
  const std::string_view session = platform::TrimSpaceView(sessionID);
  const std::string_view id = platform::TrimSpaceView(uuid);
  // The record is the one decoding the object gives, filled from the parts
  // the object is made of: reading them back out of the tree would only
  // repeat what is known here.
  // Members are set in key order, each one appended.
  jsonvalue::Object envelope = jsonvalue::Object::New(2);
  // Copied rather than moved, because the normalised content is decoded again for the payload
  // below, where the envelope is reused too.
  envelope.Set("content", *normalized);
  envelope.Set("role", kUserRole);
  // Five is the most members this object can have; three of them are conditional.
  jsonvalue::Object object = jsonvalue::Object::New(5);
  if (meta) object.Set("is_meta", true);
  object.Set("message", envelope);
  if (!session.empty()) object.Set("session_id", session);
  object.Set("type", protocol::kMessageUser);
  if (!id.empty()) object.Set("uuid", id);

  protocol::UserMessage user;
  user.Message.Role = kUserRole;
  user.Message.Content = protocol::DecodeContent(*normalized);
  user.Message.Additional = envelope;
  user.IsMeta = meta;
  // The synthetic flag follows the meta flag, but only is_meta is written to the raw object.
  user.IsSynthetic = meta;
  protocol::ReceivedMessage message;
  message.Type = protocol::kMessageUser;
  message.SessionID = session;
  message.UUID = id;
  message.Raw = std::move(object);
  message.SetPayload(std::move(user));
  return message;
}

// Blank text gives nullopt, so callers need not test for it first.
std::optional<protocol::ReceivedMessage> BuildSystemReminderMetaUserMessage(
    std::string_view sessionID, std::string_view text) {
  return BuildUserMessage(sessionID, jsonvalue::Value(text), true, true, {});
}

}  // namespace quarn::query
