// The outbound normalisation stage: roles alternate, one assistant answer
// stands together, no assistant turn is only thinking or blank, tool uses
// have their clean form and each is answered once.

#include <vector>

#include "agent/query/loop/model_messages.h"
#include "agent/query/loop/outbound_messages.h"
#include "agent/query/loop/request_pipeline.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

// Sorted-key encodings compared byte for byte; a value that cannot be
// encoded differs.
bool apiMapsEqual(const Value& a, const Value& b) {
  auto ea = jsonvalue::Encode(a);
  auto eb = jsonvalue::Encode(b);
  return ea && eb && *ea == *eb;
}

bool stripAPIToolReferenceBlocks(List& blocks) {
  bool changed = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Value& block = blocks.At(i);
    if (!isAPIToolResult(block)) continue;
    auto content = jsonvalue::AnySlice(block.Get("content"));
    if (!content || content->empty()) continue;
    List kept = List::New(content->size());
    for (const Value& item : *content) {
      if (apiBlockTypeFolded(item) != "tool_reference") kept.Append(item);
    }
    if (kept.size() == content->size()) continue;
    if (kept.empty()) kept.Append(apiTextBlock(kToolReferencesRemovedText));
    Value copy = block;
    copy.Set("content", std::move(kept));
    *blocks.MutableAt(i) = std::move(copy);
    changed = true;
  }
  return changed;
}

// A text content turns into one text block; a list is kept as it is, so a
// conversation already in block form asks for no rewrite of the payload.
bool contentBecameList(const Value& content) { return content.IsString(); }

std::pair<Object, bool> normalizeAPIUserMessage(const Object& message, bool nativeToolSearch) {
  auto [body, enveloped] = APIMessageBody(message);
  const Value& content = body.Get("content");
  List blocks = NormalizeAPIContentArray(content).first;
  bool changed = contentBecameList(content);
  if (!nativeToolSearch && stripAPIToolReferenceBlocks(blocks)) changed = true;
  if (sanitizeAPIErrorToolResults(blocks)) changed = true;
  if (smooshAPISystemReminderSiblings(blocks)) changed = true;
  return {APIMessageWithContent(message, body, enveloped, std::move(blocks)), changed};
}

std::pair<Object, bool> normalizeAPIAssistantMessage(const Object& message) {
  auto [body, enveloped] = APIMessageBody(message);
  const Value& content = body.Get("content");
  List blocks = NormalizeAPIContentArray(content).first;
  bool changed = contentBecameList(content);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Value& block = blocks.At(i);
    const std::string type = block.IsObject() ? jsonvalue::TrimmedStringValue(block.Get("type")) : "";
    if (type == "tool_use") {
      Value normalized(Object{{"type", "tool_use"},
                              {"id", jsonvalue::TrimmedStringValue(block.Get("id"))},
                              {"name", jsonvalue::TrimmedStringValue(block.Get("name"))},
                              {"input", normalizeAPIToolInput(block.Get("input")).first}});
      if (!apiMapsEqual(block, normalized)) {
        *blocks.MutableAt(i) = std::move(normalized);
        changed = true;
      }
    } else if (type == "server_tool_use") {
      if (auto [input, inputChanged] = normalizeAPIToolInput(block.Get("input")); inputChanged) {
        Value copy = block;
        copy.Set("input", std::move(input));
        *blocks.MutableAt(i) = std::move(copy);
        changed = true;
      }
    }
  }
  return {APIMessageWithContent(message, body, enveloped, std::move(blocks)), changed};
}

bool apiUserMessageHasToolResult(const Object& message) {
  return apiContentHasToolResult(apiMessageBlocks(message));
}

// The earlier assistant message the blocks of |message| belong to: the same
// non-blank id, with only tool-result users or other answers between.
std::optional<size_t> previousMergeableAssistantIndex(const std::vector<Object>& out, const Object& message) {
  const std::string id = apiMessageID(message);
  if (id.empty()) return std::nullopt;
  for (size_t i = out.size(); i-- > 0;) {
    const std::string role = APIMessageRole(out[i]);
    if (role == "user" && apiUserMessageHasToolResult(out[i])) continue;
    if (role != "assistant") return std::nullopt;
    if (apiMessageID(out[i]) == id) return i;
  }
  return std::nullopt;
}

Object withBlocks(const Object& message, List blocks) {
  auto [body, enveloped] = APIMessageBody(message);
  return APIMessageWithContent(message, body, enveloped, std::move(blocks));
}

void mergeAPIAssistantMessages(Object& target, const Object& message) {
  List blocks = apiMessageBlocks(target);
  for (const Value& block : apiMessageBlocks(message)) blocks.Append(block);
  target = withBlocks(target, std::move(blocks));
}

void mergeAPIUserMessages(Object& target, const Object& message) {
  List blocks = hoistAPIToolResults(joinAPITextAtSeam(apiMessageBlocks(target), apiMessageBlocks(message)));
  smooshAPISystemReminderSiblings(blocks);
  target = withBlocks(target, std::move(blocks));
}

// Appends |message|, merging a user message into a user message before it.
void appendMergingUsers(std::vector<Object>& out, const Object& message) {
  if (APIMessageRole(message) == "user" && !out.empty() && APIMessageRole(out.back()) == "user") {
    mergeAPIUserMessages(out.back(), message);
    return;
  }
  out.push_back(message);
}

bool contentIsNonEmptyAnd(const Object& message, bool (*all)(const Value&)) {
  auto [blocks, ok] = NormalizeAPIContentArray(APIMessageBody(message).first.Get("content"));
  if (!ok || blocks.empty()) return false;
  for (const Value& block : blocks) {
    if (!all(block)) return false;
  }
  return true;
}

bool isBlankTextBlock(const Value& block) {
  if (apiBlockTypeExact(block) != "text") return false;
  // A text is read in place: every answer's text meets this on each request.
  const Value& text = block.Get("text");
  return text.IsString() ? platform::IsBlank(text.AsString()) : platform::IsBlank(jsonvalue::StringValue(text));
}

std::vector<Object> filterOrphanedAPIThinkingOnlyMessages(const std::vector<Object>& in) {
  std::set<std::string, std::less<>> withContent;
  for (const Object& m : in) {
    if (APIMessageRole(m) != "assistant") continue;
    const std::string id = apiMessageID(m);
    if (id.empty()) continue;
    for (const Value& block : apiMessageBlocks(m)) {
      if (!isAPIThinkingBlock(block)) {
        withContent.insert(id);
        break;
      }
    }
  }
  std::vector<Object> out;
  for (const Object& m : in) {
    if (APIMessageRole(m) == "assistant" && contentIsNonEmptyAnd(m, isAPIThinkingBlock)) {
      const std::string id = apiMessageID(m);
      if (id.empty() || !withContent.contains(id)) continue;
    }
    appendMergingUsers(out, m);
  }
  return out;
}

bool filterTrailingThinkingFromAPIResult(std::vector<Object>& messages) {
  if (messages.empty() || APIMessageRole(messages.back()) != "assistant") return false;
  List blocks = apiMessageBlocks(messages.back());
  if (blocks.empty() || !isAPIThinkingBlock(blocks.At(blocks.size() - 1))) return false;
  size_t keep = blocks.size();
  while (keep > 0 && isAPIThinkingBlock(blocks.At(keep - 1))) --keep;
  blocks.Resize(keep);
  if (blocks.empty()) blocks.Append(apiTextBlock(kNoMessageContentText));
  messages.back() = withBlocks(messages.back(), std::move(blocks));
  return true;
}

std::vector<Object> filterWhitespaceOnlyAPIAssistantMessages(const std::vector<Object>& in) {
  std::vector<Object> out;
  for (const Object& m : in) {
    if (APIMessageRole(m) == "assistant" && contentIsNonEmptyAnd(m, isBlankTextBlock)) continue;
    appendMergingUsers(out, m);
  }
  return out;
}

bool ensureNonFinalAPIAssistantContent(std::vector<Object>& messages) {
  bool changed = false;
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    if (APIMessageRole(messages[i]) != "assistant") continue;
    const Value& content = APIMessageBody(messages[i]).first.Get("content");
    auto list = jsonvalue::AnySlice(content);
    if (!list || !list->empty()) continue;
    messages[i] = withBlocks(messages[i], List{Value(apiTextBlock(kNoContentText))});
    changed = true;
  }
  return changed;
}

std::pair<List, bool> normalizeAPIMessagesForToolSearch(const List& messages, bool nativeToolSearch) {
  bool changed = false;
  std::vector<Object> out;
  for (const Value& element : messages) {
    if (!element.IsObject() || element.empty()) continue;
    const Object message = element.AsObject();
    const std::string role = APIMessageRole(message);
    if (role == "assistant") {
      auto [normalized, assistantChanged] = normalizeAPIAssistantMessage(message);
      changed = changed || assistantChanged;
      if (auto target = previousMergeableAssistantIndex(out, normalized)) {
        mergeAPIAssistantMessages(out[*target], normalized);
        changed = true;
      } else {
        out.push_back(std::move(normalized));
      }
    } else if (role == "user") {
      auto [normalized, userChanged] = normalizeAPIUserMessage(message, nativeToolSearch);
      changed = changed || userChanged;
      appendMergingUsers(out, normalized);
    } else {
      out.push_back(message);
    }
  }
  size_t count = out.size();
  out = filterOrphanedAPIThinkingOnlyMessages(out);
  changed = changed || out.size() != count;
  changed = filterTrailingThinkingFromAPIResult(out) || changed;
  count = out.size();
  out = filterWhitespaceOnlyAPIAssistantMessages(out);
  changed = changed || out.size() != count;
  changed = ensureNonFinalAPIAssistantContent(out) || changed;
  List list = List::New(out.size());
  for (Object& m : out) list.Append(std::move(m));
  auto [paired, pairedChanged] = ensureAPIToolResultPairing(list, changed);
  return {std::move(paired), pairedChanged || paired.size() != messages.size()};
}

}  // namespace

std::pair<Object, bool> NormalizeOutboundAPIMessagesPayloadForToolSearch(const Object& payload,
                                                                         bool nativeToolSearch) {
  auto messages = jsonvalue::AnySlice(payload.Get("messages"));
  if (!messages || messages->empty()) return {payload, false};
  auto [normalized, changed] = normalizeAPIMessagesForToolSearch(*messages, nativeToolSearch);
  if (!changed) return {payload, false};
  Object out = payload;
  out.Set("messages", std::move(normalized));
  return {std::move(out), true};
}

}  // namespace quarn::loop
