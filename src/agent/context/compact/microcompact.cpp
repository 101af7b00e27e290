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

bool holdsToolResult(const protocol::UserMessage& u) {
  for (const protocol::ContentBlock& b : u.Message.Content) {
    if (b.Is<protocol::ToolResultBlock>()) return true;
  }
  return false;
}

// The compactable ids from the latest real user prompt (not meta, no tool
// results) to the end; empty when there is no such prompt.
IDSet collectCurrentTurnCompactableToolIDs(std::span<const protocol::ReceivedMessage> messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    const protocol::UserMessage* u = userPayload(messages[i]);
    if (u == nullptr || u->IsMeta || holdsToolResult(*u)) continue;
    std::vector<std::string> ids = collectCompactableToolIDs(messages.subspan(i));
    return IDSet(ids.begin(), ids.end());
  }
  return {};
}

std::optional<platform::Time> findLastAssistantTimestamp(
    std::span<const protocol::ReceivedMessage> messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (auto t = AssistantMessageTimestamp(messages[i])) return t;
  }
  return std::nullopt;
}

// The compactable ids of the messages that are in |set|, each once, in order.
std::vector<std::string> orderedToolIDs(std::span<const protocol::ReceivedMessage> messages,
                                        const IDSet& set) {
  std::vector<std::string> out;
  IDSet seen;
  for (std::string& id : collectCompactableToolIDs(messages)) {
    if (set.contains(id) && seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

struct Projection {
  std::vector<protocol::ReceivedMessage> Messages;
  int64_t TokensFreed = 0;
};

// Replaces the content of every tool result in |clear| by the cleared marker.
Projection projectCompactableToolResults(std::span<const protocol::ReceivedMessage> messages,
                                         const IDSet& clear) {
  Projection out;
  out.Messages.assign(messages.begin(), messages.end());
  if (clear.empty()) return out;
  for (protocol::ReceivedMessage& m : out.Messages) {
    if (userPayload(m) == nullptr || m.Raw.empty()) continue;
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
      if (jsonvalue::TrimmedStringValue(body) == kClearedToolResultMarker) continue;
      out.TokensFreed = satAdd(out.TokensFreed, estimateToolResultTokens(body));
      content.MutableAt(i)->Set("content", Value(kClearedToolResultMarker));
      changed = true;
    }
    if (!changed) continue;
    envelope.Set("content", Value(std::move(content)));
    raw.Set("message", Value(std::move(envelope)));
    // A copy that no longer decodes keeps the given message; its tokens stay counted.
    if (auto decoded = protocol::DecodeMessage(raw)) m = std::move(*decoded);
  }
  return out;
}

}  // namespace

bool isCompactableToolName(std::string_view name) {
  std::string lower = platform::ToLower(platform::TrimSpaceView(name));
  for (std::string_view n : kCompactableToolNames) {
    if (n == lower) return true;
  }
  return false;
}

std::vector<std::string> collectCompactableToolIDs(std::span<const protocol::ReceivedMessage> messages) {
  std::vector<std::string> out;
  for (const protocol::ReceivedMessage& m : messages) {
    if (m.Type != protocol::kMessageAssistant) continue;
    const protocol::AssistantMessage* a = m.Assistant();
    if (a == nullptr) continue;
    for (const protocol::ContentBlock& b : a->Message.Content) {
      const protocol::ToolUseBlock* use = b.Get<protocol::ToolUseBlock>();
      if (use == nullptr || platform::IsBlank(use->ID) || !isCompactableToolName(use->Name)) continue;
      out.push_back(use->ID);
    }
  }
  return out;
}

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
  if (messages.empty()) return {};
  std::vector<std::string> ids = collectCompactableToolIDs(messages);
  const auto keep = static_cast<size_t>(keepRecent > 0 ? keepRecent : kDefaultMicrocompactKeepRecent);
  if (keep >= ids.size()) return {};
  IDSet spared;
  if (spareCurrentTurn) spared = collectCurrentTurnCompactableToolIDs(messages);
  IDSet clear;
  for (size_t i = 0; i < ids.size() - keep; ++i) {
    if (!spared.contains(ids[i])) clear.insert(ids[i]);
  }
  if (clear.empty()) return {};
  Projection p = projectCompactableToolResults(messages, clear);
  if (p.TokensFreed <= 0) return {};
  ToolResultMicrocompactPlan plan;
  for (std::string& id : ids) {
    if (clear.contains(id)) plan.ClearedIDs.push_back(std::move(id));
  }
  plan.Messages = std::move(p.Messages);
  plan.TokensFreed = p.TokensFreed;
  plan.Cleared = true;
  return plan;
}

std::optional<platform::Time> AssistantMessageTimestamp(const protocol::ReceivedMessage& message) {
  if (message.Type != protocol::kMessageAssistant) return std::nullopt;
  const Value& ts = message.Raw.Get("timestamp");
  if (!ts.IsString()) return std::nullopt;
  auto t = platform::ParseRFC3339(platform::TrimSpaceView(ts.AsString()));
  if (!t) return std::nullopt;
  return *t;
}

bool TimeBasedMicrocompactGapReached(std::optional<platform::Time> last, platform::Time now, platform::Duration gap) {
  if (!last) return false;
  if (gap <= platform::Duration()) gap = kDefaultTimeBasedMicrocompactGap;
  // Sub saturates, so a far-away timestamp cannot wrap around into a small gap.
  return now.Sub(*last) >= gap;
}

TimeBasedMicrocompactPlan State::PlanTimeBasedMicrocompact(
    std::span<const protocol::ReceivedMessage> messages, platform::Time now, bool enabled,
    platform::Duration gap, int64_t keepRecent) const {
  if (!enabled || messages.empty()) return {};
  if (now.IsZero()) now = platform::Now();
  std::optional<platform::Time> last = findLastAssistantTimestamp(messages);
  if (!TimeBasedMicrocompactGapReached(last, now, gap)) return {};
  const platform::Duration idle = now.Sub(*last);
  ToolResultMicrocompactPlan p = PlanToolResultMicrocompact(messages, keepRecent, true);
  if (!p.Cleared) return {};
  return TimeBasedMicrocompactPlan{
      .ClearedIDs = std::move(p.ClearedIDs),
      .Messages = std::move(p.Messages),
      .TokensFreed = p.TokensFreed,
      .IdleMinutes = idle / platform::Minute,
      .Cleared = true,
  };
}

ProjectedMicrocompact ProjectToolResultMicrocompact(
    std::span<const protocol::ReceivedMessage> messages, std::span<const std::string> toolUseIDs) {
  if (messages.empty()) return {};
  IDSet clear;
  for (const std::string& id : toolUseIDs) {
    std::string t = platform::TrimSpace(id);
    if (!t.empty()) clear.insert(std::move(t));
  }
  Projection p = projectCompactableToolResults(messages, clear);
  return ProjectedMicrocompact{
      .ClearedIDs = orderedToolIDs(messages, clear),
      .Messages = std::move(p.Messages),
      .TokensFreed = p.TokensFreed,
  };
}

}  // namespace quarn::compact
