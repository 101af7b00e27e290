// Blocks that must not, or need not, go back to the provider: advisor
// blocks, server-side tool blocks, and media over the request's cap. Roles
// and types compare exactly here, after trimming.

#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/request_pipeline.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

std::string exactType(const Value& block) { return jsonvalue::TrimmedStringValue(block.Get("type")); }

bool isAdvisorBlock(const Value& block) {
  const std::string type = exactType(block);
  return type == "advisor_tool_result" ||
         (type == "server_tool_use" && jsonvalue::TrimmedStringValue(block.Get("name")) == "advisor");
}

bool advisorPlaceholderRequired(const List& blocks) {
  for (const Value& block : blocks) {
    const std::string type = exactType(block);
    if (type == "thinking" || type == "redacted_thinking") continue;
    if (type == "text" && platform::IsBlank(jsonvalue::StringValue(block.Get("text")))) continue;
    return false;
  }
  return true;
}

// A filter of an assistant message's blocks: the kept blocks, or none when
// the message goes altogether.
using AssistantFilter = std::optional<List> (*)(const List& blocks, bool* removed);

std::optional<List> stripAdvisorBlocksFromContent(const List& blocks, bool* removed) {
  List kept = List::New(blocks.size());
  for (const Value& block : blocks) {
    if (isAdvisorBlock(block)) {
      *removed = true;
    } else {
      kept.Append(block);
    }
  }
  if (*removed && advisorPlaceholderRequired(kept)) {
    kept.Append(Object{{"type", "text"}, {"text", "[Advisor response]"}, {"citations", List::New()}});
  }
  return kept;
}

std::optional<List> stripServerSideToolBlocksFromContent(const List& blocks, bool* removed) {
  List kept = List::New(blocks.size());
  for (const Value& block : blocks) {
    const Object object = jsonvalue::MapValue(block);
    if (IsServerSideToolHistoryBlock(object) || IsServerSideToolRenderText(object)) {
      *removed = true;
    } else {
      kept.Append(block);
    }
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The common walk: assistant messages with a non-empty content list are
// filtered; the payload itself comes back when nothing changed.
Object filterAssistantContent(const Object& payload, AssistantFilter filter) {
  auto [messages, ok] = NormalizeAnySlice(payload.Get("messages"));
  if (!ok || messages.empty()) return payload;
  List out = List::New(messages.size());
  bool changed = false;
  for (const Value& message : messages) {
    const Object object = jsonvalue::MapValue(message);
    auto [content, isList] = NormalizeAnySlice(object.Get("content"));
    if (jsonvalue::TrimmedStringValue(object.Get("role")) != "assistant" || !isList || content.empty()) {
      out.Append(message);
      continue;
    }
    bool removed = false;
    auto kept = filter(content, &removed);
    if (!removed) {
      out.Append(message);
      continue;
    }
    changed = true;
    if (!kept) continue;
    Object copy = object;
    copy.Set("content", std::move(*kept));
    out.Append(std::move(copy));
  }
  if (!changed) return payload;
  Object result = payload;
  result.Set("messages", std::move(out));
  return result;
}

bool isAPIMediaBlock(const Value& block) {
  const std::string type = exactType(block);
  return type == "image" || type == "document";
}

bool isAPIToolResultBlock(const Value& block) { return exactType(block) == "tool_result"; }

List stripOldestNestedMedia(const List& blocks, int64_t& remaining) {
  List out = List::New(blocks.size());
  for (const Value& block : blocks) {
    if (remaining > 0 && isAPIMediaBlock(block)) {
      --remaining;
      continue;
    }
    out.Append(block);
  }
  return out;
}

List stripOldestMediaFromContent(const List& blocks, int64_t& remaining, bool& changed) {
  List out = List::New(blocks.size());
  for (const Value& block : blocks) {
    Value copy = block;
    if (remaining > 0 && isAPIToolResultBlock(block)) {
      if (auto [nested, isList] = NormalizeAnySlice(block.Get("content")); isList) {
        List stripped = stripOldestNestedMedia(nested, remaining);
        if (stripped.size() != nested.size()) {
          copy.Set("content", std::move(stripped));
          changed = true;
        }
      }
    }
    if (remaining > 0 && isAPIMediaBlock(block)) {
      --remaining;
      changed = true;
      continue;
    }
    out.Append(std::move(copy));
  }
  return out;
}

}  // namespace

Object StripAdvisorBlocks(const Object& payload) {
  return filterAssistantContent(payload, stripAdvisorBlocksFromContent);
}

Object StripServerSideToolBlocks(const Object& payload) {
  return filterAssistantContent(payload, stripServerSideToolBlocksFromContent);
}

int64_t CountAPIMediaItems(const List& messages) {
  int64_t count = 0;
  for (const Value& message : messages) {
    auto [content, isList] = NormalizeAnySlice(message.Get("content"));
    if (!isList) continue;
    for (const Value& block : content) {
      if (isAPIMediaBlock(block)) {
        ++count;
      } else if (isAPIToolResultBlock(block)) {
        auto [nested, nestedList] = NormalizeAnySlice(block.Get("content"));
        if (!nestedList) continue;
        for (const Value& item : nested) count += isAPIMediaBlock(item) ? 1 : 0;
      }
    }
  }
  return count;
}

Object StripExcessMediaItems(const Object& payload, int64_t limit) {
  auto [messages, ok] = NormalizeAnySlice(payload.Get("messages"));
  if (!ok || messages.empty()) return payload;
  int64_t excess = CountAPIMediaItems(messages) - std::max<int64_t>(limit, 0);
  if (excess <= 0) return payload;
  List out = List::New(messages.size());
  for (const Value& message : messages) {
    auto [content, isList] = NormalizeAnySlice(message.Get("content"));
    if (excess <= 0 || !isList || content.empty()) {
      out.Append(message);
      continue;
    }
    bool changed = false;
    List stripped = stripOldestMediaFromContent(content, excess, changed);
    if (!changed) {
      out.Append(message);
      continue;
    }
    Value copy = message;
    copy.Set("content", std::move(stripped));
    out.Append(std::move(copy));
  }
  Object result = payload;
  result.Set("messages", std::move(out));
  return result;
}

}  // namespace quarn::loop
