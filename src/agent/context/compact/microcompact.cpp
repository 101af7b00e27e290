/*
 * Replaces the content of old tool results with a marker and estimates the tokens this frees. The
 * planners choose the ids by a rule, either all but the most recent tool uses or the same once the
 * conversation has been idle long enough, while the projection functions take the ids from the
 * caller. Both kinds end in clearToolResults, which can also just count without building new
 * messages. Lists of values and lists of shared messages are first turned into pointers, so one
 * set of rules serves both. The State methods here read no fields of State and take no lock.
 */
#include "agent/context/compact/microcompact.h"

#include <array>
#include <set>

#include "agent/context/compact/internal.h"
#include "agent/context/compact/state.h"
#include "agent/context/compact/thresholds.h"
#include "platform/text/text.h"

namespace quarn::compact {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// A flat charge for each image or document block, whatever its size, since the other estimates
// measure text.
constexpr int64_t kMediaTokens = 2000;

// Tool names whose old results may be cleared, lower case.
constexpr std::array<std::string_view, 22> kCompactableToolNames = {
    "bash",      "shell",      "read",       "fileread",  "file_read", "file-read",
    "edit",      "fileedit",   "file_edit",  "file-edit", "write",     "filewrite",
    "file_write", "file-write", "glob",      "grep",      "webfetch",  "web_fetch",
    "web-fetch", "websearch",  "web_search", "web-search",
};

using IDSet = std::set<std::string, std::less<>>;

const protocol::UserMessage* userPayload(const protocol::ReceivedMessage& m) {
  return m.Type == protocol::kMessageUser ? m.User() : nullptr;
}

// Tool results travel in user messages, so this tells a message that returns results from a prompt
// that starts a turn.
bool holdsToolResult(const protocol::UserMessage& u) {
  for (const protocol::ContentBlock& b : u.Message.Content) {
    if (b.Is<protocol::ToolResultBlock>()) return true;
  }
  return false;
}

// The rules read a list of values and a list of shared messages alike,
// through pointers to its messages.
using MessagePointers = std::span<const protocol::ReceivedMessage* const>;

// The pointers borrow from the caller's list, which must outlive them and must not be resized
// meanwhile.
std::vector<const protocol::ReceivedMessage*> pointersTo(std::span<const protocol::ReceivedMessage> messages) {
  std::vector<const protocol::ReceivedMessage*> out;
  out.reserve(messages.size());
  for (const protocol::ReceivedMessage& m : messages) out.push_back(&m);
  return out;
}

// Every entry must be non-null, as the rules dereference the pointers without a check.
std::vector<const protocol::ReceivedMessage*> pointersTo(SharedMessages messages) {
  std::vector<const protocol::ReceivedMessage*> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(m.get());
  return out;
}

// The order carries meaning: planToolResultRule takes the position in this list as the age of a
// tool use.
std::vector<std::string> compactableToolIDs(MessagePointers messages) {
  std::vector<std::string> out;
  for (const protocol::ReceivedMessage* m : messages) {
    if (m->Type != protocol::kMessageAssistant) continue;
    const protocol::AssistantMessage* a = m->Assistant();
    if (a == nullptr) continue;
    for (const protocol::ContentBlock& b : a->Message.Content) {
      const protocol::ToolUseBlock* use = b.Get<protocol::ToolUseBlock>();
      if (use == nullptr || platform::IsBlank(use->ID) || !isCompactableToolName(use->Name)) continue;
      out.push_back(use->ID);
    }
  }
  return out;
}

// The compactable ids from the latest real user prompt (not meta, no tool
// results) to the end; empty when there is no such prompt.
IDSet collectCurrentTurnCompactableToolIDs(MessagePointers messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    const protocol::UserMessage* u = userPayload(*messages[i]);
    // Meta messages and returned tool results belong to a turn already under way, so the walk goes
    // back past them to the prompt.
    if (u == nullptr || u->IsMeta || holdsToolResult(*u)) continue;
    std::vector<std::string> ids = compactableToolIDs(messages.subspan(i));
    return IDSet(ids.begin(), ids.end());
  }
  return {};
}

std::optional<platform::Time> findLastAssistantTimestamp(MessagePointers messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    // An assistant message without a readable timestamp is passed over, so an older one may decide
    // the idle time.
    if (auto t = AssistantMessageTimestamp(*messages[i])) return t;
  }
  return std::nullopt;
}

// The compactable ids of the messages that are in |set|, each once, in order.
std::vector<std::string> orderedToolIDs(MessagePointers messages, const IDSet& set) {
  std::vector<std::string> out;
  IDSet seen;
  for (std::string& id : compactableToolIDs(messages)) {
    if (set.contains(id) && seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

// Whether a result's content is the marker, a text read in place.
bool isClearedMarker(const Value& body) {
  if (body.IsString()) return platform::TrimSpaceView(body.AsString()) == kClearedToolResultMarker;
  return jsonvalue::TrimmedStringValue(body) == kClearedToolResultMarker;
}

struct Clearing {
  std::vector<std::pair<size_t, protocol::ReceivedMessage>> Replacements;  // index order
  int64_t TokensFreed = 0;
};

// Clears the content of every tool result in |clear|: the tokens freed, and
// when |replace| each message that changes as it reads cleared. A copy that
// no longer decodes is no replacement; its tokens stay counted.
Clearing clearToolResults(MessagePointers messages, const IDSet& clear, bool replace) {
  Clearing out;
  if (clear.empty()) return out;
  for (size_t at = 0; at < messages.size(); ++at) {
    const protocol::ReceivedMessage& m = *messages[at];
    // The edit works on the raw JSON, so a message without it cannot be changed and is not
    // counted.
    if (userPayload(m) == nullptr || m.Raw.empty()) continue;
    // Edits go to a clone because the input messages are const and may be shared with other lists.
    Object raw = jsonvalue::CloneMap(m.Raw);
    const Value& inner = raw.Get("message");
    if (!inner.IsObject() || inner.empty()) continue;
    Object envelope = inner.AsObject();
    List content = jsonvalue::SliceValue(envelope.Get("content"));
    bool changed = false;
    for (size_t i = 0; i < content.size(); ++i) {
      const Value& el = content.At(i);
      if (!el.IsObject()) continue;
      if (!platform::EqualFold(jsonvalue::StringValue(el.Get("type")), protocol::kBlockToolResult)) continue;
      if (!clear.contains(jsonvalue::TrimmedStringValue(el.Get("tool_use_id")))) continue;
      const Value& body = el.Get("content");
      // Results that already hold the marker are neither counted nor rewritten, so a second pass
      // over cleared messages frees 0 tokens.
      if (isClearedMarker(body)) continue;
      // The size must be taken before the content is overwritten below. It is the full estimate of
      // the old content; the marker's own size is not subtracted.
      out.TokensFreed = satAdd(out.TokensFreed, estimateToolResultTokens(body));
      changed = true;
      if (replace) content.MutableAt(i)->Set("content", Value(kClearedToolResultMarker));
    }
    if (!changed || !replace) continue;
    // The changed list is put back from the inside out, and the message is then decoded anew so
    // that its typed content matches Raw.
    envelope.Set("content", Value(std::move(content)));
    raw.Set("message", Value(std::move(envelope)));
    if (auto decoded = protocol::DecodeMessage(raw)) out.Replacements.emplace_back(at, std::move(*decoded));
  }
  return out;
}

// The indexes must come from this same list. The replacement messages are moved out, so they
// cannot be used again afterwards.
std::vector<protocol::ReceivedMessage> withReplacements(
    std::span<const protocol::ReceivedMessage> messages,
    std::vector<std::pair<size_t, protocol::ReceivedMessage>>& replacements) {
  std::vector<protocol::ReceivedMessage> out(messages.begin(), messages.end());
  for (auto& [at, m] : replacements) out[at] = std::move(m);
  return out;
}

// The tool-result rule: all but the |keepRecent| most recent compactable
// tool uses, the current turn's spared when asked.
struct RuleOutcome {
  ToolResultClearingPlan Plan;
  Clearing Changes;
};

// Picks the ids to clear by position. For tool uses [a, b, c, d, e] and 2 to keep, the candidates
// are a, b and c; if the current turn holds c, d and e and is spared, a and b are cleared. Sparing
// an id does not move the window, so no other id takes its place.
RuleOutcome planToolResultRule(MessagePointers messages, int64_t keepRecent, bool spareCurrentTurn, bool replace) {
  if (messages.empty()) return {};
  std::vector<std::string> ids = compactableToolIDs(messages);
  const auto keep = static_cast<size_t>(keepRecent > 0 ? keepRecent : kDefaultMicrocompactKeepRecent);
  // This also guards the unsigned subtraction in the loop below, which would wrap if keep were
  // larger than the number of ids. As keep is at least 1, an empty list ends here too.
  if (keep >= ids.size()) return {};
  IDSet spared;
  if (spareCurrentTurn) spared = collectCurrentTurnCompactableToolIDs(messages);
  IDSet clear;
  for (size_t i = 0; i < ids.size() - keep; ++i) {
    if (!spared.contains(ids[i])) clear.insert(ids[i]);
  }
  if (clear.empty()) return {};
  RuleOutcome out;
  out.Changes = clearToolResults(messages, clear, replace);
  // Nothing is freed when the chosen results are already cleared or are not in the messages. That
  // is reported as no plan at all, so repeated calls come to rest.
  if (out.Changes.TokensFreed <= 0) return {};
  for (std::string& id : ids) {
    // The ids follow message order with duplicates kept, and include those whose results held the
    // marker before.
    if (clear.contains(id)) out.Plan.ClearedIDs.push_back(std::move(id));
  }
  out.Plan.TokensFreed = out.Changes.TokensFreed;
  out.Plan.Cleared = true;
  return out;
}

// The tool-result rule once the latest assistant message is at least |gap|
// old, with the idle minutes.
RuleOutcome planTimeBasedRule(MessagePointers messages, platform::Time now, bool enabled, platform::Duration gap,
                              int64_t keepRecent, bool replace) {
  if (!enabled || messages.empty()) return {};
  // A zero time stands for the current time; a caller that needs a repeatable result passes its
  // own.
  if (now.IsZero()) now = platform::Now();
  std::optional<platform::Time> last = findLastAssistantTimestamp(messages);
  // The check is false when there is no timestamp, so last holds a value when it is dereferenced
  // below.
  if (!TimeBasedMicrocompactGapReached(last, now, gap)) return {};
  const platform::Duration idle = now.Sub(*last);
  // The current turn is spared here in every case, unlike in the plain rule, where the caller
  // decides.
  RuleOutcome out = planToolResultRule(messages, keepRecent, true, replace);
  if (out.Plan.Cleared) out.Plan.IdleMinutes = idle / platform::Minute;
  return out;
}

ClearedToolResults clearedToolResults(MessagePointers messages, std::span<const std::string> toolUseIDs,
                                      bool replace) {
  IDSet clear;
  for (const std::string& id : toolUseIDs) {
    // Ids are trimmed because clearToolResults compares them with the trimmed id of each result.
    std::string t = platform::TrimSpace(id);
    if (!t.empty()) clear.insert(std::move(t));
  }
  Clearing clearing = clearToolResults(messages, clear, replace);
  return ClearedToolResults{
      .ClearedIDs = orderedToolIDs(messages, clear),
      .Replacements = std::move(clearing.Replacements),
      .TokensFreed = clearing.TokensFreed,
  };
}

}  // namespace

bool isCompactableToolName(std::string_view name) {
  // The whole name must match after trimming and lower-casing: " Bash " is accepted, "bash2" is
  // not.
  std::string lower = platform::ToLower(platform::TrimSpaceView(name));
  for (std::string_view n : kCompactableToolNames) {
    if (n == lower) return true;
  }
  return false;
}

std::vector<std::string> collectCompactableToolIDs(std::span<const protocol::ReceivedMessage> messages) {
  return compactableToolIDs(pointersTo(messages));
}

// A list is summed block by block, and anything else is measured as one text. A text block of 10
// bytes gives (10 + 3) / 4 = 3 tokens, so together with one image the list counts 2003. List
// elements that are not objects add nothing.
int64_t estimateToolResultTokens(const Value& content) {
  if (content.IsString()) return estimateTextTokens(content.AsString());
  if (!content.IsList() && !content.IsObjectList() && !content.IsStringList()) {
    return estimateTextTokens(mustStringify(content));
  }
  int64_t total = 0;
  for (const Value& el : jsonvalue::SliceValue(content)) {
    if (!el.IsObject()) continue;
    std::string type = platform::ToLower(jsonvalue::TrimmedStringValue(el.Get("type")));
    int64_t n = 0;
    if (type == protocol::kBlockText) {
      n = estimateTextTokens(jsonvalue::StringValue(el.Get("text")));
    } else if (type == protocol::kBlockImage || type == protocol::kBlockDocument) {
      n = kMediaTokens;
    } else {
      n = estimateTextTokens(mustStringify(el));
    }
    total = satAdd(total, n);
  }
  return total;
}

ToolResultMicrocompactPlan State::PlanToolResultMicrocompact(
    std::span<const protocol::ReceivedMessage> messages, int64_t keepRecent,
    bool spareCurrentTurn) const {
  RuleOutcome rule = planToolResultRule(pointersTo(messages), keepRecent, spareCurrentTurn, true);
  // When nothing was cleared the plan is empty, its message list included, so the caller must
  // check Cleared before using Messages.
  if (!rule.Plan.Cleared) return {};
  return ToolResultMicrocompactPlan{.ClearedIDs = std::move(rule.Plan.ClearedIDs),
                                    .Messages = withReplacements(messages, rule.Changes.Replacements),
                                    .TokensFreed = rule.Plan.TokensFreed,
                                    .Cleared = true};
}

// Runs the same rule as PlanToolResultMicrocompact without building messages; the ids and the
// token count are the same for the same input.
ToolResultClearingPlan State::PlanToolResultClearing(SharedMessages messages, int64_t keepRecent,
                                                     bool spareCurrentTurn) const {
  return planToolResultRule(pointersTo(messages), keepRecent, spareCurrentTurn, false).Plan;
}

// Reads the time from Raw, where it must be a string in RFC 3339 form; anything else counts as no
// timestamp.
std::optional<platform::Time> AssistantMessageTimestamp(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageAssistant) return std::nullopt;
  const Value& ts = message.Raw.Get("timestamp");
  if (!ts.IsString()) return std::nullopt;
  auto t = platform::ParseRFC3339(platform::TrimSpaceView(ts.AsString()));
  if (!t) return std::nullopt;
  return *t;
}

// The limit is inclusive: an idle time exactly equal to the gap counts as reached. A timestamp
// later than now gives a negative difference and does not.
bool TimeBasedMicrocompactGapReached(std::optional<platform::Time> last, platform::Time now, platform::Duration gap) {
  if (!last) return false;
  // A zero or negative gap selects the default; taken literally it would be reached at once.
  if (gap <= platform::Duration()) gap = kDefaultTimeBasedMicrocompactGap;
  // Sub saturates, so a far-away timestamp cannot wrap around into a small gap.
  return now.Sub(*last) >= gap;
}

TimeBasedMicrocompactPlan State::PlanTimeBasedMicrocompact(
    std::span<const protocol::ReceivedMessage> messages, platform::Time now, bool enabled,
    platform::Duration gap, int64_t keepRecent) const {
  RuleOutcome rule = planTimeBasedRule(pointersTo(messages), now, enabled, gap, keepRecent, true);
  // As with the plain rule, an unreached gap or an empty clearing gives a plan without messages,
  // not a copy of the input.
  if (!rule.Plan.Cleared) return {};
  return TimeBasedMicrocompactPlan{
      .ClearedIDs = std::move(rule.Plan.ClearedIDs),
      .Messages = withReplacements(messages, rule.Changes.Replacements),
      .TokensFreed = rule.Plan.TokensFreed,
      .IdleMinutes = rule.Plan.IdleMinutes,
      .Cleared = true,
  };
}

ToolResultClearingPlan State::PlanTimeBasedClearing(SharedMessages messages, platform::Time now, bool enabled,
                                                    platform::Duration gap, int64_t keepRecent) const {
  return planTimeBasedRule(pointersTo(messages), now, enabled, gap, keepRecent, false).Plan;
}

// Applies a choice of ids made by the caller, so neither a number to keep nor the current turn
// limits it. Unlike the planners it returns the full message list even when nothing was cleared.
ProjectedMicrocompact ProjectToolResultMicrocompact(
    std::span<const protocol::ReceivedMessage> messages, std::span<const std::string> toolUseIDs) {
  if (messages.empty()) return {};
  ClearedToolResults cleared = clearedToolResults(pointersTo(messages), toolUseIDs, true);
  return ProjectedMicrocompact{
      .ClearedIDs = std::move(cleared.ClearedIDs),
      .Messages = withReplacements(messages, cleared.Replacements),
      .TokensFreed = cleared.TokensFreed,
  };
}

// Returns the changed messages with their indexes instead of a whole list, so the caller can go on
// sharing the unchanged ones. Without replace, only the ids and the token count are filled in.
ClearedToolResults ClearToolResults(SharedMessages messages, std::span<const std::string> toolUseIDs, bool replace) {
  if (messages.empty()) return {};
  return clearedToolResults(pointersTo(messages), toolUseIDs, replace);
}

}  // namespace quarn::compact
