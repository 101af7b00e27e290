// The outbound normalisation stage: roles alternate, one assistant answer
// stands together, no assistant turn is only thinking or blank, tool uses
// have their clean form and each is answered once.

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "platform/kept/kept.h"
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

Revised<Object> normalizeAPIUserMessage(const Object& message, bool nativeToolSearch) {
  auto [body, enveloped] = APIMessageBody(message);
  const Value& content = body.Get("content");
  List blocks = NormalizeAPIContentArray(content).Items;
  bool changed = contentBecameList(content);
  if (!nativeToolSearch && stripAPIToolReferenceBlocks(blocks)) changed = true;
  if (sanitizeAPIErrorToolResults(blocks)) changed = true;
  if (smooshAPISystemReminderSiblings(blocks)) changed = true;
  return {APIMessageWithContent(message, body, enveloped, std::move(blocks)), changed};
}

Revised<Object> normalizeAPIAssistantMessage(const Object& message) {
  auto [body, enveloped] = APIMessageBody(message);
  const Value& content = body.Get("content");
  List blocks = NormalizeAPIContentArray(content).Items;
  bool changed = contentBecameList(content);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Value& block = blocks.At(i);
    const std::string type = block.IsObject() ? jsonvalue::TrimmedStringValue(block.Get("type")) : "";
    if (type == "tool_use") {
      Value normalized(Object{{"type", "tool_use"},
                              {"id", jsonvalue::TrimmedStringValue(block.Get("id"))},
                              {"name", jsonvalue::TrimmedStringValue(block.Get("name"))},
                              {"input", normalizeAPIToolInput(block.Get("input")).Value}});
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

bool isBlankTextBlock(const Value& block) {
  if (apiBlockTypeExact(block) != "text") return false;
  // A text is read in place: every answer's text meets this on each request.
  const Value& text = block.Get("text");
  return text.IsString() ? platform::IsBlank(text.AsString()) : platform::IsBlank(jsonvalue::StringValue(text));
}

bool isNotAPIThinkingBlock(const Value& block) { return !isAPIThinkingBlock(block); }

bool contentIsNonEmptyAnd(const List& blocks, bool (*all)(const Value&)) {
  return !blocks.empty() && std::all_of(blocks.begin(), blocks.end(), all);
}

// What the passes after the first read of a message, as bits.
enum MessageFact : uint8_t {
  kFactToolResult = 1,      // a tool result among the blocks
  kFactNonThinking = 2,     // a block that is no thinking
  kFactThinkingOnly = 4,    // blocks, all thinking
  kFactBlankTextOnly = 8,   // blocks, all blank text
  kFactEmptyList = 16,      // the content is an empty list
  kFactPairingPlain = 32,   // see PairingRead
  kFactChanged = 64,        // the first pass changed the message (memo only)
  kFactEndsInThinking = 128,  // the last block is thinking
};

uint8_t readMessageFacts(const Object& message) {
  const Value& content = APIMessageBody(message).Body.Get("content");
  // The blocks of a content that is neither a text nor a list are none.
  const List blocks = NormalizeAPIContentArray(content).Items;
  uint8_t facts = 0;
  if (apiContentHasToolResult(blocks)) facts |= kFactToolResult;
  if (std::any_of(blocks.begin(), blocks.end(), isNotAPIThinkingBlock)) facts |= kFactNonThinking;
  if (contentIsNonEmptyAnd(blocks, isAPIThinkingBlock)) facts |= kFactThinkingOnly;
  if (contentIsNonEmptyAnd(blocks, isBlankTextBlock)) facts |= kFactBlankTextOnly;
  if (auto list = jsonvalue::AnySlice(content); list && list->empty()) facts |= kFactEmptyList;
  if (!blocks.empty() && isAPIThinkingBlock(blocks.At(blocks.size() - 1))) facts |= kFactEndsInThinking;
  if (readAPIMessageForPairing(message).Plain) facts |= kFactPairingPlain;
  return facts;
}

// A message between the passes and what they read of it.
struct NormalizedItem {
  Object Message;
  APIRole Role = APIRole::kOther;
  std::string ID;
  uint8_t Facts = 0;

  bool has(MessageFact fact) const { return (Facts & fact) != 0; }
};

NormalizedItem normalizedItemOf(Object message) {
  const APIMessageMembers members = apiMessageMembers(message);
  NormalizedItem item{.Role = apiMessageRoleOf(message, members), .ID = apiMessageIDOf(message, members)};
  item.Facts = readMessageFacts(message);
  item.Message = std::move(message);
  return item;
}

// The earlier assistant message the blocks of |message| belong to: the same
// non-blank id, with only tool-result users or other answers between.
std::optional<size_t> previousMergeableAssistantIndex(const std::vector<NormalizedItem>& out,
                                                      const NormalizedItem& message) {
  if (message.ID.empty()) return std::nullopt;
  for (size_t i = out.size(); i-- > 0;) {
    if (out[i].Role == APIRole::kUser && out[i].has(kFactToolResult)) continue;
    if (out[i].Role != APIRole::kAssistant) return std::nullopt;
    if (out[i].ID == message.ID) return i;
  }
  return std::nullopt;
}

Object withBlocks(const Object& message, List blocks) {
  auto [body, enveloped] = APIMessageBody(message);
  return APIMessageWithContent(message, body, enveloped, std::move(blocks));
}

void mergeAPIAssistantMessages(NormalizedItem& target, const Object& message) {
  List blocks = apiMessageBlocks(target.Message);
  for (const Value& block : apiMessageBlocks(message)) blocks.Append(block);
  target = normalizedItemOf(withBlocks(target.Message, std::move(blocks)));
}

void mergeAPIUserMessages(NormalizedItem& target, const Object& message) {
  List blocks =
      hoistAPIToolResults(joinAPITextAtSeam(apiMessageBlocks(target.Message), apiMessageBlocks(message)));
  smooshAPISystemReminderSiblings(blocks);
  target = normalizedItemOf(withBlocks(target.Message, std::move(blocks)));
}

// Appends |message|, merging a user message into a user message before it.
void appendMergingUsers(std::vector<NormalizedItem>& out, NormalizedItem message) {
  if (message.Role == APIRole::kUser && !out.empty() && out.back().Role == APIRole::kUser) {
    mergeAPIUserMessages(out.back(), message.Message);
    return;
  }
  out.push_back(std::move(message));
}

std::vector<NormalizedItem> filterOrphanedAPIThinkingOnlyMessages(std::vector<NormalizedItem> in) {
  const auto orphanCandidate = [](const NormalizedItem& m) {
    return m.Role == APIRole::kAssistant && m.has(kFactThinkingOnly);
  };
  // Most conversations have no thinking-only answer: nothing to look up.
  const bool any = std::any_of(in.begin(), in.end(), orphanCandidate);
  std::set<std::string, std::less<>> withContent;
  if (any) {
    for (const NormalizedItem& m : in) {
      if (m.Role == APIRole::kAssistant && !m.ID.empty() && m.has(kFactNonThinking)) withContent.insert(m.ID);
    }
  }
  std::vector<NormalizedItem> out;
  out.reserve(in.size());
  for (NormalizedItem& m : in) {
    if (orphanCandidate(m) && (m.ID.empty() || !withContent.contains(m.ID))) continue;
    appendMergingUsers(out, std::move(m));
  }
  return out;
}

bool filterTrailingThinkingFromAPIResult(std::vector<NormalizedItem>& messages) {
  if (messages.empty() || messages.back().Role != APIRole::kAssistant) return false;
  List blocks = apiMessageBlocks(messages.back().Message);
  if (blocks.empty() || !isAPIThinkingBlock(blocks.At(blocks.size() - 1))) return false;
  size_t keep = blocks.size();
  while (keep > 0 && isAPIThinkingBlock(blocks.At(keep - 1))) --keep;
  blocks.Resize(keep);
  if (blocks.empty()) blocks.Append(apiTextBlock(kNoMessageContentText));
  messages.back() = normalizedItemOf(withBlocks(messages.back().Message, std::move(blocks)));
  return true;
}

std::vector<NormalizedItem> filterWhitespaceOnlyAPIAssistantMessages(std::vector<NormalizedItem> in) {
  std::vector<NormalizedItem> out;
  out.reserve(in.size());
  for (NormalizedItem& m : in) {
    if (m.Role == APIRole::kAssistant && m.has(kFactBlankTextOnly)) continue;
    appendMergingUsers(out, std::move(m));
  }
  return out;
}

bool ensureNonFinalAPIAssistantContent(std::vector<NormalizedItem>& messages) {
  bool changed = false;
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    if (messages[i].Role != APIRole::kAssistant || !messages[i].has(kFactEmptyList)) continue;
    messages[i] = normalizedItemOf(withBlocks(messages[i].Message, List{Value(apiTextBlock(kNoContentText))}));
    changed = true;
  }
  return changed;
}

using NormalizedEntry = RequestStageMemo::NormalizedMessage;

// The first pass over one user or assistant message, through |entry| when
// given: what it made of the same content under the same role before, else
// made now and kept there.
Revised<NormalizedItem> normalizeAPIMessage(const Object& message, const APIMessageMembers& members, APIRole role,
                                            bool nativeToolSearch, NormalizedEntry* entry) {
  const bool native = role == APIRole::kUser && nativeToolSearch;
  // An enveloped message is not kept: its content is a member of its body.
  const bool flat = !members.Body || !APIMessageBody(message).Enveloped;
  const Value& content = members.Content ? *members.Content : jsonvalue::AbsentValue();
  if (entry && flat && entry->Role == static_cast<uint8_t>(role) && entry->Native == native &&
      sameAPIContent(entry->Content, content)) {
    NormalizedItem item{.Role = role, .ID = apiMessageIDOf(message, members), .Facts = entry->Facts};
    item.Message = entry->Normalized.IsAbsent()
                       ? message
                       : APIMessageWithContent(message, message, false, entry->Normalized.AsList());
    return {std::move(item), (entry->Facts & kFactChanged) != 0};
  }
  auto [normalized, changed] = role == APIRole::kUser ? normalizeAPIUserMessage(message, nativeToolSearch)
                                                      : normalizeAPIAssistantMessage(message);
  // A list the pass leaves as it is goes on as the message itself.
  const bool asItIs = !changed && content.IsList();
  NormalizedItem item = normalizedItemOf(asItIs ? message : std::move(normalized));
  if (entry) {
    *entry = NormalizedEntry{};
    if (flat) {
      entry->Content = content;
      if (!asItIs) entry->Normalized = item.Message.Get("content");
      entry->Role = static_cast<uint8_t>(role);
      entry->Native = native;
      entry->Facts = static_cast<uint8_t>(item.Facts | (changed ? kFactChanged : 0));
    }
  }
  return {std::move(item), changed};
}

// Whether the passes leave |messages| as they are, read from |memo| (a
// message it does not know is passed first, and kept): every message an
// object that the first pass leaves as it is, no two user messages in a
// row, no message with an id (answers of one id gather) or a body, no
// assistant message of thinking or blank text only, or empty before the
// last, or ending in thinking when last, and each passed on by the pairing
// as it is.
bool knownUnchanged(const List& messages, bool nativeToolSearch, std::vector<NormalizedEntry>& memo) {
  platform::ResizeKept(memo, messages.size());
  APIRole previous = APIRole::kOther;
  const std::span<const Value> items = messages.Items();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& element = items[i];
    NormalizedEntry& entry = memo[i];
    const bool last = i + 1 == items.size();
    // A message met as this node is an object with neither id nor body, of
    // the entry's role.
    const bool met = sameAPIMessage(entry.Message, element);
    APIRole role = static_cast<APIRole>(entry.Role);
    APIMessageMembers members;
    if (!met) {
      if (!element.IsObject() || element.empty()) return false;
      members = apiMessageMembers(element);
      if (members.Body || members.ID) return false;
      role = apiMessageRoleOf(element.AsObject(), members);
    }
    if (role == APIRole::kUser && previous == APIRole::kUser) return false;
    previous = role;
    if (role == APIRole::kOther) continue;
    const bool native = role == APIRole::kUser && nativeToolSearch;
    if (!met || entry.Native != native) {
      if (met) members = apiMessageMembers(element);
      const Value& content = members.Content ? *members.Content : jsonvalue::AbsentValue();
      const Object message = element.AsObject();
      if (entry.Role != static_cast<uint8_t>(role) || entry.Native != native ||
          !sameAPIContent(entry.Content, content)) {
        normalizeAPIMessage(message, members, role, nativeToolSearch, &entry);
      }
      if (entry.Content.IsPresent()) entry.Message = message;
    }
    if (entry.Content.IsAbsent() || entry.Normalized.IsPresent()) return false;
    const uint8_t facts = entry.Facts;
    if ((facts & (kFactChanged | kFactPairingPlain)) != kFactPairingPlain) return false;
    if (role == APIRole::kAssistant) {
      if ((facts & (kFactThinkingOnly | kFactBlankTextOnly)) != 0) return false;
      if (!last && (facts & kFactEmptyList) != 0) return false;
      if (last && (facts & kFactEndsInThinking) != 0) return false;
    }
  }
  return true;
}

Revised<List> normalizeAPIMessagesForToolSearch(const List& messages, bool nativeToolSearch,
                                              std::vector<NormalizedEntry>* memo) {
  if (memo && knownUnchanged(messages, nativeToolSearch, *memo)) return {messages, false};
  if (memo) memo->resize(messages.size());
  bool changed = false;
  std::vector<NormalizedItem> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const Value& element = messages.At(i);
    if (!element.IsObject() || element.empty()) continue;
    const Object message = element.AsObject();
    const APIMessageMembers members = apiMessageMembers(element);
    const APIRole role = apiMessageRoleOf(message, members);
    if (role == APIRole::kOther) {
      out.push_back(NormalizedItem{.Message = message, .Role = role, .ID = apiMessageIDOf(message, members)});
      continue;
    }
    auto [normalized, messageChanged] =
        normalizeAPIMessage(message, members, role, nativeToolSearch, memo ? &(*memo)[i] : nullptr);
    changed = changed || messageChanged;
    if (role == APIRole::kUser) {
      appendMergingUsers(out, std::move(normalized));
    } else if (auto target = previousMergeableAssistantIndex(out, normalized)) {
      mergeAPIAssistantMessages(out[*target], normalized.Message);
      changed = true;
    } else {
      out.push_back(std::move(normalized));
    }
  }
  size_t count = out.size();
  out = filterOrphanedAPIThinkingOnlyMessages(std::move(out));
  changed = changed || out.size() != count;
  changed = filterTrailingThinkingFromAPIResult(out) || changed;
  count = out.size();
  out = filterWhitespaceOnlyAPIAssistantMessages(std::move(out));
  changed = changed || out.size() != count;
  changed = ensureNonFinalAPIAssistantContent(out) || changed;
  List list = List::New(out.size());
  std::vector<PairingRead> reads;
  reads.reserve(out.size());
  for (NormalizedItem& m : out) {
    reads.push_back({.Role = m.Role, .Plain = m.has(kFactPairingPlain)});
    list.Append(std::move(m.Message));
  }
  auto [paired, pairedChanged] = ensureAPIToolResultPairing(list, changed, reads);
  // Read before |paired| moves into the answer.
  const bool resized = paired.size() != messages.size();
  return {std::move(paired), pairedChanged || resized};
}

Revised<Object> normalizePayload(const Object& payload, bool nativeToolSearch,
                                 std::vector<NormalizedEntry>* memo) {
  auto messages = jsonvalue::AnySlice(payload.Get("messages"));
  if (!messages || messages->empty()) {
    if (memo) memo->clear();
    return {payload, false};
  }
  auto [normalized, changed] = normalizeAPIMessagesForToolSearch(*messages, nativeToolSearch, memo);
  if (!changed) return {payload, false};
  Object out = payload;
  out.Set("messages", std::move(normalized));
  return {std::move(out), true};
}

}  // namespace

Revised<Object> NormalizeOutboundAPIMessagesPayloadForToolSearch(const Object& payload, bool nativeToolSearch) {
  return normalizePayload(payload, nativeToolSearch, nullptr);
}

Revised<Object> NormalizeOutboundAPIMessagesPayloadForToolSearch(const Object& payload, bool nativeToolSearch,
                                                                 RequestStageMemo& memo) {
  return normalizePayload(payload, nativeToolSearch, &memo.Normalized);
}

}  // namespace quarn::loop
