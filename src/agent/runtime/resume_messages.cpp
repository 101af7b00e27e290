/*
 * Cleans the message list of a resumed transcript and repairs its end so that a conversation can
 * carry on from it. prepareResumeMessages chains three filters, then judges from what is left
 * whether the last run broke off, and adds messages at the tail to suit. The filters take the list
 * by value, erase from it and hand it back with the order kept, which the backward searches for
 * the latest message or tool call rely on. No state is shared between calls, and the small
 * predicates that read ids and block types serve both the filters and the judgement of the tail.
 */
#include <string>
#include <unordered_set>

#include "agent/runtime/resume.h"
#include "agent/runtime/system_messages.h"
#include "agent/runtime/system_messages_internal.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"

namespace quarn::runtime {

namespace {

constexpr std::string_view kContinuationPrompt = "Continue from where you left off.";
constexpr std::string_view kTailFiller = "No response requested.";

// Returns a reference into the message, so the result must not outlive it. The static empty list
// gives the other message types something valid to refer to.
const std::vector<protocol::ContentBlock>& messageContent(const protocol::ReceivedMessage& message) {
  static const std::vector<protocol::ContentBlock> kEmpty;
  if (const auto* user = message.User()) return user->Message.Content;
  if (const auto* assistant = message.Assistant()) return assistant->Message.Content;
  return kEmpty;
}

bool isAssistant(const protocol::ReceivedMessage& m) { return m.Type == protocol::kMessageAssistant; }

// System, progress and API-error messages say nothing about where the
// conversation stopped.
bool isTrailingNoise(const protocol::ReceivedMessage& m) {
  if (m.Type == protocol::kMessageSystem || m.Type == protocol::kMessageToolProgress) return true;
  if (!isAssistant(m)) return false;
  const auto* assistant = m.Assistant();
  return assistant != nullptr && assistant->IsAPIError;
}

// Counts down with i one above the index it looks at, so the unsigned counter stops at 0 without
// wrapping. An empty list, or one of noise alone, gives nullopt.
std::optional<size_t> lastRealMessage(const std::vector<protocol::ReceivedMessage>& messages) {
  for (size_t i = messages.size(); i > 0; --i) {
    if (!isTrailingNoise(messages[i - 1])) return i - 1;
  }
  return std::nullopt;
}

}  // namespace

// Ids are trimmed here and in resumeToolResultIDs alike, so a use and its result match despite
// stray spaces. Blank ids are left out because they could pair unrelated blocks.
std::vector<std::string> resumeToolUseIDs(const protocol::ReceivedMessage& message) {
  std::vector<std::string> ids;
  for (const auto& block : messageContent(message)) {
    const auto* use = block.Get<protocol::ToolUseBlock>();
    if (use == nullptr) continue;
    std::string id = platform::TrimSpace(use->ID);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> resumeToolResultIDs(const protocol::ReceivedMessage& message) {
  std::vector<std::string> ids;
  for (const auto& block : messageContent(message)) {
    const auto* result = block.Get<protocol::ToolResultBlock>();
    if (result == nullptr) continue;
    std::string id = platform::TrimSpace(result->ToolUseID);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

bool resumeUserHasToolResult(const protocol::ReceivedMessage& message) {
  const auto* user = message.User();
  if (user == nullptr) return false;
  // A result held beside the content counts even when no block carries a usable id.
  // isTerminalResumeToolResult then finds no id and answers false, so such a message at the tail
  // reads as an interrupted turn.
  if (user->ToolUseResult.IsPresent()) return true;
  return !resumeToolResultIDs(message).empty();
}

bool resumeAssistantAllThinking(const protocol::ReceivedMessage& message) {
  const auto& content = messageContent(message);
  // Without this check a message with no blocks would pass the loop and count as all thinking.
  if (content.empty()) return false;
  for (const auto& block : content) {
    std::string type = platform::TrimSpace(block.Type());
    if (type != "thinking" && type != "redacted_thinking") return false;
  }
  return true;
}

bool resumeAssistantWhitespaceOnly(const protocol::ReceivedMessage& message) {
  const auto& content = messageContent(message);
  if (content.empty()) return false;
  for (const auto& block : content) {
    const auto* text = block.Get<protocol::TextBlock>();
    // One block of another kind, such as a tool use, is enough to keep the message, however blank
    // its text is.
    if (text == nullptr || !platform::IsBlank(text->Text)) return false;
  }
  return true;
}

bool isRecoverableMalformedToolUse(const protocol::ToolUseBlock& block) {
  jsonvalue::Object raw = block.RawPayload();
  jsonvalue::Object metadata = jsonvalue::MapValue(raw.Get("metadata"));
  const jsonvalue::Value& kind = metadata.Get(kMalformedToolInputKindKey);
  return kind.IsString() && kind.AsString() == kMalformedToolInputKind;
}

// Tells whether the tool result answers a call that ends the turn by itself. Only the first result
// id is looked up, and the search runs backwards from just before index, so the nearest earlier
// use decides: with index 3 it looks at messages 2, 1 and 0. No id or no matching use gives false.
bool isTerminalResumeToolResult(const std::vector<protocol::ReceivedMessage>& messages, size_t index,
                                const protocol::ReceivedMessage& message) {
  std::vector<std::string> results = resumeToolResultIDs(message);
  if (results.empty()) return false;
  const std::string& id = results.front();
  for (size_t i = std::min(index, messages.size()); i > 0; --i) {
    const auto& candidate = messages[i - 1];
    if (!isAssistant(candidate)) continue;
    for (const auto& block : messageContent(candidate)) {
      const auto* use = block.Get<protocol::ToolUseBlock>();
      if (use == nullptr || platform::TrimSpace(use->ID) != id) continue;
      // A call marked as malformed never ends the turn, whatever its name; the model still has to
      // go on after its result.
      if (isRecoverableMalformedToolUse(*use)) return false;
      std::string name = platform::TrimSpace(use->Name);
      return name == "SendUserMessage" || name == "SendUserFile";
    }
  }
  return false;
}

// Searches from the newest message back, and within one message prefers the typed field to the raw
// key. Empty when no message names a session.
std::string resumeMessagesSessionID(const std::vector<protocol::ReceivedMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string id = platform::TrimSpace(it->SessionID);
    if (id.empty()) id = jsonvalue::TrimmedStringValue(it->Raw.Get("session_id"));
    if (!id.empty()) return id;
  }
  return {};
}

// Drops an assistant message only when none of its tool uses has a result. With uses a and b and a
// result for a alone, a message holding just b goes, while one holding both stays whole. A dropped
// message takes its text and thinking with it; one without tool uses is not touched.
std::vector<protocol::ReceivedMessage> filterUnresolvedResumeToolUses(
    std::vector<protocol::ReceivedMessage> messages) {
  std::unordered_set<std::string> uses;
  std::unordered_set<std::string> results;
  for (const auto& m : messages) {
    if (isAssistant(m)) {
      for (auto& id : resumeToolUseIDs(m)) uses.insert(std::move(id));
    } else if (m.Type == protocol::kMessageUser) {
      for (auto& id : resumeToolResultIDs(m)) results.insert(std::move(id));
    }
  }
  bool anyUnresolved = false;
  for (const auto& id : uses) anyUnresolved = anyUnresolved || !results.contains(id);
  if (!anyUnresolved) return messages;
  std::erase_if(messages, [&](const protocol::ReceivedMessage& m) {
    if (!isAssistant(m)) return false;
    std::vector<std::string> ids = resumeToolUseIDs(m);
    bool allUnresolved = !ids.empty();
    for (const auto& id : ids) allUnresolved = allUnresolved && !results.contains(id);
    return allUnresolved;
  });
  return messages;
}

// Assistant messages that share a message id are treated as pieces of one reply. The first pass
// collects the ids that have a piece with something besides thinking; the second drops
// thinking-only pieces whose id is not among them or is blank.
std::vector<protocol::ReceivedMessage> filterOrphanedResumeThinkingOnlyMessages(
    std::vector<protocol::ReceivedMessage> messages) {
  std::unordered_set<std::string> withContent;
  for (const auto& m : messages) {
    const auto* assistant = isAssistant(m) ? m.Assistant() : nullptr;
    if (assistant == nullptr || resumeAssistantAllThinking(m)) continue;
    std::string id = platform::TrimSpace(assistant->Message.ID);
    if (!id.empty()) withContent.insert(std::move(id));
  }
  std::erase_if(messages, [&](const protocol::ReceivedMessage& m) {
    const auto* assistant = isAssistant(m) ? m.Assistant() : nullptr;
    if (assistant == nullptr || !resumeAssistantAllThinking(m)) return false;
    std::string id = platform::TrimSpace(assistant->Message.ID);
    return id.empty() || !withContent.contains(id);
  });
  return messages;
}

std::vector<protocol::ReceivedMessage> filterWhitespaceOnlyResumeAssistantMessages(
    std::vector<protocol::ReceivedMessage> messages) {
  std::erase_if(messages,
                [](const protocol::ReceivedMessage& m) { return isAssistant(m) && resumeAssistantWhitespaceOnly(m); });
  return messages;
}

// Judges the run by its last message that is not noise. Meta messages and compaction summaries
// have the user type but are no prompt awaiting an answer, so they count as None, as does a
// trailing assistant message.
ResumeInterruption detectResumeInterruption(const std::vector<protocol::ReceivedMessage>& messages) {
  std::optional<size_t> last = lastRealMessage(messages);
  if (!last) return ResumeInterruption::None;
  const auto& message = messages[*last];
  if (message.Type == protocol::kMessageUser) {
    const auto* user = message.User();
    if (user == nullptr || user->IsMeta) return ResumeInterruption::None;
    if (lenient::MessageBool(message.Raw.Get("isCompactSummary")) ||
        lenient::MessageBool(message.Raw.Get("is_compact_summary"))) {
      return ResumeInterruption::None;
    }
    if (!resumeUserHasToolResult(message)) return ResumeInterruption::Prompt;
    if (!isTerminalResumeToolResult(messages, *last, message)) return ResumeInterruption::Turn;
    return ResumeInterruption::None;
  }
  // An attachment at the end means the model had not yet replied to it.
  if (message.Type == protocol::kMessageAttachment) return ResumeInterruption::Turn;
  return ResumeInterruption::None;
}

std::vector<protocol::ReceivedMessage> prepareResumeMessages(
    std::vector<protocol::ReceivedMessage> messages) {
  if (messages.empty()) return messages;
  // Tool uses are filtered first because that can orphan thinking: if a reply's only other piece
  // was an unresolved call, its thinking is found orphaned only once the call is gone.
  std::vector<protocol::ReceivedMessage> out = filterWhitespaceOnlyResumeAssistantMessages(
      filterOrphanedResumeThinkingOnlyMessages(filterUnresolvedResumeToolUses(std::move(messages))));
  // Only Turn gets a continuation. An unanswered prompt is left in place and merely closed by the
  // filler below.
  if (detectResumeInterruption(out) == ResumeInterruption::Turn) {
    auto continuation = decodeLocalUserMessage(resumeMessagesSessionID(out), randomRuntimeUUID(),
                                               kContinuationPrompt, true, false);
    if (continuation) out.push_back(std::move(*continuation));
  }
  // Searched again because a continuation may have been appended; being a user message, it gets
  // the filler after it too.
  std::optional<size_t> last = lastRealMessage(out);
  if (last && out[*last].Type == protocol::kMessageUser) {
    auto filler = decodeLocalAssistantMessage(resumeMessagesSessionID(out), randomRuntimeUUID(), kTailFiller);
    if (filler) {
      out.reserve(out.size() + 1);
      // Inserted right behind the user message, ahead of trailing noise: for a user message
      // followed by a system message, last is 0 and the filler goes to index 1. When last is the
      // final index, the position is end(), which insert accepts.
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(*last + 1), std::move(*filler));
    }
  }
  return out;
}

}  // namespace quarn::runtime
