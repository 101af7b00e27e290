// Local tool-history cleanup: for query sources that do not keep their tool
// history, tool calls, results and thinking leave all but the most recent
// messages once the older ones hold enough of them.

#include "agent/query/loop/loop.h"
#include "agent/query/loop/outbound_messages.h"
#include "agent/query/loop/request_helpers.h"
#include "config/env/env.h"
#include "platform/env/env.h"
#include "platform/text/text.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

constexpr std::string_view kLocalClearToolHistoryEnv = "QUARN_API_LOCAL_CLEAR_TOOL_HISTORY";
constexpr std::string_view kLocalClearToolHistoryKeepRecentEnv = "QUARN_API_LOCAL_CLEAR_TOOL_HISTORY_KEEP_RECENT";
constexpr std::string_view kLocalClearToolHistoryTriggerEnv = "QUARN_API_LOCAL_CLEAR_TOOL_HISTORY_TRIGGER";
// Serves as the default for two different units: messages kept and blocks needed to trigger. With
// both defaults and 30 messages, the oldest 6 are open to cleaning, and only if they hold at least
// 24 tool-history blocks between them.
constexpr int64_t kLocalToolHistoryDefault = 24;

// The loop's map alone when it has one, else the process environment.
std::string localQueryEnvValue(const std::optional<env::Map>& env, std::string_view key) {
  // A key missing from the loop's map reads as empty here; the process environment is not asked as
  // a second source.
  if (env) {
    auto it = env->find(key);
    return it == env->end() ? std::string() : platform::TrimSpace(it->second);
  }
  return platform::TrimSpace(platform::Getenv(key).value_or(""));
}

// 0 unless a decimal integer above 0.
int64_t positiveQueryEnvInt(const std::optional<env::Map>& env, std::string_view key) {
  // Unset, malformed, zero and negative values all become 0, which the caller takes as "use the
  // default". Keeping zero recent messages therefore cannot be configured.
  auto parsed = platform::ParseInt(localQueryEnvValue(env, key));
  return parsed.ok() && parsed.value > 0 ? parsed.value : 0;
}

// The suffixes catch prefixed kinds such as "server_tool_use"; the bare names need their own tests
// because they lack the leading underscore.
bool isLocalToolHistoryBlock(const Value& block) {
  const std::string type = apiBlockTypeFolded(block);
  return type.ends_with("_tool_use") || type.ends_with("_tool_result") || type == "tool_use" ||
         type == "tool_result" || type == "thinking" || type == "redacted_thinking";
}

int64_t countToolHistoryBlocks(std::span<const Value> messages) {
  int64_t count = 0;
  for (const Value& message : messages) {
    for (const Value& block : apiMessageBlocks(jsonvalue::MapValue(message))) {
      count += isLocalToolHistoryBlock(block) ? 1 : 0;
    }
  }
  return count;
}

// Keep is false when nothing of the message is left and it must be dropped whole; Changed tells
// the caller that the payload has to be rebuilt.
struct ClearedMessage {
  Object Message;
  bool Keep = true;
  bool Changed = false;
};

ClearedMessage clearLocalToolHistoryMessage(const Object& message) {
  const std::string role = APIMessageRole(message);
  if (role != "assistant" && role != "user") return {message};
  auto [body, enveloped] = APIMessageBody(message);
  auto [blocks, ok] = NormalizeAPIContentArray(body.Get("content"));
  if (!ok) return {message};
  List kept = List::New(blocks.size());
  for (const Value& block : blocks) {
    if (!isLocalToolHistoryBlock(block)) kept.Append(block);
  }
  // Nothing was removed, so the message goes back in its own form, not the normalised one. A
  // message whose content was already empty also ends here (0 equals 0) and is not dropped.
  if (kept.size() == blocks.size()) return {message};
  if (kept.empty()) return {message, false, true};
  return {APIMessageWithContent(message, body, enveloped, std::move(kept)), true, true};
}

}  // namespace

platform::Result<Object> Loop::applyLocalToolHistoryCleanupLocked(const Object& payload) {
  if (payload.empty() || !env::LookupTruthy(envOrEmpty(config_.Env), kLocalClearToolHistoryEnv)) {
    return payload;
  }
  if (querySourcePolicyFor(config_.QuerySource()).ToolHistoryCleanupExempt) return payload;
  auto [messages, ok] = NormalizeAnySlice(payload.Get("messages"));
  if (!ok || messages.empty()) return payload;
  int64_t keepRecent = positiveQueryEnvInt(config_.Env, kLocalClearToolHistoryKeepRecentEnv);
  if (keepRecent == 0) keepRecent = kLocalToolHistoryDefault;
  const int64_t count = static_cast<int64_t>(messages.size());
  if (count <= keepRecent) return payload;
  int64_t trigger = positiveQueryEnvInt(config_.Env, kLocalClearToolHistoryTriggerEnv);
  if (trigger == 0) trigger = kLocalToolHistoryDefault;
  const size_t older = static_cast<size_t>(count - keepRecent);
  // Only blocks in the older part count. Tool history among the recent messages neither triggers
  // cleaning nor is touched by it.
  if (countToolHistoryBlocks(messages.Items().first(older)) < trigger) return payload;

  List out = List::New(messages.size());
  bool changed = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i >= older) {
      out.Append(messages.At(i));
      continue;
    }
    ClearedMessage cleared = clearLocalToolHistoryMessage(jsonvalue::MapValue(messages.At(i)));
    changed = changed || cleared.Changed || !cleared.Keep;
    if (cleared.Keep) out.Append(std::move(cleared.Message));
  }
  // Without a change the caller gets its payload back as it was, not a rebuilt list.
  if (!changed) return payload;
  Object next = payload;
  next.Set("messages", std::move(out));
  // The cut between older and recent messages takes no account of which result answers which call,
  // and dropped messages bring others next to each other, so the shortened list passes through the
  // outbound normaliser before it is returned.
  return NormalizeOutboundAPIMessagesPayloadForToolSearch(next, false).Value;
}

}  // namespace quarn::loop
