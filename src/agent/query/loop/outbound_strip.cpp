// Blocks that must not, or need not, go back to the provider: advisor
// blocks, server-side tool blocks, and media over the request's cap. Roles
// and types compare exactly here, after trimming.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/kept/kept.h"
#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/outbound_messages.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/request_pipeline.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

std::string exactType(const Value& block) { return jsonvalue::TrimmedStringValue(block.Get("type")); }

// A server_tool_use block counts here only when its name is "advisor"; other server tool calls
// stay, and StripServerSideToolBlocks tests for those by its own checks.
bool isAdvisorBlock(const Value& block) {
  const std::string type = exactType(block);
  return type == "advisor_tool_result" ||
         (type == "server_tool_use" && jsonvalue::TrimmedStringValue(block.Get("name")) == "advisor");
}

// Tells whether nothing of substance is left. Thinking and blank text do not count, so [thinking,
// text " "] gives true and [thinking, tool_use] gives false; an empty list gives true as well.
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

// This filter always returns a list, so an assistant message stays in the conversation even when
// every one of its blocks was an advisor block.
std::optional<List> stripAdvisorBlocksFromContent(const List& blocks, bool* removed) {
  List kept = List::New(blocks.size());
  for (const Value& block : blocks) {
    if (isAdvisorBlock(block)) {
      *removed = true;
    } else {
      kept.Append(block);
    }
  }
  // The placeholder depends on a removal: a message that held nothing but thinking from the start
  // is left as it is. It is judged on the kept blocks and goes after them.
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
  // The caller passes non-empty lists, so an empty result means that every block was removed. The
  // absent value then makes the walk drop the message instead of sending it with empty content.
  if (kept.empty()) return std::nullopt;
  return kept;
}

using FilteredEntry = RequestStageMemo::FilteredMessage;

// Findings of a FilteredEntry.
enum FilteredFinding : uint8_t {
  // The findings are bits of one Known field, so an entry can hold the results of both filters and
  // of the media count side by side. A new finding needs a bit of its own.
  kKeptByAdvisorStrip = 1,
  kKeptByServerSideStrip = 2,
  kMediaCounted = 4,
};

// The entry of |message| with |content| at |index| of |memo|; an entry made
// for another content starts anew. Null without a memo.
FilteredEntry* filteredEntryAt(std::vector<FilteredEntry>* memo, size_t index, const Value& message,
                               const Value& content) {
  if (!memo) return nullptr;
  FilteredEntry& entry = (*memo)[index];
  // The same message node implies the same content, so the entry is returned with its findings
  // intact.
  if (sameAPIMessage(entry.Message, message)) return &entry;
  // Findings depend on the content alone. A message rebuilt around the same content keeps them and
  // just has its node replaced below; different content resets Known and Media, since old findings
  // would be false for it.
  if (!sameAPIContent(entry.Content, content)) entry = FilteredEntry{.Content = content};
  entry.Message = message.AsObject();
  return &entry;
}

// Whether |memo| knows |message| at |index| as the same node with all of
// |findings|.
bool metWith(const std::vector<FilteredEntry>* memo, size_t index, const Value& message, uint8_t findings) {
  if (!memo) return false;
  const FilteredEntry& entry = (*memo)[index];
  // The bits are tested first, which spares the message comparison when the finding is missing
  // anyway. An entry that belongs to another message, for instance after positions have shifted,
  // fails the comparison and counts as unknown.
  return (entry.Known & findings) == findings && sameAPIMessage(entry.Message, message);
}

// The common walk: assistant messages with a non-empty content list are
// filtered; the payload itself comes back when nothing changed. With
// |memo|, a content it knows as kept by this filter (|finding|) is not read
// again, whatever the role: the filter is run on the content of every
// message it does not know, so that its finding holds under any role.
Object filterAssistantContent(const Object& payload, AssistantFilter filter, std::vector<FilteredEntry>* memo,
                              FilteredFinding finding) {
  auto [messages, ok] = NormalizeAnySlice(payload.Get("messages"));
  if (!ok || messages.empty()) return payload;
  // The entries are indexed by message position below, so the memo must have the length of the
  // list before the loop starts.
  if (memo) platform::ResizeKept(*memo, messages.size());
  // Made at the first change, with the messages before it.
  List out;
  // Does nothing until the first change has made the list; up to then the original list still
  // stands for the result.
  const auto keep = [&out](const Value& message) {
    if (out.IsPresent()) out.Append(message);
  };
  const std::span<const Value> items = messages.Items();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& message = items[i];
    if (metWith(memo, i, message, finding)) {
      keep(message);
      continue;
    }
    // A message that is no object is read as MapValue makes it.
    Value converted;
    if (!message.IsObject()) converted = Value(jsonvalue::MapValue(message));
    const Value& object = message.IsObject() ? message : converted;
    const APIMessageMembers members = apiMessageMembers(object);
    const Value& raw = members.Content ? *members.Content : jsonvalue::AbsentValue();
    FilteredEntry* entry = filteredEntryAt(memo, i, message, raw);
    // The message node is new but its content was already found clear by this filter, so the
    // blocks need no second reading.
    if (entry && (entry->Known & finding) != 0) {
      keep(message);
      continue;
    }
    const bool isAssistant = trimmedTextIs(members.Role, "assistant");
    // Without a memo there is no finding to store, so other roles pass through with their content
    // unread.
    if (!isAssistant && !entry) {
      keep(message);
      continue;
    }
    auto [content, isList] = NormalizeAnySlice(raw);
    bool removed = false;
    std::optional<List> kept;
    // Content that is a string or an empty list does not reach the filter; removed stays false,
    // and with a memo it is recorded as kept.
    if (isList && !content.empty()) kept = filter(content, &removed);
    if (!removed && entry) entry->Known |= finding;
    // A removal in a message of another role is discarded and the message goes out whole. Its
    // finding stays unset, so the filter runs on it again next time.
    if (!removed || !isAssistant) {
      keep(message);
      continue;
    }
    // First change: the untouched messages before it are copied over. With three messages and an
    // advisor block in the second, the list starts with message 0, then takes the edited copy of
    // 1, and keep appends message 2.
    if (out.IsNull()) {
      out = List::New(messages.size());
      for (size_t j = 0; j < i; ++j) out.Append(messages.At(j));
    }
    // The filter gave up the whole message. The list exists by now, so leaving the message out is
    // enough to remove it from the result.
    if (!kept) continue;
    Object copy = object.AsObject();
    copy.Set("content", std::move(*kept));
    out.Append(std::move(copy));
  }
  // No list was made, so nothing was removed and the caller gets its own payload back rather than
  // a rebuilt one.
  if (out.IsNull()) return payload;
  Object result = payload;
  result.Set("messages", std::move(out));
  return result;
}

bool isAPIMediaBlock(const Value& block) {
  const std::string type = exactType(block);
  return type == "image" || type == "document";
}

bool isAPIToolResultBlock(const Value& block) { return exactType(block) == "tool_result"; }

// Drops media from the front of a tool result's content while the budget lasts. The budget is
// taken by reference, so what is used here is no longer available to later blocks and messages.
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

// Walks the blocks front to back with one budget for direct and nested media. With a budget of 2,
// [image, tool_result[image, text], image] becomes [tool_result[text], image]: the first image and
// the nested one use it up, and the last image stays.
List stripOldestMediaFromContent(const List& blocks, int64_t& remaining, bool& changed) {
  List out = List::New(blocks.size());
  for (const Value& block : blocks) {
    Value copy = block;
    if (remaining > 0 && isAPIToolResultBlock(block)) {
      if (auto [nested, isList] = NormalizeAnySlice(block.Get("content")); isList) {
        List stripped = stripOldestNestedMedia(nested, remaining);
        // The nested pass can only leave blocks out, so an equal size proves that nothing changed
        // and the block keeps its content as it was.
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

// Counts the places stripOldestMediaFromContent can remove from: blocks of the message itself and
// blocks one level down in a tool result. The two must stay in step, or the computed excess would
// not match what can be removed. The role plays no part.
int64_t countMessageMediaItems(const Value& message) {
  auto [content, isList] = NormalizeAnySlice(message.Get("content"));
  if (!isList) return 0;
  int64_t count = 0;
  for (const Value& block : content) {
    if (isAPIMediaBlock(block)) {
      ++count;
    } else if (isAPIToolResultBlock(block)) {
      auto [nested, nestedList] = NormalizeAnySlice(block.Get("content"));
      if (!nestedList) continue;
      for (const Value& item : nested) count += isAPIMediaBlock(item) ? 1 : 0;
    }
  }
  return count;
}

// Works in two passes: count all media, then remove the excess starting with the earliest
// messages. The memo speeds up the counting alone; the removal reads the content again.
Object stripExcessMediaItems(const Object& payload, int64_t limit, std::vector<FilteredEntry>* memo) {
  auto [messages, ok] = NormalizeAnySlice(payload.Get("messages"));
  if (!ok || messages.empty()) return payload;
  int64_t count = 0;
  if (memo) {
    platform::ResizeKept(*memo, messages.size());
    const std::span<const Value> items = messages.Items();
    for (size_t i = 0; i < items.size(); ++i) {
      if (metWith(memo, i, items[i], kMediaCounted)) {
        count += (*memo)[i].Media;
        continue;
      }
      // The entry may come back with its count already known, when the content is the same under a
      // new message node; then no recount is needed.
      FilteredEntry* entry = filteredEntryAt(memo, i, items[i], items[i].Get("content"));
      if ((entry->Known & kMediaCounted) == 0) {
        const int64_t n = countMessageMediaItems(items[i]);
        // A count too large for the entry is made again each time.
        if (n > UINT16_MAX) {
          count += n;
          continue;
        }
        entry->Media = static_cast<uint16_t>(n);
        entry->Known |= kMediaCounted;
      }
      count += entry->Media;
    }
  } else {
    count = CountAPIMediaItems(messages);
  }
  // A negative limit counts as 0, which removes all counted media. With 7 items and a limit of 5
  // the excess is 2, and the two oldest go.
  int64_t excess = count - std::max<int64_t>(limit, 0);
  if (excess <= 0) return payload;
  List out = List::New(messages.size());
  for (const Value& message : messages) {
    auto [content, isList] = NormalizeAnySlice(message.Get("content"));
    // Once the excess is used up the remaining, newer messages are appended unread by the strip.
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

}  // namespace

Object StripAdvisorBlocks(const Object& payload) {
  return filterAssistantContent(payload, stripAdvisorBlocksFromContent, nullptr, kKeptByAdvisorStrip);
}

// All memo overloads share memo.Filtered. Their separate finding bits let one entry serve every
// stage.
Object StripAdvisorBlocks(const Object& payload, RequestStageMemo& memo) {
  return filterAssistantContent(payload, stripAdvisorBlocksFromContent, &memo.Filtered, kKeptByAdvisorStrip);
}

Object StripServerSideToolBlocks(const Object& payload) {
  return filterAssistantContent(payload, stripServerSideToolBlocksFromContent, nullptr, kKeptByServerSideStrip);
}

Object StripServerSideToolBlocks(const Object& payload, RequestStageMemo& memo) {
  return filterAssistantContent(payload, stripServerSideToolBlocksFromContent, &memo.Filtered,
                                kKeptByServerSideStrip);
}

int64_t CountAPIMediaItems(const List& messages) {
  int64_t count = 0;
  for (const Value& message : messages) count += countMessageMediaItems(message);
  return count;
}

Object StripExcessMediaItems(const Object& payload, int64_t limit) {
  return stripExcessMediaItems(payload, limit, nullptr);
}

Object StripExcessMediaItems(const Object& payload, int64_t limit, RequestStageMemo& memo) {
  return stripExcessMediaItems(payload, limit, &memo.Filtered);
}

}  // namespace quarn::loop
