// Payload message accessors, the block-list rules of user messages and the
// tool-use / tool-result pairing repair.

#include <algorithm>
#include <map>
#include <vector>

#include "agent/query/loop/outbound_messages.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// Reads and rewrites conversation messages that keep their fields either directly on the object or
// inside a non-empty "message" object. APIMessageBody picks the level to read, and its flag must
// travel with the body to APIMessageWithContent so that new blocks land on that same level. One
// group of helpers reshapes a single block list: reducing error results to text, folding reminders
// into a tool result, joining or reordering blocks. The pairing repair walks a whole list in
// order, carrying the set of tool use ids already seen, so that tool uses and the results after
// them match by id.
MessageBody APIMessageBody(const Object& message) {
  const Value& body = message.Get("message");
  if (body.IsObject() && !body.empty()) return {body.AsObject(), true};
  return {message, false};
}

namespace {

// The top-level value wins whenever it is present, even when its text is blank; the nested one is
// read only when the top level has none.
std::string firstPresentText(const Object& message, std::string_view key) {
  if (const Value* own = message.Find(key); own && own->IsPresent()) return jsonvalue::StringValue(*own);
  const Value& nested = message.Get("message").Get(key);
  return nested.IsPresent() ? jsonvalue::StringValue(nested) : std::string();
}

}  // namespace

std::string APIMessageRole(const Object& message) {
  // A role is asked for several times a message on each request: a text
  // role that needs no lowering is taken as it is.
  const Value* own = message.Find("role");
  const Value& role = own && own->IsPresent() ? *own : message.Get("message").Get("role");
  if (role.IsString()) {
    const std::string_view trimmed = platform::TrimSpaceView(role.AsString());
    // An ASCII capital or a byte above 0x7F sends the role to the lowering path below. "user "
    // returns here as "user", while "User" does not.
    if (std::none_of(trimmed.begin(), trimmed.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80) != 0; })) {
      return std::string(trimmed);
    }
  }
  // Also the path for a role that is not a string, since firstPresentText converts the value to
  // text.
  return platform::ToLower(platform::TrimSpace(firstPresentText(message, "role")));
}

std::string apiMessageID(const Object& message) {
  return platform::TrimSpace(firstPresentText(message, "id"));
}

namespace {

// Collects the wanted members in one pass instead of one lookup per key. The result holds pointers
// into the message's own members, so it must not be used after the message is gone or altered. A
// key that occurs twice leaves its last value.
APIMessageMembers membersOf(std::span<const jsonvalue::Member> all) {
  APIMessageMembers out;
  for (const jsonvalue::Member& member : all) {
    const std::string_view key = member.key;
    if (key == "role") {
      out.Role = &member.value;
    } else if (key == "content") {
      out.Content = &member.value;
    } else if (key == "id") {
      out.ID = &member.value;
    } else if (key == "message") {
      out.Body = &member.value;
    }
  }
  return out;
}

}  // namespace

APIMessageMembers apiMessageMembers(const Value& message) { return membersOf(message.Members()); }
APIMessageMembers apiMessageMembers(const Object& message) { return membersOf(message.Members()); }

// Exact spellings are settled from the collected pointer. Everything else, such as " User" or a
// role held inside the envelope, goes through the full lookup, so both ways give the same answer.
// The members must come from this same message.
APIRole apiMessageRoleOf(const Object& message, const APIMessageMembers& members) {
  if (members.Role && members.Role->IsString()) {
    const std::string_view role = members.Role->AsString();
    if (role == "user") return APIRole::kUser;
    if (role == "assistant") return APIRole::kAssistant;
  }
  return apiRoleOf(APIMessageRole(message));
}

std::string apiMessageIDOf(const Object& message, const APIMessageMembers& members) {
  // An id can only sit at the top level or inside the envelope; with neither member there is
  // nothing to look up.
  if (!members.ID && !members.Body) return {};
  return apiMessageID(message);
}

bool trimmedTextIs(const Value* value, std::string_view text) {
  // A missing value counts as empty text, so it matches only an empty |text|.
  if (!value) return text.empty();
  if (value->IsString()) {
    // |text| has no space at its ends: an equal text needs no trimming.
    const std::string_view s = value->AsString();
    return s == text || platform::TrimSpaceView(s) == text;
  }
  return jsonvalue::TrimmedStringValue(*value) == text;
}

// A string becomes a single text block, even an empty string. The second field tells content that
// is no list at all from a list that is merely empty, as both give no items.
ListRead NormalizeAPIContentArray(const Value& content) {
  if (content.IsString()) return {List{Value(apiTextBlock(content.AsString()))}, true};
  if (auto list = jsonvalue::AnySlice(content)) return {jsonvalue::CloneAnySlice(*list), true};
  return {List::New(), false};
}

// |body| matters only for an enveloped message: it takes the blocks and then replaces the whole
// "message" member. For a flat message it is ignored, because the fields are already in |message|.
Object APIMessageWithContent(const Object& message, Object body, bool enveloped, List blocks) {
  Object out = message;
  if (enveloped) {
    body.Set("content", std::move(blocks));
    out.Set("message", std::move(body));
  } else {
    out.Set("content", std::move(blocks));
  }
  return out;
}

// Drops the success flag, so unreadable content and an empty list look the same to the caller.
List apiMessageBlocks(const Object& message) {
  return NormalizeAPIContentArray(APIMessageBody(message).Body.Get("content")).Items;
}

// Trims but keeps the case: " Tool_Use " gives "Tool_Use", which does not equal "tool_use". The
// pairing code matches tool uses with this form and tool results with the folded one.
std::string apiBlockTypeExact(const Value& block) {
  return block.IsObject() ? jsonvalue::TrimmedStringValue(block.Get("type")) : std::string();
}

std::string apiBlockTypeFolded(const Value& block) { return platform::ToLower(apiBlockTypeExact(block)); }

bool isAPIToolResult(const Value& block) { return apiBlockTypeFolded(block) == "tool_result"; }

bool isAPIThinkingBlock(const Value& block) {
  const std::string type = apiBlockTypeFolded(block);
  return type == "thinking" || type == "redacted_thinking";
}

bool apiContentHasToolResult(const List& blocks) {
  for (const Value& block : blocks) {
    if (isAPIToolResult(block)) return true;
  }
  return false;
}

Object apiTextBlock(std::string_view text) { return Object{{"type", "text"}, {"text", text}}; }

// Rewrites in place each error result whose content list holds something other than text, keeping
// only the texts as one block. Content of text "a", an image and text "b" becomes one text block
// "a\n\nb".
bool sanitizeAPIErrorToolResults(List& blocks) {
  bool changed = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Value& block = blocks.At(i);
    if (!isAPIToolResult(block) || !jsonvalue::BoolValueStrict(block.Get("is_error"))) continue;
    auto content = jsonvalue::AnySlice(block.Get("content"));
    if (!content || content->empty()) continue;
    bool nonText = false;
    std::vector<std::string> texts;
    for (const Value& item : *content) {
      if (apiBlockTypeFolded(item) == "text") {
        texts.push_back(jsonvalue::StringValue(item.Get("text")));
      } else {
        nonText = true;
      }
    }
    // A text-only result stays as it is, with its blocks unjoined, and does not count as a change.
    if (!nonText) continue;
    List replaced = List::New();
    // With no text among the items the content becomes an empty list rather than a block with
    // empty text.
    if (!texts.empty()) {
      std::string joined;
      for (size_t t = 0; t < texts.size(); ++t) joined += (t ? "\n\n" : "") + texts[t];
      replaced.Append(apiTextBlock(joined));
    }
    Value copy = block;
    copy.Set("content", std::move(replaced));
    *blocks.MutableAt(i) = std::move(copy);
    changed = true;
  }
  return changed;
}

namespace {

bool isSystemReminderBlock(const Value& block) {
  if (apiBlockTypeFolded(block) != "text") return false;
  return jsonvalue::StringValue(block.Get("text")).starts_with(kSystemReminderOpen);
}

// The tool result with the reminders folded into its content; none when it
// takes none.
std::optional<Value> smooshIntoAPIToolResult(const Value& result, const std::vector<Value>& all) {
  if (!result.IsObject() || result.empty() || all.empty()) return std::nullopt;
  const Value& content = result.Get("content");
  if (auto list = jsonvalue::AnySlice(content)) {
    for (const Value& item : *list) {
      // One tool_reference in the content refuses the whole fold, and the caller then leaves its
      // blocks as they were.
      if (apiBlockTypeFolded(item) == "tool_reference") return std::nullopt;
    }
  }
  std::vector<Value> reminders;
  const bool isError = jsonvalue::BoolValueStrict(result.Get("is_error"));
  for (const Value& r : all) {
    if (!isError || apiBlockTypeExact(r) == "text") reminders.push_back(r);
  }
  if (reminders.empty()) return std::nullopt;
  Value out = result;
  // Text content stays a string. "ok\n" with reminders "A" and "B" becomes "ok\n\nA\n\nB"; with
  // absent content the first reminder starts the string without a separator.
  if (content.IsAbsent() || content.IsString()) {
    std::string joined = platform::TrimSpace(jsonvalue::StringValue(content));
    for (const Value& r : reminders) {
      const std::string text = platform::TrimSpace(jsonvalue::StringValue(r.Get("text")));
      if (text.empty()) continue;
      joined += (joined.empty() ? "" : "\n\n") + text;
    }
    out.Set("content", joined);
    return out;
  }
  List list = jsonvalue::AnySlice(content).value_or(List::New());
  list = jsonvalue::CloneAnySlice(list);
  for (const Value& r : reminders) {
    const std::string text = platform::TrimSpace(jsonvalue::StringValue(r.Get("text")));
    if (text.empty()) continue;
    // Text is added to a text block at the end, otherwise a new block is appended. For content of
    // one image and reminders "A" and "B", "A" becomes a new block and "B" then joins it, giving
    // the image and "A\n\nB".
    if (!list.empty() && apiBlockTypeFolded(list.At(list.size() - 1)) == "text") {
      Value* last = list.MutableAt(list.size() - 1);
      last->Set("text", platform::TrimSpace(jsonvalue::StringValue(last->Get("text"))) + "\n\n" + text);
    } else {
      Value copy = r;
      copy.Set("text", text);
      list.Append(std::move(copy));
    }
  }
  out.Set("content", std::move(list));
  return out;
}

}  // namespace

// Splits the reminders from the other blocks, then folds them into the last tool result. |blocks|
// is assigned only after the fold succeeds, so a false return means the list is untouched and the
// reminders keep their places.
bool smooshAPISystemReminderSiblings(List& blocks) {
  std::vector<Value> reminders;
  List rest = List::New(blocks.size());
  std::optional<size_t> target;
  for (const Value& block : blocks) {
    if (isSystemReminderBlock(block)) {
      reminders.push_back(block);
      continue;
    }
    // The index counts positions in |rest|, not in |blocks|. For result 1, reminder, result 2 it
    // ends as 1, although result 2 stood at position 2. Later results overwrite it, so the last
    // one is the target.
    if (isAPIToolResult(block)) target = rest.size();
    rest.Append(block);
  }
  if (!target || reminders.empty()) return false;
  auto folded = smooshIntoAPIToolResult(rest.At(*target), reminders);
  if (!folded) return false;
  *rest.MutableAt(*target) = std::move(*folded);
  blocks = std::move(rest);
  return true;
}

// Appends the second list to the first without merging blocks. When text meets text at the seam,
// the earlier block gains a newline, so the two texts do not run together if read in sequence.
List joinAPITextAtSeam(const List& first, const List& second) {
  List out = jsonvalue::CloneAnySlice(first);
  const auto rawTypeIsText = [](const Value& block) {
    return platform::EqualFold(jsonvalue::StringValue(block.Get("type")), "text");
  };
  if (!first.empty() && !second.empty() && rawTypeIsText(first.At(first.size() - 1)) &&
      rawTypeIsText(second.At(0))) {
    Value* last = out.MutableAt(out.size() - 1);
    last->Set("text", jsonvalue::StringValue(last->Get("text")) + "\n");
  }
  for (const Value& block : second) out.Append(jsonvalue::CloneValue(block));
  return out;
}

// Two passes keep the relative order within each group: text a, result 1, text b, result 2 becomes
// result 1, result 2, text a, text b.
List hoistAPIToolResults(const List& blocks) {
  List out = List::New(blocks.size());
  for (const Value& block : blocks) {
    if (isAPIToolResult(block)) out.Append(block);
  }
  for (const Value& block : blocks) {
    if (!isAPIToolResult(block)) out.Append(block);
  }
  return out;
}

// --- Pairing repair.

namespace {

using IDSet = std::set<std::string, std::less<>>;

// IDs lists the tool uses that were kept, in block order, and is filled even when Message is
// unchanged; the walk compares the next user message with it.
struct RepairedAssistant {
  Object Message;
  std::vector<std::string> IDs;
  bool Changed = false;
};

// Drops tool uses whose id is already in |seen|, which spans the whole walk, so a repeat in a
// later assistant message goes too. Server and MCP tool uses are dropped unless their result is in
// this same message.
RepairedAssistant repairAPIAssistantToolUses(const Object& message, IDSet& seen) {
  auto [body, enveloped] = APIMessageBody(message);
  auto [blocks, ok] = NormalizeAPIContentArray(body.Get("content"));
  if (!ok) return {message, {}, false};
  IDSet serverResults;
  for (const Value& block : blocks) {
    // Gathered in a pass of its own, because a result may stand after its use. The leading
    // underscore leaves out a plain "tool_result", which does not answer a server-side use.
    if (!apiBlockTypeExact(block).ends_with("_tool_result")) continue;
    if (auto id = jsonvalue::TrimmedStringValue(block.Get("tool_use_id")); !id.empty()) {
      serverResults.insert(std::move(id));
    }
  }
  RepairedAssistant out;
  List kept = List::New(blocks.size());
  bool removed = false;
  for (const Value& block : blocks) {
    const std::string type = apiBlockTypeExact(block);
    const std::string id = jsonvalue::TrimmedStringValue(block.Get("id"));
    // A tool_use without an id is kept but not listed, as no result could be matched to it.
    if (type == "tool_use" && !id.empty()) {
      if (seen.contains(id)) {
        removed = true;
        continue;
      }
      seen.insert(id);
      out.IDs.push_back(id);
    } else if ((type == "server_tool_use" || type == "mcp_tool_use") && !id.empty() &&
               !serverResults.contains(id)) {
      removed = true;
      continue;
    }
    kept.Append(block);
  }
  // Reached when every block was removed and also when the content was empty to begin with. No
  // tool use was kept in either case, so IDs is empty and the walk looks for no results.
  if (kept.empty()) {
    out.Message = APIMessageWithContent(message, body, enveloped, List{Value(apiTextBlock(kToolUseInterruptedText))});
    out.Changed = true;
  } else if (removed) {
    out.Message = APIMessageWithContent(message, body, enveloped, std::move(kept));
    out.Changed = true;
  } else {
    out.Message = message;
  }
  return out;
}

struct PairingDiff {
  std::vector<std::string> Missing;
  IDSet Extra;
  bool Repeat = false;
  bool Differs() const { return !Missing.empty() || !Extra.empty() || Repeat; }
};

// A null candidate makes every id missing. For ids a and b against results a, a and c, Missing is
// b, Extra holds c and Repeat is true.
PairingDiff apiToolResultPairingDiff(const std::vector<std::string>& ids, const Object* candidate) {
  PairingDiff diff;
  IDSet results;
  if (candidate) {
    auto [blocks, ok] = NormalizeAPIContentArray(APIMessageBody(*candidate).Body.Get("content"));
    if (ok) {
      for (const Value& block : blocks) {
        if (!isAPIToolResult(block)) continue;
        std::string id = jsonvalue::TrimmedStringValue(block.Get("tool_use_id"));
        if (id.empty()) continue;
        if (!results.insert(id).second) diff.Repeat = true;
      }
    }
  }
  const IDSet listed(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    if (!results.contains(id)) diff.Missing.push_back(id);
  }
  for (const std::string& id : results) {
    if (!listed.contains(id)) diff.Extra.insert(id);
  }
  return diff;
}

List syntheticAPIToolResults(const std::vector<std::string>& ids) {
  List out = List::New(ids.size());
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    out.Append(Object{{"type", "tool_result"},
                      {"tool_use_id", id},
                      {"content", kToolResultMissingText},
                      {"is_error", true}});
  }
  return out;
}

// Puts the synthetic results first, then the candidate's own blocks without extra or repeated
// results. For uses a and b with results a, a and c, the outcome is a synthetic b followed by the
// first a. The content cannot end up empty, since each listed id is either synthesized or kept.
Object patchAPIUserToolResults(const Object& candidate, const PairingDiff& diff) {
  auto [body, enveloped] = APIMessageBody(candidate);
  auto [blocks, ok] = NormalizeAPIContentArray(body.Get("content"));
  // Content that is neither string nor list is carried over as text, so that it survives next to
  // the added results.
  if (!ok) blocks = List{Value(apiTextBlock(jsonvalue::StringValue(body.Get("content"))))};
  List content = syntheticAPIToolResults(diff.Missing);
  IDSet earlier;
  for (const Value& block : blocks) {
    if (isAPIToolResult(block)) {
      const std::string id = jsonvalue::TrimmedStringValue(block.Get("tool_use_id"));
      if (diff.Extra.contains(id)) continue;
      if (diff.Repeat && !id.empty() && !earlier.insert(id).second) continue;
    }
    content.Append(block);
  }
  return APIMessageWithContent(candidate, body, enveloped, std::move(content));
}

// Without its tool results: the rest, or none when nothing is left.
std::optional<Object> stripAllAPIToolResults(const Object& message, bool* hadResults) {
  auto [body, enveloped] = APIMessageBody(message);
  auto [blocks, ok] = NormalizeAPIContentArray(body.Get("content"));
  *hadResults = ok && apiContentHasToolResult(blocks);
  // The flag is set on every path, so the caller can tell an untouched message from one that was
  // stripped.
  if (!*hadResults) return message;
  List kept = List::New(blocks.size());
  for (const Value& block : blocks) {
    if (!isAPIToolResult(block)) kept.Append(block);
  }
  if (kept.empty()) return std::nullopt;
  return APIMessageWithContent(message, body, enveloped, std::move(kept));
}

// Replaces only the content; the role and the other fields stay, so the turn keeps its place in
// the list.
Object withOrphanPlaceholder(const Object& message) {
  auto [body, enveloped] = APIMessageBody(message);
  return APIMessageWithContent(message, body, enveloped, List{Value(apiTextBlock(kOrphanedToolResultText))});
}

}  // namespace

// A cheap check that may miss equality: two lists match only when they share storage, so equal
// lists built separately, and empty ones, give false. Strings are compared by value.
bool sameAPIContent(const Value& a, const Value& b) {
  if (a.IsList() && b.IsList()) {
    // Items of two live lists never share storage; an empty list has none.
    const std::span<const Value> x = a.Items();
    return !x.empty() && x.data() == b.Items().data() && x.size() == b.size();
  }
  if (a.IsObjectList() && b.IsObjectList()) return !a.empty() && a.AsObjectList() == b.AsObjectList();
  return a.IsString() && b.IsString() && a.AsString() == b.AsString();
}

// Compares exactly, so the role must already be trimmed and lowered, as APIMessageRole returns it.
APIRole apiRoleOf(std::string_view role) {
  if (role == "user") return APIRole::kUser;
  if (role == "assistant") return APIRole::kAssistant;
  return APIRole::kOther;
}

// Plain means that the walk can pass the message on without repair: a user message without tool
// results, or an assistant message without tool uses that carry an id. For other roles the walk
// does not consult it.
PairingRead readAPIMessageForPairing(const Object& message) {
  PairingRead read{.Role = apiRoleOf(APIMessageRole(message))};
  if (read.Role == APIRole::kOther) return read;
  auto [blocks, ok] = NormalizeAPIContentArray(APIMessageBody(message).Body.Get("content"));
  if (read.Role == APIRole::kUser) {
    read.Plain = !ok || !apiContentHasToolResult(blocks);
    return read;
  }
  if (!ok) {
    read.Plain = true;
    return read;
  }
  // An empty assistant list is not plain: it has to reach the repair, which gives it the
  // placeholder text.
  read.Plain = !blocks.empty() && std::none_of(blocks.begin(), blocks.end(), [](const Value& block) {
    const std::string type = apiBlockTypeExact(block);
    return (type == "tool_use" || type == "server_tool_use" || type == "mcp_tool_use") &&
           !jsonvalue::TrimmedStringValue(block.Get("id")).empty();
  });
  return read;
}

Revised<List> ensureAPIToolResultPairing(const List& messages, bool changed) {
  std::vector<PairingRead> reads;
  reads.reserve(messages.size());
  for (const Value& message : messages) reads.push_back(readAPIMessageForPairing(message.AsObject()));
  return ensureAPIToolResultPairing(messages, changed, reads);
}

// |reads| must hold one entry per message, in the same order, as it is indexed alongside
// |messages|. |changed| comes in from the caller and can only turn from false to true here.
Revised<List> ensureAPIToolResultPairing(const List& messages, bool changed, std::span<const PairingRead> reads) {
  List out = List::New(messages.size());
  IDSet seen;
  // Whether the last message of |out| is an assistant message whose tool
  // uses were listed: only then is the next user message checked against
  // them. Results after an assistant message without tool uses answer
  // nothing and go as orphans.
  bool afterListedAssistant = false;
  bool afterAssistant = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Elements are taken as objects, as the stages make them.
    const Value element = messages.At(i).IsObject() ? messages.At(i) : Value(messages.At(i).AsObject());
    if (reads[i].Role == APIRole::kAssistant) {
      afterAssistant = true;
      if (reads[i].Plain) {
        out.Append(element);
        afterListedAssistant = false;
        continue;
      }
      RepairedAssistant repaired = repairAPIAssistantToolUses(element.AsObject(), seen);
      changed = changed || repaired.Changed;
      out.Append(repaired.Message);
      afterListedAssistant = !repaired.IDs.empty();
      // Nothing to answer: the next message is handled in its own round, where any tool results it
      // has are orphans.
      if (repaired.IDs.empty()) continue;
      const Object next = i + 1 < messages.size() ? messages.At(i + 1).AsObject() : Object();
      const bool hasCandidate = next.IsPresent() && reads[i + 1].Role == APIRole::kUser;
      const PairingDiff diff = apiToolResultPairingDiff(repaired.IDs, hasCandidate ? &next : nullptr);
      // The pairing already fits. The next message is not written here; its own round sees
      // afterListedAssistant and passes it through whole.
      if (!diff.Differs()) continue;
      if (hasCandidate) {
        out.Append(patchAPIUserToolResults(next, diff));
        changed = true;
        afterAssistant = afterListedAssistant = false;
        // The patched copy is already in |out|; without this step the original user message would
        // be added after it.
        ++i;
      } else if (!diff.Missing.empty()) {
        // No user message follows, so a new one is put between this assistant turn and whatever
        // comes next, holding a synthetic result for each listed use.
        out.Append(Object{{"role", "user"}, {"content", syntheticAPIToolResults(diff.Missing)}});
        changed = true;
        afterAssistant = afterListedAssistant = false;
      }
      continue;
    }
    // Both flags describe the message before this one, so they are read out before being cleared
    // for the next round.
    const bool checked = afterListedAssistant;
    const bool followsAssistant = afterAssistant;
    afterAssistant = afterListedAssistant = false;
    if (reads[i].Role != APIRole::kUser || checked || reads[i].Plain) {
      out.Append(element);
      continue;
    }
    const Object message = element.AsObject();
    bool hadResults = false;
    auto stripped = stripAllAPIToolResults(message, &hadResults);
    if (!hadResults) {
      out.Append(element);
      continue;
    }
    changed = true;
    // What is left after stripping is kept. A message of nothing but orphans gets the placeholder
    // in the cases below and is otherwise dropped, for example when it follows another user
    // message.
    if (stripped) {
      out.Append(*stripped);
    } else if (out.empty() || followsAssistant) {
      // First in the list, or answering an assistant turn: the placeholder
      // keeps the turns alternating.
      out.Append(withOrphanPlaceholder(message));
    }
  }
  return {std::move(out), changed};
}

}  // namespace quarn::loop
