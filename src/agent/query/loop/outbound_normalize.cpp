// The outbound normalisation stage: roles alternate, one assistant answer
// stands together, no assistant turn is only thinking or blank, tool uses
// have their clean form and each is answered once.

#include <algorithm>
#include <tuple>
#include <vector>

#include "agent/query/loop/model_messages.h"
#include "provider/node_memo.h"
#include "agent/query/loop/outbound_messages.h"
#include "agent/query/loop/request_pipeline.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

// What the passes read of a message.
struct NormalizedMessageFacts {
  std::string Role;
  std::string ID;
  bool HasToolResult = false;
  bool HasNonThinkingBlock = false;
  bool ThinkingOnly = false;   // a non-empty content of thinking blocks only
  bool BlankTextOnly = false;  // a non-empty content of blank text blocks only
  PairingRead Pairing;
};

}  // namespace

struct OutboundNormalizeCache::Entries {
  // A message as normalised, known by its content list.
  struct Normalized {
    Object Input;
    bool NativeToolSearch = false;
    std::string Role;  // of the input
    Object Output;
    bool Changed = false;
  };
  // What was read of a message, known by its members.
  struct Facts {
    Object Message;
    NormalizedMessageFacts Read;
  };
  provider::NodeMemo<Normalized> ByContent;
  provider::NodeMemo<Facts> ByMembers;
};

OutboundNormalizeCache::OutboundNormalizeCache() : entries_(std::make_unique<Entries>()) {}
OutboundNormalizeCache::~OutboundNormalizeCache() = default;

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

bool contentIsNonEmptyAnd(const List& blocks, bool (*all)(const Value&)) {
  if (blocks.empty()) return false;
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

bool isNotAPIThinkingBlock(const Value& block) { return !isAPIThinkingBlock(block); }

NormalizedMessageFacts readNormalizedMessageFacts(const Object& message) {
  NormalizedMessageFacts facts;
  facts.Role = APIMessageRole(message);
  facts.ID = apiMessageID(message);
  // The blocks of a content that is neither a text nor a list are none.
  const List blocks = apiMessageBlocks(message);
  facts.HasToolResult = apiContentHasToolResult(blocks);
  facts.HasNonThinkingBlock = std::any_of(blocks.begin(), blocks.end(), isNotAPIThinkingBlock);
  facts.ThinkingOnly = contentIsNonEmptyAnd(blocks, isAPIThinkingBlock);
  facts.BlankTextOnly = contentIsNonEmptyAnd(blocks, isBlankTextBlock);
  facts.Pairing = readAPIMessageForPairing(message);
  return facts;
}

// Reads messages once: a message met again (the same node) is read from the
// cache. References stay valid for the whole normalisation.
class MessageFactsReader {
 public:
  explicit MessageFactsReader(OutboundNormalizeCache::Entries& cache) : cache_(cache) {}

  const NormalizedMessageFacts& operator()(const Object& message) {
    if (message.empty()) {
      static const NormalizedMessageFacts kNone = readNormalizedMessageFacts(Object::New());
      return kNone;
    }
    const void* key = message.Members().data();
    const auto same = [&](const auto& entry) { return entry.Message.SharesWith(message); };
    if (const auto* known = cache_.ByMembers.Find(key, same)) return known->Read;
    cache_.ByMembers.Put(key, {message, readNormalizedMessageFacts(message)});
    return cache_.ByMembers.Find(key, same)->Read;
  }

 private:
  OutboundNormalizeCache::Entries& cache_;
};

// The earlier assistant message the blocks of |message| belong to: the same
// non-blank id, with only tool-result users or other answers between.
std::optional<size_t> previousMergeableAssistantIndex(const std::vector<Object>& out, const Object& message,
                                                      MessageFactsReader& facts) {
  const std::string& id = facts(message).ID;
  if (id.empty()) return std::nullopt;
  for (size_t i = out.size(); i-- > 0;) {
    const NormalizedMessageFacts& earlier = facts(out[i]);
    if (earlier.Role == "user" && earlier.HasToolResult) continue;
    if (earlier.Role != "assistant") return std::nullopt;
    if (earlier.ID == id) return i;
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
void appendMergingUsers(std::vector<Object>& out, const Object& message, MessageFactsReader& facts) {
  if (facts(message).Role == "user" && !out.empty() && facts(out.back()).Role == "user") {
    mergeAPIUserMessages(out.back(), message);
    return;
  }
  out.push_back(message);
}

std::vector<Object> filterOrphanedAPIThinkingOnlyMessages(const std::vector<Object>& in,
                                                          MessageFactsReader& facts) {
  std::set<std::string, std::less<>> withContent;
  for (const Object& m : in) {
    const NormalizedMessageFacts& read = facts(m);
    if (read.Role != "assistant" || read.ID.empty()) continue;
    if (read.HasNonThinkingBlock) withContent.insert(read.ID);
  }
  std::vector<Object> out;
  out.reserve(in.size());
  for (const Object& m : in) {
    const NormalizedMessageFacts& read = facts(m);
    if (read.Role == "assistant" && read.ThinkingOnly) {
      if (read.ID.empty() || !withContent.contains(read.ID)) continue;
    }
    appendMergingUsers(out, m, facts);
  }
  return out;
}

bool filterTrailingThinkingFromAPIResult(std::vector<Object>& messages, MessageFactsReader& facts) {
  if (messages.empty() || facts(messages.back()).Role != "assistant") return false;
  List blocks = apiMessageBlocks(messages.back());
  if (blocks.empty() || !isAPIThinkingBlock(blocks.At(blocks.size() - 1))) return false;
  size_t keep = blocks.size();
  while (keep > 0 && isAPIThinkingBlock(blocks.At(keep - 1))) --keep;
  blocks.Resize(keep);
  if (blocks.empty()) blocks.Append(apiTextBlock(kNoMessageContentText));
  messages.back() = withBlocks(messages.back(), std::move(blocks));
  return true;
}

std::vector<Object> filterWhitespaceOnlyAPIAssistantMessages(const std::vector<Object>& in,
                                                             MessageFactsReader& facts) {
  std::vector<Object> out;
  out.reserve(in.size());
  for (const Object& m : in) {
    const NormalizedMessageFacts& read = facts(m);
    if (read.Role == "assistant" && read.BlankTextOnly) continue;
    appendMergingUsers(out, m, facts);
  }
  return out;
}

bool ensureNonFinalAPIAssistantContent(std::vector<Object>& messages, MessageFactsReader& facts) {
  bool changed = false;
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    if (facts(messages[i]).Role != "assistant") continue;
    const Value& content = APIMessageBody(messages[i]).first.Get("content");
    auto list = jsonvalue::AnySlice(content);
    if (!list || !list->empty()) continue;
    messages[i] = withBlocks(messages[i], List{Value(apiTextBlock(kNoContentText))});
    changed = true;
  }
  return changed;
}

// A payload message as the first pass makes it, and the input's role.
struct NormalizedInput {
  std::string Role;
  Object Output;
  bool Changed = false;
};

NormalizedInput normalizeInputMessage(const Object& message, bool nativeToolSearch,
                                      OutboundNormalizeCache::Entries& cache) {
  const Value& content = message.Get("content");
  const bool keyed = content.IsList() && !content.empty();
  const void* key = keyed ? content.Items().data() : nullptr;
  if (keyed) {
    const auto* known = cache.ByContent.Find(key, [&](const auto& entry) {
      return entry.NativeToolSearch == nativeToolSearch && entry.Input == message;
    });
    if (known) return {known->Role, known->Output, known->Changed};
  }
  NormalizedInput out{APIMessageRole(message), message, false};
  if (out.Role == "assistant") {
    std::tie(out.Output, out.Changed) = normalizeAPIAssistantMessage(message);
  } else if (out.Role == "user") {
    std::tie(out.Output, out.Changed) = normalizeAPIUserMessage(message, nativeToolSearch);
  }
  if (keyed) cache.ByContent.Put(key, {message, nativeToolSearch, out.Role, out.Output, out.Changed});
  return out;
}

std::pair<List, bool> normalizeAPIMessagesForToolSearch(const List& messages, bool nativeToolSearch,
                                                        OutboundNormalizeCache::Entries& cache) {
  MessageFactsReader facts(cache);
  bool changed = false;
  std::vector<Object> out;
  out.reserve(messages.size());
  for (const Value& element : messages) {
    if (!element.IsObject() || element.empty()) continue;
    NormalizedInput normalized = normalizeInputMessage(element.AsObject(), nativeToolSearch, cache);
    changed = changed || normalized.Changed;
    if (normalized.Role == "assistant") {
      if (auto target = previousMergeableAssistantIndex(out, normalized.Output, facts)) {
        mergeAPIAssistantMessages(out[*target], normalized.Output);
        changed = true;
      } else {
        out.push_back(std::move(normalized.Output));
      }
    } else if (normalized.Role == "user") {
      appendMergingUsers(out, normalized.Output, facts);
    } else {
      out.push_back(std::move(normalized.Output));
    }
  }
  size_t count = out.size();
  out = filterOrphanedAPIThinkingOnlyMessages(out, facts);
  changed = changed || out.size() != count;
  changed = filterTrailingThinkingFromAPIResult(out, facts) || changed;
  count = out.size();
  out = filterWhitespaceOnlyAPIAssistantMessages(out, facts);
  changed = changed || out.size() != count;
  changed = ensureNonFinalAPIAssistantContent(out, facts) || changed;
  List list = List::New(out.size());
  for (Object& m : out) list.Append(std::move(m));
  auto [paired, pairedChanged] = ensureAPIToolResultPairing(
      list, changed, [&facts](const Object& message) -> const PairingRead& { return facts(message).Pairing; });
  return {std::move(paired), pairedChanged || paired.size() != messages.size()};
}

}  // namespace

std::pair<Object, bool> NormalizeOutboundAPIMessagesPayloadForToolSearch(const Object& payload,
                                                                         bool nativeToolSearch) {
  OutboundNormalizeCache once;
  return NormalizeOutboundAPIMessagesPayloadForToolSearch(payload, nativeToolSearch, once);
}

std::pair<Object, bool> NormalizeOutboundAPIMessagesPayloadForToolSearch(const Object& payload,
                                                                         bool nativeToolSearch,
                                                                         OutboundNormalizeCache& cache) {
  auto messages = jsonvalue::AnySlice(payload.Get("messages"));
  if (!messages || messages->empty()) return {payload, false};
  OutboundNormalizeCache::Entries& entries = cache.entries();
  const provider::NodeMemo<OutboundNormalizeCache::Entries::Normalized>::Round contents(entries.ByContent);
  const provider::NodeMemo<OutboundNormalizeCache::Entries::Facts>::Round reads(entries.ByMembers);
  auto [normalized, changed] = normalizeAPIMessagesForToolSearch(*messages, nativeToolSearch, entries);
  if (!changed) return {payload, false};
  Object out = payload;
  out.Set("messages", std::move(normalized));
  return {std::move(out), true};
}

}  // namespace quarn::loop
