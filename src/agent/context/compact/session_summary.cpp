/*
 * Chooses which messages at the end of a conversation stay verbatim beside a session summary.
 * Planning starts just after the last summarized message, walks backwards until the tail is large
 * enough or reaches the latest compact boundary, and then lets the index adjustment pull in
 * matching tool uses and the earlier parts of split responses. Only after that is the tail
 * measured again and copied out. The functions share no state and only read the given messages.
 * MaxTokens ends the backward walk but does not cap the result.
 */
#include "agent/context/compact/session_summary.h"

#include <algorithm>
#include <set>
#include <string>

#include "agent/context/compact/internal.h"
#include "agent/context/compact/token_estimate.h"
#include "platform/text/text.h"

namespace quarn::compact {
namespace {

constexpr SessionSummaryCompactConfig kDefaults{};

// MaxTokens is compared with MinTokens only after both have their defaults. A MinTokens of 50000
// with a MaxTokens of 0 first gives 40000 and then 50000.
SessionSummaryCompactConfig withDefaults(SessionSummaryCompactConfig c) {
  if (c.MinTokens <= 0) c.MinTokens = kDefaults.MinTokens;
  if (c.MinTextBlockMessages <= 0) c.MinTextBlockMessages = kDefaults.MinTextBlockMessages;
  if (c.MaxTokens <= 0) c.MaxTokens = kDefaults.MaxTokens;
  c.MaxTokens = std::max(c.MaxTokens, c.MinTokens);
  return c;
}

bool isCompactBoundary(const protocol::ReceivedMessage& m) {
  if (m.Type != protocol::kMessageSystem) return false;
  const protocol::SystemMessage* s = m.System();
  return s != nullptr && s->CompactBoundary() != nullptr;
}

// The returned pointer refers into the message, so it is valid only as long as the message is.
// Null means a message that is neither user nor assistant, or one without the matching body.
const std::vector<protocol::ContentBlock>* contentOf(const protocol::ReceivedMessage& m) {
  if (m.Type == protocol::kMessageUser) {
    if (const auto* u = m.User()) return &u->Message.Content;
  } else if (m.Type == protocol::kMessageAssistant) {
    if (const auto* a = m.Assistant()) return &a->Message.Content;
  }
  return nullptr;
}

// Blank text does not count, so a user message holding only tool results adds tokens to the tail
// but no text message.
bool hasTextBlocks(const protocol::ReceivedMessage& m) {
  const auto* content = contentOf(m);
  if (content == nullptr) return false;
  return std::any_of(content->begin(), content->end(), [](const protocol::ContentBlock& b) {
    const auto* t = b.Get<protocol::TextBlock>();
    return t != nullptr && !platform::IsBlank(t->Text);
  });
}

// Ids are returned untrimmed, as are those of toolUseIDs, and the two are compared exactly.
std::vector<std::string> toolResultIDs(const protocol::ReceivedMessage& m) {
  std::vector<std::string> out;
  if (m.Type != protocol::kMessageUser || m.User() == nullptr) return out;
  for (const protocol::ContentBlock& b : m.User()->Message.Content) {
    const auto* r = b.Get<protocol::ToolResultBlock>();
    if (r != nullptr && !platform::IsBlank(r->ToolUseID)) out.push_back(r->ToolUseID);
  }
  return out;
}

std::vector<std::string> toolUseIDs(const protocol::ReceivedMessage& m) {
  std::vector<std::string> out;
  if (m.Type != protocol::kMessageAssistant || m.Assistant() == nullptr) return out;
  for (const protocol::ContentBlock& b : m.Assistant()->Message.Content) {
    const auto* u = b.Get<protocol::ToolUseBlock>();
    if (u != nullptr && !platform::IsBlank(u->ID)) out.push_back(u->ID);
  }
  return out;
}

// The trimmed message id of an assistant message, whatever its model.
std::string assistantMessageID(const protocol::ReceivedMessage& m) {
  // An empty result means there is no id to group by; callers skip it, so messages without an id
  // are not taken for parts of one response.
  if (m.Type != protocol::kMessageAssistant || m.Assistant() == nullptr) return {};
  return platform::TrimSpace(m.Assistant()->Message.ID);
}

struct TailStats {
  int64_t Tokens = 0;
  int64_t TextMessages = 0;
};

// A start at or past the end gives zero for both counts.
TailStats tailStats(std::span<const protocol::ReceivedMessage> messages, size_t from) {
  TailStats s;
  for (size_t i = std::min(from, messages.size()); i < messages.size(); ++i) {
    s.Tokens = satAdd(s.Tokens, EstimateMessageTokens(messages[i]));
    if (hasTextBlocks(messages[i])) ++s.TextMessages;
  }
  return s;
}

}  // namespace

// With the default limits, suppose the unsummarized messages hold 4000 tokens and 2 text messages,
// and each earlier one holds 3000 tokens with text. The walk reaches 7000 and 3, then 10000 and 4,
// then 13000 and 5, where both minimums are met and it stops.
SessionSummaryTail PlanSessionSummaryCompactTail(std::span<const protocol::ReceivedMessage> messages,
                                                 int64_t lastSummarizedIndex,
                                                 SessionSummaryCompactConfig config) {
  if (messages.empty()) return {};
  const SessionSummaryCompactConfig c = withDefaults(config);
  const auto n = static_cast<int64_t>(messages.size());
  // An index outside the list, such as -1, leaves the tail empty at first, so the walk below
  // builds it from the last message backwards.
  int64_t start = lastSummarizedIndex >= 0 && lastSummarizedIndex < n ? lastSummarizedIndex + 1 : n;

  TailStats stats = tailStats(messages, static_cast<size_t>(start));
  // A tail already at MaxTokens is not extended, even when it has too few text messages.
  if (stats.Tokens < c.MaxTokens &&
      (stats.Tokens < c.MinTokens || stats.TextMessages < c.MinTextBlockMessages)) {
    // The floor is the position right after the latest boundary, or 0 when there is none.
    int64_t floor = 0;
    for (int64_t i = n; i-- > 0;) {
      if (isCompactBoundary(messages[static_cast<size_t>(i)])) {
        floor = i + 1;
        break;
      }
    }
    bool stopped = false;
    for (int64_t k = start - 1; k >= floor; --k) {
      const protocol::ReceivedMessage& m = messages[static_cast<size_t>(k)];
      // The message that crosses a limit is kept: at 39000 tokens with too few text messages, one
      // more of 5000 ends the walk at 44000.
      stats.Tokens = satAdd(stats.Tokens, EstimateMessageTokens(m));
      if (hasTextBlocks(m)) ++stats.TextMessages;
      start = k;
      if (stats.Tokens >= c.MaxTokens ||
          (stats.Tokens >= c.MinTokens && stats.TextMessages >= c.MinTextBlockMessages)) {
        stopped = true;
        break;
      }
    }
    // If the walk ran down to the floor, start is already there. The line matters when start lay
    // before the floor: the walk then does nothing and start moves forward to it.
    if (!stopped) start = floor;
  }

  start = std::clamp<int64_t>(AdjustSessionSummaryStartIndex(messages, start), 0, n);
  // The earlier counts may no longer fit, since start can have moved in either direction after
  // they were taken.
  stats = tailStats(messages, static_cast<size_t>(start));
  SessionSummaryTail tail;
  tail.StartIndex = start;
  for (size_t i = static_cast<size_t>(start); i < messages.size(); ++i) {
    if (!isCompactBoundary(messages[i])) tail.Messages.push_back(messages[i]);
  }
  tail.Tokens = stats.Tokens;
  tail.TextBlockMessages = stats.TextMessages;
  return tail;
}

// Tool uses are handled before responses because reaching a tool use can land in the middle of a
// response. Take message 1 as text of response m1, message 2 as its tool use t1 and message 3 as
// the result of t1: a start of 3 moves to 2 for t1 and then to 1 for m1. A start below 1 or past
// the last message is returned unchanged.
int64_t AdjustSessionSummaryStartIndex(std::span<const protocol::ReceivedMessage> messages,
                                       int64_t start) {
  const auto n = static_cast<int64_t>(messages.size());
  if (start < 1 || start >= n) return start;
  auto at = [&](int64_t i) -> const protocol::ReceivedMessage& {
    return messages[static_cast<size_t>(i)];
  };

  std::set<std::string> missing;
  std::set<std::string> uses;
  for (int64_t i = start; i < n; ++i) {
    for (std::string& id : toolResultIDs(at(i))) missing.insert(std::move(id));
    for (std::string& id : toolUseIDs(at(i))) uses.insert(std::move(id));
  }
  for (const std::string& id : uses) missing.erase(id);
  for (int64_t k = start - 1; k >= 0 && !missing.empty(); --k) {
    bool found = false;
    // The erase stands before the test of found so that it runs for each id; the other way round,
    // the first match would skip the rest and leave their ids missing.
    for (const std::string& id : toolUseIDs(at(k))) found = missing.erase(id) > 0 || found;
    if (found) start = k;
  }

  std::set<std::string> responses;
  for (int64_t i = start; i < n; ++i) {
    if (std::string id = assistantMessageID(at(i)); !id.empty()) responses.insert(std::move(id));
  }
  // The walk does not stop at the first message with another id, because parts of one response may
  // have other messages between them. Whatever lies between is kept too.
  for (int64_t k = start - 1; k >= 0 && !responses.empty(); --k) {
    if (std::string id = assistantMessageID(at(k)); !id.empty() && responses.contains(id)) start = k;
  }
  return start;
}

}  // namespace quarn::compact
