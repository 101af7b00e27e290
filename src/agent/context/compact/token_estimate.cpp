/*
 * Estimates the token size of a conversation by adding the usage a model reported to guesses from
 * text length for the messages that came later. TokenCountWithEstimation looks back for the newest
 * usage, moves to the start of the same response and gives the remaining messages to
 * RoughMessageTokens. From there the work goes down from message to content block to text, with
 * one set of rules for typed blocks and another for plain JSON values. Nothing is kept between
 * calls.
 */
#include "agent/context/compact/token_estimate.h"

#include <string>

#include "agent/context/compact/internal.h"
#include "platform/text/text.h"

namespace quarn::compact {
namespace {

using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kSyntheticModel = "synthetic";

void renderTo(std::string& out, const Value& v);

template <class Range, class Fn>
void joinTo(std::string& out, const Range& items, Fn each) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    each(item);
  }
}

// Writes no quotes, braces or escapes, so {"a":["x","y"],"b":"z"} becomes a:x,y,b:z. The text
// cannot be parsed back, since a comma inside a string looks like a separator.
void renderTo(std::string& out, const Value& v) {
  switch (v.kind()) {
    case jsonvalue::Kind::kAbsent:
      return;
    case jsonvalue::Kind::kString:
      out += v.AsString();
      return;
    case jsonvalue::Kind::kObject:
      joinTo(out, v.Members(), [&](const jsonvalue::Member& m) {
        out += m.key;
        out += ':';
        renderTo(out, m.value);
      });
      return;
    case jsonvalue::Kind::kStringMap:
      joinTo(out, *v.AsStringMap(), [&](const auto& kv) {
        out += kv.first;
        out += ':';
        out += kv.second;
      });
      return;
    case jsonvalue::Kind::kList:
      joinTo(out, v.Items(), [&](const Value& e) { renderTo(out, e); });
      return;
    case jsonvalue::Kind::kStringList:
      joinTo(out, *v.AsStringList(), [&](const std::string& e) { out += e; });
      return;
    case jsonvalue::Kind::kObjectList:
      joinTo(out, *v.AsObjectList(), [&](const Object& e) { renderTo(out, Value(e)); });
      return;
    default:
      out += jsonvalue::DefaultText(v);
      return;
  }
}

// The usage of an assistant message of a real model, else null.
const Object* realUsage(const protocol::ReceivedMessage& m) {
  if (m.Type != protocol::kMessageAssistant) return nullptr;
  const protocol::AssistantMessage* a = m.Assistant();
  if (a == nullptr || platform::EqualFold(platform::TrimSpaceView(a->Message.Model), kSyntheticModel)) {
    return nullptr;
  }
  return &a->Message.Usage;
}

// Empty for a message without a real usage as well as for a blank ID, so in the search of
// TokenCountWithEstimation such messages neither match a response nor end it.
std::string responseID(const protocol::ReceivedMessage& m) {
  if (realUsage(m) == nullptr) return {};
  return platform::TrimSpace(m.Assistant()->Message.ID);
}

int64_t roughAnyContentTokens(const Value& v);

int64_t roughAnyBlockTokens(const Value& v) {
  if (v.IsString()) return estimateTextTokens(v.AsString());
  if (!v.IsObject()) return roughAnyContentTokens(v);
  std::string type = jsonvalue::TrimmedStringValue(v.Get("type"));
  if (type == "text") return estimateTextTokens(jsonvalue::StringValue(v.Get("text")));
  if (type == "image" || type == "document") return kRoughMediaTokens;
  if (type == "thinking") return estimateTextTokens(jsonvalue::StringValue(v.Get("thinking")));
  if (type == "tool_use") {
    // Name and input are joined before measuring so that rounding up happens once: "a" and "b"
    // give 1 token together but 2 if measured apart.
    return estimateTextTokens(jsonvalue::StringValue(v.Get("name")) + mustStringify(v.Get("input")));
  }
  if (type == "tool_result") return roughAnyContentTokens(v.Get("content"));
  if (type == "redacted_thinking") return estimateTextTokens(jsonvalue::StringValue(v.Get("data")));
  return estimateTextTokens(mustStringify(v));
}

// A list is summed block by block, each rounded up by itself, so ["a","b"] gives 2 where its
// rendering a,b would give 1.
int64_t roughAnyContentTokens(const Value& v) {
  if (v.IsAbsent()) return 0;
  if (v.IsList() || v.IsObjectList() || v.IsStringList()) {
    int64_t total = 0;
    for (const Value& e : jsonvalue::SliceValue(v)) total = satAdd(total, roughAnyBlockTokens(e));
    return total;
  }
  if (v.IsString()) return estimateTextTokens(v.AsString());
  return estimateTextTokens(mustStringify(v));
}

// A JSON text decoded, absent when it is empty or not valid JSON.
Value decodeJSONText(std::string_view text) {
  // Absent renders to nothing, so a tool use whose input cannot be decoded counts by its name
  // alone, and a tool result with such content counts 0.
  if (text.empty()) return Value();
  auto v = jsonvalue::DecodeStrict(text);
  return v ? std::move(*v) : Value();
}

int64_t roughBlockTokens(const protocol::ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> int64_t {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, protocol::TextBlock>) {
          return estimateTextTokens(b.Text);
        } else if constexpr (std::is_same_v<T, protocol::ThinkingBlock>) {
          return estimateTextTokens(b.Thinking);
        } else if constexpr (std::is_same_v<T, protocol::ToolUseBlock>) {
          return estimateTextTokens(b.Name + mustStringify(decodeJSONText(b.Input)));
        } else if constexpr (std::is_same_v<T, protocol::ToolResultBlock>) {
          return roughAnyContentTokens(decodeJSONText(b.Content));
        } else if constexpr (std::is_same_v<T, protocol::ImageBlock> ||
                             std::is_same_v<T, protocol::DocumentBlock>) {
          return kRoughMediaTokens;
        } else {
          // Reached by the remaining block types, each of which must offer RawPayload() or this
          // does not compile. Keys are measured along with values.
          return estimateTextTokens(mustStringify(Value(b.RawPayload())));
        }
      },
      block.variant());
}

int64_t roughBlocksTokens(const std::vector<protocol::ContentBlock>& blocks) {
  int64_t total = 0;
  for (const protocol::ContentBlock& b : blocks) total = satAdd(total, roughBlockTokens(b));
  return total;
}

int64_t roughMessageTokens(const protocol::ReceivedMessage& m) {
  if (m.Type == protocol::kMessageUser || m.Type == protocol::kMessageAssistant) {
    if (const auto* u = m.Type == protocol::kMessageUser ? m.User() : nullptr) {
      return roughBlocksTokens(u->Message.Content);
    }
    if (const auto* a = m.Type == protocol::kMessageAssistant ? m.Assistant() : nullptr) {
      return roughBlocksTokens(a->Message.Content);
    }
    return EstimateMessageTokens(m);
  }
  if (m.Type == protocol::kMessageAttachment) {
    const protocol::AttachmentMessage* a = m.Attachment();
    if (a == nullptr) return 0;
    // Only the first filled source is counted, in the order raw prompt, prompt, message, content.
    if (a->PromptRaw.IsPresent()) return roughAnyContentTokens(a->PromptRaw);
    if (!platform::IsBlank(a->Prompt)) return estimateTextTokens(a->Prompt);
    if (!platform::IsBlank(a->Message)) return estimateTextTokens(a->Message);
    return roughAnyContentTokens(a->Content);
  }
  return 0;
}

}  // namespace

std::string mustStringify(const Value& v) {
  std::string out;
  renderTo(out, v);
  return out;
}

int64_t estimateTextTokens(std::string_view text) {
  auto n = static_cast<int64_t>(platform::TrimSpaceView(text).size());
  // Rounds up: 0 bytes give 0, 1 to 4 give 1 and 5 give 2. Bytes are counted, not characters, so
  // text outside ASCII weighs more per character.
  return (n + 3) / 4;
}

int64_t EstimateMessageTokens(const protocol::ReceivedMessage& message) {
  return estimateTextTokens(mustStringify(Value(message.Raw)));
}

int64_t TokenCountFromUsage(const Object& usage) {
  int64_t total = 0;
  for (std::string_view key : {"input_tokens", "cache_creation_input_tokens",
                               "cache_read_input_tokens", "output_tokens"}) {
    total = satAdd(total, jsonvalue::IntValue(usage.Get(key)));
  }
  return total;
}

int64_t RoughMessageTokens(std::span<const protocol::ReceivedMessage> messages) {
  int64_t total = 0;
  for (const protocol::ReceivedMessage& m : messages) total = satAdd(total, roughMessageTokens(m));
  return total;
}

int64_t TokenCountWithEstimation(std::span<const protocol::ReceivedMessage> messages) {
  size_t anchor = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    const Object* usage = realUsage(messages[i]);
    if (usage != nullptr && !usage->empty()) {
      anchor = i;
      break;
    }
  }
  if (anchor == messages.size()) return RoughMessageTokens(messages);
  // Copied before the anchor moves, because the count wanted is that of the newest part, not of
  // the earlier part the anchor may end on.
  const Object usage = *realUsage(messages[anchor]);
  if (std::string id = responseID(messages[anchor]); !id.empty()) {
    // Parts of one response may have other messages between them. With user 0, part 1, user 2,
    // part 3 and user 4, where both parts share an ID, the usage comes from 3, the anchor ends on
    // 1, and 2 to 4 are estimated. Messages without an ID are stepped over; a different ID ends
    // the search.
    for (size_t k = anchor; k-- > 0;) {
      std::string other = responseID(messages[k]);
      if (other == id) {
        anchor = k;
      } else if (!other.empty()) {
        break;
      }
    }
  }
  return satAdd(TokenCountFromUsage(usage), RoughMessageTokens(messages.subspan(anchor + 1)));
}

}  // namespace quarn::compact
