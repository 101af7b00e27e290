// Cached micro-compaction, the loop's side: "cache_edits" blocks in the
// outbound payloads (pinned ones at their place, a newly planned one after
// the last tool result of the last user message that takes it), the
// "context_management" stage, and the boundary once the provider reports
// deleted cached tokens.

#include "agent/context/compact/thresholds.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/request_helpers.h"
#include "agent/query/loop/synthetic.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "provider/modelcard/modelcard.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

// Reason written on the transition that applyCachedMicrocompactLocked records once a new block has
// gone into the outbound payload.
constexpr std::string_view kTransitionCachedMicrocompact = "cached_microcompact";
constexpr std::string_view kCachedMicrocompactBoundaryPrefix = "cached-microcompact-boundary-";

using SeenKeys = std::set<std::string, std::less<>>;

// Drops edits whose key has already been met, in this block or in an earlier call with the same
// seen set. The first holder of a key wins: if a pinned block deletes "a" and the new block lists
// "a" and "b", the new block keeps only "b". A blank type becomes the default edit type.
std::pair<std::string, std::vector<compact::CacheEdit>> deduplicateCacheEditsBlock(
    std::string_view type, const std::vector<compact::CacheEdit>& edits, SeenKeys& seen) {
  std::string blockType = platform::TrimSpace(type);
  if (blockType.empty()) blockType = std::string(compact::kCacheEditsType);
  std::vector<compact::CacheEdit> kept;
  for (const auto& edit : edits) {
    std::string key = platform::TrimSpace(edit.CacheReference);
    if (key.empty()) key = platform::TrimSpace(edit.ToolUseID);
    // An edit with neither a cache reference nor a tool use id has no key to compare, so it is
    // kept and leaves no entry in the set.
    if (!key.empty() && !seen.insert(key).second) continue;
    kept.push_back(edit);
  }
  return {blockType, kept};
}

// Builds the JSON form of a block. Blank ids are left out instead of being sent as empty strings,
// and the others are written untrimmed, although deduplication compares them trimmed.
Object cacheEditsBlockPayload(std::string_view type, const std::vector<compact::CacheEdit>& edits) {
  std::string blockType = platform::TrimSpace(type);
  if (blockType.empty()) blockType = std::string(compact::kCacheEditsType);
  List list = List::New(edits.size());
  for (const auto& edit : edits) {
    Object e{{"type", edit.Type}};
    if (!platform::IsBlank(edit.CacheReference)) e.Set("cache_reference", edit.CacheReference);
    if (!platform::IsBlank(edit.ToolUseID)) e.Set("tool_use_id", edit.ToolUseID);
    list.Append(std::move(e));
  }
  return Object{{"type", blockType}, {"edits", std::move(list)}};
}

// Gives message content as a list that a block can be inserted into. A plain string becomes one
// text block, and content that cannot be read as a list gives nothing, so the caller leaves that
// message alone.
std::optional<List> normalizeContentArray(const Value& content) {
  if (content.IsString()) return List{Value(Object{{"type", "text"}, {"text", content}})};
  auto [list, ok] = NormalizeAnySlice(content);
  if (!ok) return std::nullopt;
  return list;
}

// After the last tool result (with a "." text when the block would end the
// list), else before the last element.
void insertBlockAfterToolResults(List& blocks, const Object& block) {
  std::optional<size_t> last;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Value& b = blocks.At(i);
    // Each match overwrites the index, so the last tool result decides the place.
    if (b.IsObject() && platform::EqualFold(jsonvalue::TrimmedStringValue(b.Get("type")), "tool_result")) last = i;
  }
  std::vector<Value> items(blocks.begin(), blocks.end());
  if (last) {
    items.insert(items.begin() + static_cast<ptrdiff_t>(*last + 1), Value(block));
    // The block now stands at last + 1, so it ends the list when last + 2 equals the new size.
    // With a single tool result, last is 0 and the size is 2, and the "." text is added as a third
    // element.
    if (*last + 2 == items.size()) items.push_back(Value(Object{{"type", "text"}, {"text", "."}}));
  } else {
    // Without a tool result, [A, B] becomes [A, block, B], a single text gets the block before it,
    // and an empty list receives just the block.
    const size_t at = items.empty() ? 0 : items.size() - 1;
    items.insert(items.begin() + static_cast<ptrdiff_t>(at), Value(block));
  }
  blocks = List(std::move(items));
}

// Changes the message only when it returns true. An empty message, a role other than user, or
// content that is not list-like gives false, which lets the caller try another message. On
// success, content that was a plain string has become a list.
bool insertCacheEditsIntoUserMessage(Object& message, std::string_view type,
                                     const std::vector<compact::CacheEdit>& edits) {
  if (message.empty() || !platform::EqualFold(jsonvalue::TrimmedStringValue(message.Get("role")), "user")) {
    return false;
  }
  auto content = normalizeContentArray(message.Get("content"));
  if (!content) return false;
  insertBlockAfterToolResults(*content, cacheEditsBlockPayload(type, edits));
  message.Set("content", std::move(*content));
  return true;
}

// An empty usage gives nothing rather than 0, so an unreported count is not taken for a reported
// one.
std::optional<int64_t> cacheDeletedInputTokensFromUsage(const Object& usage) {
  if (usage.empty()) return std::nullopt;
  return jsonvalue::IntValueStrict(usage.Get("cache_deleted_input_tokens"));
}

// Finds the count where each message type carries it. A result is asked for its decoded usage
// first and for the raw "usage" field when that has no count. An assistant message with a decoded
// payload is judged by that payload alone, without a look at the raw field.
std::optional<int64_t> cacheDeletedInputTokensFromMessage(const protocol::ReceivedMessage& message) {
  if (message.Type == protocol::kMessageResult) {
    if (const auto* result = message.Result()) {
      if (auto n = cacheDeletedInputTokensFromUsage(result->Usage)) return n;
    }
    return cacheDeletedInputTokensFromUsage(message.Raw.Get("usage").AsObject());
  }
  if (message.Type == protocol::kMessageAssistant) {
    if (const auto* assistant = message.Assistant()) return cacheDeletedInputTokensFromUsage(assistant->Message.Usage);
  }
  return cacheDeletedInputTokensFromUsage(message.Raw.Get("usage").AsObject());
}

// Builds the boundary as a JSON object and decodes it, so it has the same form as a received
// message. The saved count fills both tokensSaved and cacheDeletedInputTokens, and a blank trigger
// becomes the automatic one. Gives nothing when decoding fails.
std::optional<protocol::ReceivedMessage> buildCachedMicrocompactBoundaryMessage(
    std::string_view sessionID, platform::Time now, int64_t saved, const compact::PendingCacheEdits& pending) {
  std::string trigger = platform::TrimSpace(pending.Trigger);
  if (trigger.empty()) trigger = std::string(compact::kCacheEditsTriggerAuto);
  List ids = List::New(pending.DeletedToolIDs.size());
  for (const auto& id : pending.DeletedToolIDs) ids.Append(id);
  Object object{{"type", protocol::kMessageSystem},
                {"subtype", "microcompact_boundary"},
                {"uuid", std::string(kCachedMicrocompactBoundaryPrefix) + platform::FormatInt(now.UnixNano())},
                {"content", "Context microcompacted"},
                {"level", "info"},
                {"timestamp", syntheticTimestamp()},
                {"is_meta", false},
                {"microcompact_metadata", Object{{"trigger", trigger},
                                                 {"preTokens", 0},
                                                 {"tokensSaved", saved},
                                                 {"compactedToolIds", std::move(ids)},
                                                 {"clearedAttachmentUUIDs", List::New()},
                                                 {"cacheDeletedInputTokens", saved}}}};
  // The field is left out when no session is known, not written as an empty string.
  if (!platform::IsBlank(sessionID)) object.Set("session_id", std::string(sessionID));
  auto decoded = protocol::DecodeMessage(object);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

// Works on a copy of the payload and reports what went in. Pinned blocks go first and share one
// seen set with the new block, so an edit already pinned is not sent a second time. A payload with
// "messages" takes both kinds of block, while one with a single "message" takes only the new one.
// When nothing fits, the copy is returned unchanged.
CachedMicrocompactInsertion insertCachedMicrocompactEditsIntoOutboundPayload(
    const Object& payload, const std::vector<compact::PinnedCacheEdits>& pinned,
    const std::optional<compact::CacheEditsBlock>& block) {
  CachedMicrocompactInsertion out{.Payload = payload};
  const bool newEdits = block && !block->Edits.empty();
  if (payload.empty() || (pinned.empty() && !newEdits)) return out;
  SeenKeys seen;
  if (payload.Has("messages")) {
    auto [messages, ok] = NormalizeAnySlice(payload.Get("messages"));
    if (!ok) return out;
    for (const auto& entry : pinned) {
      // The pinned index is a position in this very list. With 5 messages the valid indexes are 0
      // to 4, and an entry outside them is skipped.
      if (entry.UserMessageIndex < 0 || entry.UserMessageIndex >= static_cast<int64_t>(messages.size())) continue;
      auto [type, edits] = deduplicateCacheEditsBlock(entry.Block.Type, entry.Block.Edits, seen);
      const size_t at = static_cast<size_t>(entry.UserMessageIndex);
      if (edits.empty() || !messages.At(at).IsObject()) continue;
      // The edit is made on a separate object that is written back only when the message took the
      // block.
      Object message = messages.At(at).AsObject();
      if (insertCacheEditsIntoUserMessage(message, type, edits)) {
        *messages.MutableAt(at) = std::move(message);
        out.PinnedInserted = true;
      }
    }
    if (newEdits) {
      auto [type, edits] = deduplicateCacheEditsBlock(block->Type, block->Edits, seen);
      // Walks from the last message to the first: for size 3, i is 2, 1 and 0. The decrement sits
      // in the condition because i is unsigned and could not go below 0. If deduplication left no
      // edits, the loop does not start.
      for (size_t i = messages.size(); !edits.empty() && i-- > 0;) {
        if (!messages.At(i).IsObject()) continue;
        Object message = messages.At(i).AsObject();
        if (!insertCacheEditsIntoUserMessage(message, type, edits)) continue;
        *messages.MutableAt(i) = std::move(message);
        out.NewInserted = true;
        // The position is reported so that the caller can pin the block there and have it inserted
        // at the same place in later payloads.
        out.Index = static_cast<int64_t>(i);
        out.Edits = edits;
        out.Type = type;
        break;
      }
    }
    // The list is written back only after an insertion; otherwise the payload keeps its own
    // "messages" value.
    if (out.PinnedInserted || out.NewInserted) out.Payload.Set("messages", std::move(messages));
    return out;
  }
  if (!newEdits || !payload.Get("message").IsObject()) return out;
  auto [type, edits] = deduplicateCacheEditsBlock(block->Type, block->Edits, seen);
  Object message = payload.Get("message").AsObject();
  if (edits.empty() || !insertCacheEditsIntoUserMessage(message, type, edits)) return out;
  out.Payload.Set("message", std::move(message));
  out.NewInserted = true;
  out.Index = -1;  // a single outbound message: its place is settled by the stage
  out.Edits = edits;
  out.Type = type;
  return out;
}

// Settings for sending edits: the blank name selects the conversation's current model, which must
// support cache editing.
CachedMicrocompactReference Loop::cachedMicrocompactConfigLocked() const {
  return cachedMicrocompactSettingsLocked("", true);
}

// Settings for the given model, which must support cache references; a blank name again means the
// current model.
CachedMicrocompactReference Loop::cachedMicrocompactReferenceConfigLocked(std::string_view model) const {
  return cachedMicrocompactSettingsLocked(model, false);
}

// Looks up the model first and returns a default-constructed value unless the capability is
// reported as supported. Only then are the configured switch, trigger and keep count passed, with
// the query source, through the function that settles the effective values.
CachedMicrocompactReference Loop::cachedMicrocompactSettingsLocked(std::string_view model, bool editing) const {
  const modelcard::Capability capability =
      editing ? modelcard::CapabilityCacheEditing : modelcard::CapabilityCacheReference;
  std::string name = platform::TrimSpace(model);
  if (name.empty()) name = conversation_->Model().Clone().EffectiveModel();
  if (modelcard::SupportFor(name, capability) != modelcard::SupportSupported) return {};
  const compact::CachedMicrocompactConfig config = compact::EffectiveCachedMicrocompactConfig(
      compact::CachedMicrocompactConfig{.Enabled = config_.EnableCachedMicrocompact,
                                        .TriggerThreshold = config_.CachedMicrocompactTrigger,
                                        .KeepRecent = config_.CachedMicrocompactKeepRecent},
      config_.QuerySource());
  return {.Enabled = config.Enabled, .Trigger = config.TriggerThreshold, .KeepRecent = config.KeepRecent};
}

// Plans new edits, inserts them together with the pinned ones, and updates the compaction state
// only when the new block really went in. The planning reads the conversation's messages, not the
// payload.
Object Loop::applyCachedMicrocompactLocked(const Object& payload) {
  const CachedMicrocompactReference settings = cachedMicrocompactConfigLocked();
  if (!settings.Enabled) return payload;
  compact::State& state = conversation_->CompactState();
  const std::vector<protocol::ReceivedMessage> messages = conversation_->MutableMessages();
  // Taken before the new block is pinned further down, so that block enters this payload once, as
  // the new one.
  const auto pinned = state.PinnedCacheEdits();
  const compact::CachedMicrocompactPlan plan =
      state.PlanCachedMicrocompact(messages, true, settings.Trigger, settings.KeepRecent);
  std::optional<compact::CacheEditsBlock> block;
  if (plan.Planned && plan.Block && !plan.Block->Edits.empty()) block = plan.Block;
  if (pinned.empty() && !block) return payload;
  CachedMicrocompactInsertion inserted = insertCachedMicrocompactEditsIntoOutboundPayload(payload, pinned, block);
  // Without a place for the new block, the pending edits are neither consumed nor pinned; the
  // pinned blocks may still have changed the payload.
  if (!inserted.NewInserted) return inserted.PinnedInserted ? inserted.Payload : payload;
  state.ConsumePendingCacheEdits();
  int64_t index = inserted.Index;
  if (index < 0) {
    // A single outbound message is pinned at the last user message of the
    // API-context list: the message itself, which the conversation took in
    // before this stage.
    for (size_t i = messages.size(); i-- > 0;) {
      if (messages[i].Type == protocol::kMessageUser) {
        index = static_cast<int64_t>(i);
        break;
      }
    }
  }
  // Pins the edits as they were inserted, after deduplication, so a later payload repeats the same
  // block.
  state.PinCacheEdits(index, compact::CacheEditsBlock{.Type = inserted.Type, .Edits = inserted.Edits});
  // The block has a value here, since NewInserted is set only when a block with edits was passed
  // in.
  const int64_t committed = plan.Boundary ? static_cast<int64_t>(plan.Boundary->DeletedToolIDs.size())
                                          : static_cast<int64_t>(block->Edits.size());
  recordTransition(Transition{.Reason = std::string(kTransitionCachedMicrocompact), .Committed = committed});
  return inserted.Payload;
}

// A "context_management" field already in the payload takes precedence over the configured one.
Object Loop::applyAPIContextManagementLocked(const Object& payload) {
  if (payload.empty() || payload.Has("context_management")) return payload;
  auto management = ContextManagementPayload(config_.APIContextManagement);
  if (!management) return payload;
  Object out = payload;
  out.Set("context_management", std::move(*management));
  return out;
}

// Compares the deleted-token count of a response with the baseline of the pending boundary and
// records a boundary message when the count has grown.
void Loop::observeCachedMicrocompactResponseLocked(IncomingDecision& decision,
                                                   const protocol::ReceivedMessage& message) {
  // The type test first: the settings look the model up, and most messages
  // are of neither type.
  if (message.Type != protocol::kMessageAssistant && message.Type != protocol::kMessageResult) return;
  if (!cachedMicrocompactConfigLocked().Enabled) return;
  compact::State& state = conversation_->CompactState();
  // Done before the pending test, so the tools are marked even when no boundary is waiting.
  state.MarkCachedMicrocompactToolsSentToAPI();
  const auto pending = state.PendingCachedMicrocompactBoundary();
  if (!pending) return;
  const auto deleted = cacheDeletedInputTokensFromMessage(message);
  // Only the growth counts: with 12000 reported and a baseline of 9000, saved is 3000.
  const int64_t saved = deleted ? *deleted - pending->BaselineCacheDeletedTokens : 0;
  if (!deleted || saved <= 0) {
    // An assistant message without growth leaves the boundary pending, because a later message may
    // still report it. A result message ends the wait.
    if (message.Type == protocol::kMessageResult) state.ClearPendingCachedMicrocompactBoundary();
    return;
  }
  // Cleared before building and recording, so one pending boundary leads to at most one attempt,
  // even if a step below fails.
  state.ClearPendingCachedMicrocompactBoundary();
  std::string sessionID = platform::TrimSpace(message.SessionID);
  if (sessionID.empty()) sessionID = platform::TrimSpace(conversation_->BootstrapSnapshot().SessionID);
  auto boundary = buildCachedMicrocompactBoundaryMessage(sessionID, platform::Now(), saved, *pending);
  if (!boundary) return;
  if (!conversation_->RecordMessage(*boundary)) return;
  // Reached only after the conversation has recorded the boundary. For an assistant message the
  // recording is all that happens; for a result the boundary is also added to the decision's
  // Before list.
  if (message.Type == protocol::kMessageResult) decision.Before.push_back(*boundary);
}

}  // namespace quarn::loop
