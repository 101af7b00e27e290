/*
 * Bounds how often the model may call the structured-output tool within one user turn. When a user
 * message brings results for such a call, maybeEmitStructuredOutputRetryLimitLocked counts the
 * calls in the conversation, takes off the count stored in the turn state and compares the rest
 * with a limit read from the environment. At the limit, unless the message holds a successful
 * result, it clears the turn's pending state and returns a closing message. The Locked methods
 * take no lock themselves.
 */
#include "agent/query/loop/structured_output.h"

#include <set>
#include <string>

#include "agent/query/loop/bookkeeping.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/recovery.h"
#include "platform/env/env.h"
#include "platform/text/text.h"

namespace quarn::loop {

bool isStructuredOutputToolName(std::string_view name) {
  const std::string lower = platform::ToLower(platform::TrimSpaceView(name));
  return lower == "structuredoutput" || lower == "syntheticoutput";
}

int64_t structuredOutputRetryLimitFrom(const std::optional<env::Map>& env) {
  std::optional<std::string> raw;
  if (env) {
    if (auto it = env->find(kMaxStructuredOutputRetriesEnv); it != env->end()) raw = it->second;
  }
  // A name present in |env| wins even when its value is blank or malformed; the process
  // environment is read only when |env| lacks the name.
  if (!raw) raw = platform::Getenv(kMaxStructuredOutputRetriesEnv);
  if (!raw) return kDefaultStructuredOutputRetries;
  const auto parsed = platform::ParseInt(platform::TrimSpaceView(*raw));
  // " 7 " gives 7, while "0", "-3" and "abc" give the default instead of an error.
  if (!parsed.ok() || parsed.value < 1) return kDefaultStructuredOutputRetries;
  return parsed.value;
}

int64_t Loop::structuredOutputRetryLimit() const { return structuredOutputRetryLimitFrom(config_.Env); }

// The callback yields one number per assistant message that has such calls and nothing for the
// others, so messages with 2, 0 and 1 calls leave two entries that sum to 3.
int64_t Loop::countStructuredOutputToolCallsLocked() const {
  const auto& found = structuredOutputCalls_.update(
      *conversation_, [](const protocol::ReceivedMessage& message, std::vector<int64_t>& out) {
        const auto* assistant = message.Type == protocol::kMessageAssistant ? message.Assistant() : nullptr;
        if (!assistant) return;
        int64_t calls = 0;
        for (const auto& block : assistant->Message.Content) {
          if (auto use = protocol::AsToolUseBlock(block); use && isStructuredOutputToolName(use->Name)) {
            calls++;
          }
        }
        if (calls > 0) out.push_back(calls);
      });
  int64_t count = 0;
  for (const auto& entry : found) count += entry.second;
  return count;
}

// A tool result carries the id of its call but not the tool's name, so the name is found by
// matching ids against recorded tool uses, from the newest message back.
bool Loop::messageTargetsStructuredOutputToolLocked(const protocol::ReceivedMessage& message) const {
  if (!message.User()) return false;
  const auto ids = extractAllToolResultIDs(message);
  std::set<std::string, std::less<>> open(ids.begin(), ids.end());
  if (open.empty()) return false;
  const auto messages = conversation_->Snapshot().Messages;
  for (auto it = messages.rbegin(); it != messages.rend() && !open.empty(); ++it) {
    const auto* assistant = it->Type == protocol::kMessageAssistant ? it->Assistant() : nullptr;
    if (!assistant) continue;
    for (const auto& block : assistant->Message.Content) {
      auto use = protocol::AsToolUseBlock(block);
      if (!use) continue;
      auto found = open.find(platform::TrimSpaceView(use->ID));
      if (found == open.end()) continue;
      if (isStructuredOutputToolName(use->Name)) return true;
      // The newest use with an id decides. An id that belongs to another tool is dropped, which
      // lets the walk stop as soon as no id is left.
      open.erase(found);
    }
  }
  return false;
}

namespace {

// Whether one of the message's results for a structured-output call is not
// an error: the call delivered output that matched the schema.
bool deliversStructuredOutput(const protocol::ReceivedMessage& message,
                              const std::set<std::string, std::less<>>& structuredIDs) {
  const auto* user = message.User();
  if (!user) return false;
  for (const auto& block : user->Message.Content) {
    auto result = protocol::AsToolResultBlock(block);
    if (result && !result->IsError &&
        structuredIDs.contains(platform::TrimSpaceView(result->ToolUseID))) {
      return true;
    }
  }
  return false;
}

// The ids of the structured-output tool uses recorded in |messages|.
std::set<std::string, std::less<>> structuredOutputToolUseIDs(
    const std::vector<protocol::ReceivedMessage>& messages) {
  std::set<std::string, std::less<>> out;
  for (const auto& message : messages) {
    const auto* assistant = message.Type == protocol::kMessageAssistant ? message.Assistant() : nullptr;
    if (!assistant) continue;
    for (const auto& block : assistant->Message.Content) {
      auto use = protocol::AsToolUseBlock(block);
      // Trimmed as the result ids are in the lookup, so stray spaces on either side do not break
      // the match.
      if (use && isStructuredOutputToolName(use->Name)) out.insert(platform::TrimSpace(use->ID));
    }
  }
  return out;
}

}  // namespace

std::optional<protocol::ReceivedMessage> Loop::maybeEmitStructuredOutputRetryLimitLocked(
    const protocol::ReceivedMessage& message) {
  if (config_.JSONSchema.empty()) return std::nullopt;
  if (message.Type != protocol::kMessageUser || !message.User()) return std::nullopt;
  if (!messageTargetsStructuredOutputToolLocked(message)) return std::nullopt;
  const int64_t limit = structuredOutputRetryLimit();
  // With a limit of 5 and an initial count of 8, 12 recorded calls give 4 and the turn goes on; a
  // 13th gives 5 and reaches the limit.
  const int64_t calls = countStructuredOutputToolCallsLocked() - state_.Turn.InitialStructuredOutputCalls;
  if (calls < limit) return std::nullopt;
  ConversationSnapshot snapshot = conversation_->Snapshot();
  // The call that reaches the limit and succeeds is accepted: the limit
  // speaks of a failure to provide valid output.
  if (deliversStructuredOutput(message, structuredOutputToolUseIDs(snapshot.Messages))) {
    return std::nullopt;
  }
  // The turn state changes only from here on; each return above leaves it as it was.
  state_.Recover.Withheld.reset();
  state_.Recover.PendingContinue.reset();
  LoopTurnState& turn = state_.Turn;
  turn.PendingToolOrder.clear();
  turn.PendingToolUses.clear();
  turn.CurrentAssistantTrail.clear();
  turn.CurrentHasAssistant = false;
  conversation_->SetStructuredOutputTool(jsonvalue::Value());
  turn.PreventContinuation = true;
  turn.TerminalSuppressed = true;
  // The snapshot that served the success check also serves the message, and it was taken before
  // the structured-output tool was reset.
  return buildStructuredOutputRetryLimitResult(message.SessionID, limit, snapshot);
}

}  // namespace quarn::loop
