#include "agent/query/meta.h"

#include <string>

#include "platform/text/text.h"

namespace quarn::query {

std::string wrapInSystemReminder(std::string_view text) {
  std::string out(kSystemReminderOpen);
  out += platform::TrimSpaceView(text);
  out += kSystemReminderClose;
  return out;
}

jsonvalue::List wrapTextBlocksInSystemReminder(const jsonvalue::List& blocks) {
  const jsonvalue::List copies = CloneContentBlocks(blocks);
  jsonvalue::List out = jsonvalue::List::New(copies.size());
  for (const auto& item : copies) {
    jsonvalue::Object block = item.AsObject();
    const std::string type = jsonvalue::StringValue(block.Get("type"));
    const std::string text = jsonvalue::TrimmedStringValue(block.Get("text"));
    if (platform::ToLower(type) == "text" && !text.empty()) {
      block.Set("text", wrapInSystemReminder(text));
    }
    out.Append(std::move(block));
  }
  return out;
}

namespace {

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
  if (copy.empty()) return std::nullopt;
  if (wrap) copy = wrapTextBlocksInSystemReminder(copy);
  return jsonvalue::Value(std::move(copy));
}

}  // namespace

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
  jsonvalue::Object object{
      {"type", protocol::kMessageUser},
      {"message", jsonvalue::Object{{"role", "user"}, {"content", std::move(*normalized)}}},
  };
  if (meta) object.Set("is_meta", true);
  if (auto id = platform::TrimSpaceView(sessionID); !id.empty()) object.Set("session_id", id);
  if (auto id = platform::TrimSpaceView(uuid); !id.empty()) object.Set("uuid", id);
  auto decoded = protocol::DecodeMessage(object);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<protocol::ReceivedMessage> BuildSystemReminderMetaUserMessage(
    std::string_view sessionID, std::string_view text) {
  return BuildUserMessage(sessionID, jsonvalue::Value(text), true, true, {});
}

}  // namespace quarn::query
