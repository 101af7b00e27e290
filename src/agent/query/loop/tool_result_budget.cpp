// The tool-result budget: each user message of a request carries at most
// 200000 bytes of tool results. Each result is decided once, in the first
// request that holds it: replaced by a "<persisted-output>" text naming its
// file (the same text in every later request), or sent in full for good, so
// a cached request prefix never changes because of this stage.

#include <algorithm>
#include <optional>
#include <span>
#include <fmt/format.h>

#include "platform/kept/kept.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/outbound_messages.h"
#include "agent/query/loop/request_helpers.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

constexpr int64_t kToolResultBudgetBytes = 200000;
// Used for the heading of the replacement text, where 2000 bytes print as "2KB"; the preview
// itself arrives already cut from the conversation's store.
constexpr int64_t kBudgetPreviewBytes = 2000;
// Written at the start of each replacement text and also looked for when candidates are collected,
// so the two uses must stay the same string.
constexpr std::string_view kPersistedOutputOpen = "<persisted-output>";
constexpr std::string_view kContentReplacementKind = "tool-result";

// Tools whose results are never replaced.
bool budgetExemptTool(std::string_view name) { return name == "Read"; }

// One tool result that may be replaced. Selection passes pointers to these around, so the groups
// holding them must not change while a request is being decided.
struct BudgetCandidate {
  std::string ToolUseID;
  Value Content;
  int64_t Size = 0;
};

// Whether the block's folded type is |folded| (lower case ASCII). Every
// request meets every block here: a type in plain ASCII is compared in place,
// any other is folded as the other stages fold it.
bool budgetBlockTypeIs(const Value& block, std::string_view folded) {
  // A block that is not an object has no type, so it matches only an empty |folded|.
  if (!block.IsObject()) return folded.empty();
  const Value& type = block.Get("type");
  if (type.IsString()) {
    const std::string_view text = platform::TrimSpaceView(type.AsString());
    if (std::none_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
      // The length test comes first because std::equal walks |folded| for as long as |text| lasts.
      // Only |text| is lowered, hence the rule that |folded| is already lower case.
      return text.size() == folded.size() &&
             std::equal(text.begin(), text.end(), folded.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
             });
    }
  }
  return apiBlockTypeFolded(block) == folded;
}

// Empty means absent, a blank string, or a list made up of nothing but blank text blocks. One
// block of another type makes the content count as present, and so does a list with no blocks.
bool toolResultContentEmpty(const Value& content) {
  if (content.IsAbsent()) return true;
  if (content.IsString()) return platform::IsBlank(content.AsString());
  auto list = jsonvalue::AnySlice(content);
  if (!list || list->empty()) return false;
  for (const Value& block : *list) {
    if (!budgetBlockTypeIs(block, "text") || !platform::IsBlank(jsonvalue::StringValue(block.Get("text")))) {
      return false;
    }
  }
  return true;
}

bool toolResultContentHasImage(const Value& content) {
  auto list = jsonvalue::AnySlice(content);
  if (!list) return false;
  return std::any_of(list->begin(), list->end(),
                     [](const Value& block) { return budgetBlockTypeIs(block, "image"); });
}

// Bytes, not characters. In a list only text blocks weigh: texts of 1000 and 500 bytes beside a
// block of another type give 1500. Other content weighs as much as its JSON encoding, or 0 if it
// cannot be encoded.
int64_t budgetContentSize(const Value& content) {
  if (content.IsString()) return static_cast<int64_t>(content.AsString().size());
  if (auto list = jsonvalue::AnySlice(content); list && !list->empty()) {
    int64_t size = 0;
    for (const Value& block : *list) {
      if (budgetBlockTypeIs(block, "text")) {
        size += static_cast<int64_t>(jsonvalue::StringValue(block.Get("text")).size());
      }
    }
    return size;
  }
  auto encoded = jsonvalue::Encode(content);
  return encoded ? static_cast<int64_t>(encoded->size()) : 0;
}

// The candidates of each user message that has any, in message order. A
// message |unweighed| holds at its place is known to have none; each other
// one is read, and kept there when it has none.
std::vector<std::vector<BudgetCandidate>> collectBudgetCandidatesByAPIMessage(const List& messages,
                                                                           std::vector<Object>& unweighed) {
  std::vector<std::vector<BudgetCandidate>> groups;
  const std::span<const Value> items = messages.Items();
  platform::ResizeKept(unweighed, items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& message = items[i];
    // An unchanged message already known to have no candidates is skipped, which saves walking the
    // whole conversation again on each request.
    if (sameAPIMessage(unweighed[i], message)) continue;
    // Noted before the role test, so that messages of other roles are skipped next time as well. A
    // user message that turns out to have candidates is taken out again below.
    unweighed[i] = message.AsObject();
    const Object object = jsonvalue::MapValue(message);
    if (APIMessageRole(object) != "user") continue;
    std::vector<BudgetCandidate> group;
    for (const Value& block : apiMessageBlocks(object)) {
      if (!budgetBlockTypeIs(block, "tool_result")) continue;
      std::string id = jsonvalue::TrimmedStringValue(block.Get("tool_use_id"));
      const Value* content = block.Find("content");
      // Decisions are remembered by tool use id, so a result without one cannot take part.
      if (id.empty() || !content || toolResultContentEmpty(*content)) continue;
      // This content is already a replacement text; storing it again would wrap one notice inside
      // another.
      if (content->IsString() && content->AsString().starts_with(kPersistedOutputOpen)) continue;
      // The replacement is plain text and would lose the image. Such a result goes in full and
      // does not count towards the message's total either.
      if (toolResultContentHasImage(*content)) continue;
      group.push_back(BudgetCandidate{std::move(id), *content, budgetContentSize(*content)});
    }
    if (group.empty()) continue;
    // Clearing the slot makes the next request read this message again. That is needed because its
    // replacements are put in afresh each time and its frozen results must be weighed beside new
    // ones.
    unweighed[i] = Object();
    groups.push_back(std::move(group));
  }
  return groups;
}

// Maps each tool use id to its tool's name, since a result block is matched to its call by id
// alone. If an id occurs twice, the later call's name wins.
std::map<std::string, std::string, std::less<>> buildBudgetToolNameMap(const List& messages) {
  std::map<std::string, std::string, std::less<>> names;
  for (const Value& message : messages) {
    const Object object = jsonvalue::MapValue(message);
    if (APIMessageRole(object) != "assistant") continue;
    for (const Value& block : apiMessageBlocks(object)) {
      if (!budgetBlockTypeIs(block, "tool_use")) continue;
      std::string id = jsonvalue::TrimmedStringValue(block.Get("id"));
      if (!id.empty()) names[id] = jsonvalue::TrimmedStringValue(block.Get("name"));
    }
  }
  return names;
}

// Largest first (equal sizes in message order) while the total is over the
// cap.
std::vector<const BudgetCandidate*> selectBudgetCandidatesToPersist(
    const std::vector<const BudgetCandidate*>& eligible, int64_t frozenSize, int64_t limit) {
  // Works on a copy sorted by size. With eligible sizes 120000, 90000 and 50000 and a frozen size
  // of 20000, the total is 280000; taking the first leaves 160000, which is under 200000, so the
  // other two stay in full.
  std::vector<const BudgetCandidate*> ordered = eligible;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const BudgetCandidate* a, const BudgetCandidate* b) { return a->Size > b->Size; });
  // Frozen results add to the total but cannot be picked, so a message can remain over the cap
  // even after every eligible result has been selected.
  int64_t total = frozenSize;
  for (const BudgetCandidate* c : eligible) total += c->Size;
  std::vector<const BudgetCandidate*> selected;
  for (const BudgetCandidate* c : ordered) {
    // A total exactly at the limit is accepted.
    if (total <= limit) break;
    selected.push_back(c);
    total -= c->Size;
  }
  return selected;
}

Object replaceBudgetToolResultContents(const Object& payload,
                                       const std::map<std::string, std::string, std::less<>>& chosen) {
  List messages = List::New();
  for (const Value& message : jsonvalue::SliceValue(payload.Get("messages"))) {
    const Object object = jsonvalue::MapValue(message);
    if (APIMessageRole(object) != "user") {
      messages.Append(message);
      continue;
    }
    auto [body, enveloped] = APIMessageBody(object);
    auto [blocks, ok] = NormalizeAPIContentArray(body.Get("content"));
    bool replaced = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Value& block = blocks.At(i);
      if (!isAPIToolResult(block)) continue;
      auto it = chosen.find(jsonvalue::TrimmedStringValue(block.Get("tool_use_id")));
      if (it == chosen.end()) continue;
      // Only the content is swapped; the block's id and other fields stay, so the result still
      // answers its call.
      blocks.MutableAt(i)->Set("content", it->second);
      replaced = true;
    }
    // A message without a replacement is passed on as it came, not in its normalised form, which
    // keeps its part of the request unchanged.
    messages.Append(replaced ? Value(APIMessageWithContent(object, body, enveloped, std::move(blocks)))
                             : message);
  }
  Object out = payload;
  out.Set("messages", std::move(messages));
  return out;
}

}  // namespace

// Divides by 1024, keeps one decimal and drops a final ".0": 1000 gives "1000 bytes", 1536 gives
// "1.5KB", 2048 gives "2KB". The unit is chosen before rounding, so 1048575 bytes print as
// "1024KB".
std::string formatBudgetFileSize(int64_t bytes) {
  const double kb = static_cast<double>(bytes) / 1024.0;
  if (kb < 1) return fmt::format("{} bytes", bytes);
  const auto scaled = [](double value, std::string_view unit) {
    std::string text = fmt::format("{:.1f}", value);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text + std::string(unit);
  };
  if (kb < 1024) return scaled(kb, "KB");
  if (kb / 1024 < 1024) return scaled(kb / 1024, "MB");
  return scaled(kb / 1048576, "GB");
}

// The text is stored and repeated word for word in later requests, so a change to its wording
// affects new replacements and leaves recorded ones as they are.
std::string buildPersistedToolResultMessage(std::string_view path, int64_t size,
                                            std::string_view preview, bool truncated) {
  std::string out(kPersistedOutputOpen);
  out += "\n";
  out += fmt::format("Output too large ({}). Full output saved to: {}\n\n", formatBudgetFileSize(size), path);
  out += fmt::format("Preview (first {}):\n", formatBudgetFileSize(kBudgetPreviewBytes));
  out += preview;
  out += truncated ? "\n...\n" : "\n";
  out += "</persisted-output>";
  return out;
}

// Sorts each message's candidates into replaced, frozen and fresh, and makes choices only about
// the fresh ones. Say one message brings results of 150000 and 100000 bytes: the first is stored
// in a file and the second goes in full. In the next request the first gets its saved text, the
// second is frozen, and nothing is weighed again.
platform::Result<Object> Loop::enforceToolResultBudgetLocked(const Object& payload) {
  if (!ctx_.ContentReplacementState) ctx_.ContentReplacementState = std::make_shared<ContentReplacementState>();
  ContentReplacementState& state = *ctx_.ContentReplacementState;
  auto messages = jsonvalue::AnySlice(payload.Get("messages"));
  if (!messages || messages->empty()) return payload;
  const auto groups = collectBudgetCandidatesByAPIMessage(*messages, requestStages_.Unweighed);
  if (groups.empty()) return payload;
  // Only a result met for the first time asks for its tool's name.
  std::optional<std::map<std::string, std::string, std::less<>>> names;
  const auto exempt = [&](std::string_view id) {
    if (!names) names = buildBudgetToolNameMap(*messages);
    auto it = names->find(id);
    // A result whose call is not in the messages, or whose call has no name, is not exempt.
    return it != names->end() && !it->second.empty() && budgetExemptTool(it->second);
  };

  std::map<std::string, std::string, std::less<>> chosen;
  std::vector<Object> records;
  for (const auto& group : groups) {
    std::vector<const BudgetCandidate*> frozen, fresh;
    for (const BudgetCandidate& c : group) {
      // Must be asked before SeenIDs, because a replaced id is in both. The other way round, a
      // replaced result would count as frozen and go out in full again.
      if (auto it = state.Replacements.find(c.ToolUseID); it != state.Replacements.end()) {
        chosen[c.ToolUseID] = it->second;
      } else if (state.SeenIDs.contains(c.ToolUseID)) {
        frozen.push_back(&c);
      } else {
        fresh.push_back(&c);
      }
    }
    // Every result here was decided earlier, so the message is not weighed again, whatever its
    // total. Marking the ids also covers one known so far only from Replacements.
    if (fresh.empty()) {
      for (const BudgetCandidate& c : group) state.SeenIDs.insert(c.ToolUseID);
      continue;
    }
    std::vector<const BudgetCandidate*> eligible;
    for (const BudgetCandidate* c : fresh) {
      if (exempt(c->ToolUseID)) {
        state.SeenIDs.insert(c->ToolUseID);
      } else {
        eligible.push_back(c);
      }
    }
    // Results replaced earlier are left out of the sum; only those sent in full weigh on the fresh
    // ones.
    int64_t frozenSize = 0;
    for (const BudgetCandidate* c : frozen) frozenSize += c->Size;
    const auto selected = selectBudgetCandidatesToPersist(eligible, frozenSize, kToolResultBudgetBytes);
    // Not being selected is a final decision too: once marked seen, these results are frozen and
    // later additions to the message cannot push them out.
    for (const BudgetCandidate* c : eligible) {
      if (std::find(selected.begin(), selected.end(), c) == selected.end()) state.SeenIDs.insert(c->ToolUseID);
    }
    for (const BudgetCandidate* c : selected) {
      auto persisted = conversation_->PersistToolResultContent(c->ToolUseID, c->Content);
      // Marked before the outcome is checked, so a result that could not be stored is also settled
      // as sent in full and is not tried again.
      state.SeenIDs.insert(c->ToolUseID);
      // A result that could not be stored, or was not stored anywhere (the
      // session keeps no files), goes in full: a text saying it was saved
      // would lose the output.
      if (!persisted || persisted->Path.empty()) continue;
      std::string text = buildPersistedToolResultMessage(persisted->Path, persisted->Size,
                                                         persisted->Preview, persisted->HasMore);
      // Takes its copy first, because the record below moves the text away.
      chosen[c->ToolUseID] = text;
      records.push_back(Object{{"kind", kContentReplacementKind},
                               {"toolUseId", c->ToolUseID},
                               {"replacement", std::move(text)}});
    }
  }
  // chosen also holds texts from earlier requests, so a request with no new replacement still goes
  // on to have the old ones put in.
  if (chosen.empty()) return payload;
  if (!records.empty()) {
    // The policy governs only what is recorded in the conversation. The in-memory map below is
    // filled either way, so the same text returns in this loop's later requests.
    if (querySourcePolicyFor(config_.QuerySource()).ToolResultBudget) {
      if (auto recorded = conversation_->RecordContentReplacements(records); !recorded) {
        return std::unexpected(recorded.error());
      }
    }
    for (const Object& record : records) {
      state.Replacements[jsonvalue::StringValue(record.Get("toolUseId"))] =
          jsonvalue::StringValue(record.Get("replacement"));
    }
  }
  return replaceBudgetToolResultContents(payload, chosen);
}

}  // namespace quarn::loop
