/*
 * Estimates token costs by walking JSON values down to their texts and handing each text to Rough,
 * which does the one division and rounding. A message is reduced to its content, the content to
 * its blocks, and a block to a text picked by its type, to a flat amount or to its JSON form. Tool
 * results lead from a block back to content, so nesting is followed by recursion. Each text is
 * rounded before it is summed, so a total can differ from the estimate of the joined text.
 */
#include "provider/token/token.h"

#include <cmath>
#include <initializer_list>
#include <string>

#include "platform/text/text.h"

namespace quarn::token {
namespace {

int64_t roughText(const jsonvalue::Value& v) { return Rough(jsonvalue::StringValue(v), kDefaultBytesPerToken); }

int64_t roughJSON(const jsonvalue::Value& v) { return Rough(jsonvalue::Stringify(v), kDefaultBytesPerToken); }

// The value at |path| through nested objects, or nullptr.
const jsonvalue::Value* findPath(const jsonvalue::Value& root, std::initializer_list<std::string_view> path) {
  const jsonvalue::Value* at = &root;
  for (std::string_view key : path) {
    // Only the values passed through must be objects; the last one is returned whatever its type.
    if (!at->IsObject()) return nullptr;
    at = at->Find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace

int64_t Rough(std::string_view text, int bytesPerToken) {
  if (text.empty()) return 0;
  if (bytesPerToken < 1) bytesPerToken = kDefaultBytesPerToken;
  const auto units = static_cast<double>(platform::UTF16Length(text));
  // With 4 per token, 6 units give 1.5 and so 2, while a single unit gives 0.25 and so 0.
  return static_cast<int64_t>(std::llround(units / bytesPerToken));
}

int BytesPerTokenForFileType(std::string_view fileType) {
  std::string type = platform::ToLower(platform::TrimSpaceView(fileType));
  std::string_view t = type;
  // Blanks are trimmed before this, so " .JSON " ends as "json". A whole file name such as
  // "a.json" matches nothing below and gets the default.
  if (t.starts_with('.')) t.remove_prefix(1);
  if (t == "json" || t == "jsonc" || t == "jsonl") return kJSONBytesPerToken;
  return kDefaultBytesPerToken;
}

int64_t RoughForFileType(std::string_view text, std::string_view fileType) {
  return Rough(text, BytesPerTokenForFileType(fileType));
}

int64_t RoughForContent(const jsonvalue::Value& content) {
  if (content.IsString()) return Rough(content.AsString(), kDefaultBytesPerToken);
  auto list = jsonvalue::AnySlice(content);
  if (!list) return 0;
  int64_t total = 0;
  for (const jsonvalue::Value& block : list->Items()) total += RoughForBlock(block);
  return total;
}

int64_t RoughForBlock(const jsonvalue::Value& block) {
  if (block.IsAbsent()) return 0;
  if (block.IsString()) return Rough(block.AsString(), kDefaultBytesPerToken);
  if (!block.IsObject()) return roughJSON(block);
  const std::string type = jsonvalue::StringValue(block.Get("type"));
  if (type == "text") return roughText(block.Get("text"));
  if (type == "image" || type == "document") return kMediaBlockTokens;
  if (type == "thinking") return roughText(block.Get("thinking"));
  if (type == "redacted_thinking") return roughText(block.Get("data"));
  if (type == "tool_use") {
    const jsonvalue::Value& input = block.Get("input");
    std::string text = jsonvalue::StringValue(block.Get("name"));
    // Name and input are joined so that they round once: "Read" without an input becomes "Read{}",
    // 6 units, hence 2 tokens.
    text += jsonvalue::Stringify(input.IsAbsent() ? jsonvalue::Value(jsonvalue::Object::New()) : input);
    return Rough(text, kDefaultBytesPerToken);
  }
  if (type == "tool_result") return RoughForContent(block.Get("content"));
  // An unknown type costs its whole JSON, keys included: {"type":"x"} is 12 units, hence 3 tokens.
  return roughJSON(block);
}

const jsonvalue::Value* messageContent(const jsonvalue::Value& message) {
  for (std::string_view outer : {"", "user", "assistant", "raw"}) {
    const jsonvalue::Value* found = outer.empty() ? findPath(message, {"message", "content"})
                                                  : findPath(message, {outer, "message", "content"});
    // The first path that matches wins, so content found at several places is counted once.
    if (found != nullptr) return found;
  }
  return nullptr;
}

int64_t RoughForAnyMessage(const jsonvalue::Value& message) {
  if (!message.IsObject()) return 0;
  const std::string type = jsonvalue::StringValue(message.Get("type"));
  if (type == "assistant" || type == "user") {
    const jsonvalue::Value* content = messageContent(message);
    return content != nullptr ? RoughForContent(*content) : 0;
  }
  if (type == "attachment") {
    const jsonvalue::Value& attachment = message.Get("attachment");
    if (!attachment.IsObject()) return 0;
    // These items hold "content" directly, not under "message". Once a list is found, the single
    // "message" below is not counted.
    if (auto items = jsonvalue::AnySlice(attachment.Get("messages"))) {
      int64_t total = 0;
      for (const jsonvalue::Value& item : items->Items()) {
        if (item.IsObject()) total += RoughForContent(item.Get("content"));
      }
      return total;
    }
    const jsonvalue::Value& inner = attachment.Get("message");
    if (inner.IsObject()) return RoughForContent(inner.Get("content"));
  }
  return 0;
}

int64_t RoughForAnyMessages(std::span<const jsonvalue::Value> messages) {
  int64_t total = 0;
  for (const jsonvalue::Value& m : messages) total += RoughForAnyMessage(m);
  return total;
}

}  // namespace quarn::token
