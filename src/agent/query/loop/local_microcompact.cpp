// Local micro-compaction projection: when the prompt cache can no longer
// help (a long pause, or tool schemas that changed under schema promotion),
// old tool results are cleared from the request's copy of the conversation.
// What was cleared is recorded as a local microcompact boundary, so every
// later request (and a resumed session) clears it again.

#include <optional>

#include "agent/context/compact/microcompact.h"
#include "agent/query/loop/loop.h"
#include "agent/query/loop/synthetic.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace quarn::loop {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

namespace {

constexpr std::string_view kTransportSchemaPromotion = "schema_promotion";
constexpr std::string_view kTriggerTimeBased = "time_based";
constexpr std::string_view kTriggerSchemaPromotion = "schema_promotion";
constexpr std::string_view kTransitionLocalMicrocompact = "local_microcompact";
constexpr std::string_view kLocalMicrocompactBoundaryPrefix = "local-microcompact-boundary-";
// Used when the configuration gives no positive number of recent results to keep.
constexpr int64_t kLocalMicrocompactKeepRecent = 5;

// A value that cannot be encoded becomes the text null, so the fingerprint text can still be
// assembled.
std::string encodedOrNull(const Value& v) {
  auto encoded = jsonvalue::Encode(v);
  return encoded ? *encoded : std::string("null");
}

// The records in their fixed key order: name, description, input_schema,
// strict, eager_input_streaming, cache_control (left out when empty).
std::string fingerprintSchemaPromotionTools(const std::vector<provider::ToolDefinition>& tools) {
  // The text is put together by hand so that equal tools give equal bytes. The order of the tools
  // counts too: the same tools in another order give another hash.
  std::string text = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& tool = tools[i];
    if (i) text += ",";
    text += "{\"name\":" + encodedOrNull(Value(platform::TrimSpace(tool.Name)));
    text += ",\"description\":" + encodedOrNull(Value(tool.Description));
    std::string schema = tool.InputJSONSchema;
    // Schema text that parses is hashed exactly as given, so even a change of whitespace counts as
    // a change. Empty or unparsable text falls back to the encoded InputSchema.
    if (schema.empty() || !jsonvalue::DecodeStrict(schema)) schema = encodedOrNull(Value(tool.InputSchema));
    text += ",\"input_schema\":" + schema;
    text += std::string(",\"strict\":") + (tool.Strict ? "true" : "false");
    text += std::string(",\"eager_input_streaming\":") + (tool.EagerInputStreaming ? "true" : "false");
    if (!tool.CacheControl.empty()) text += ",\"cache_control\":" + encodedOrNull(Value(tool.CacheControl));
    text += "}";
  }
  text += "]";
  return platform::SHA256Hex(text);
}

std::vector<std::string> providerToolDefinitionNames(const std::vector<provider::ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) {
    if (auto name = platform::TrimSpace(tool.Name); !name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Ids are trimmed before comparison and blanks dropped. The first occurrence keeps its place: [a,
// b] and [b, c] give [a, b, c].
std::vector<std::string> appendUniqueToolIDs(std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto* list : lists) {
    for (const auto& id : *list) {
      std::string t = platform::TrimSpace(id);
      if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  return out;
}

// Keeps order and duplicates, unlike appendUniqueToolIDs. An empty |excluded| just trims the list
// and drops its blanks, which toolIDSetsOverlap relies on.
std::vector<std::string> excludeStrings(const std::vector<std::string>& list, const std::vector<std::string>& excluded) {
  std::set<std::string, std::less<>> drop;
  for (const auto& e : excluded) drop.insert(platform::TrimSpace(e));
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string t = platform::TrimSpace(s);
    if (!t.empty() && !drop.contains(t)) out.push_back(std::move(t));
  }
  return out;
}

bool toolIDSetsOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // An overlap shows as a shorter list: for a = [x, y] and b = [y] the sizes are 1 and 2. The
  // right side is cleaned the same way, so blanks in |a| do not pass for an overlap.
  return excludeStrings(a, b).size() != excludeStrings(a, {}).size();
}

// Tells the boundaries written by applyLocalMicrocompactProjectionLocked from other microcompact
// boundaries. A single matching mark is enough, so one with the trigger "combined" is still
// recognised by its projection or its triggers list.
bool isLocalMicrocompactMetadata(const Object& metadata) {
  const auto local = [](std::string_view t) { return t == kTriggerTimeBased || t == kTriggerSchemaPromotion; };
  if (jsonvalue::TrimmedStringValue(metadata.Get("projection")) == "tool_results") return true;
  if (local(jsonvalue::TrimmedStringValue(metadata.Get("trigger")))) return true;
  for (const auto& t : jsonvalue::StringSliceValue(metadata.Get("triggers"))) {
    if (local(t)) return true;
  }
  return false;
}

// The tool ids a local microcompact boundary cleared, as it lists them.
void appendLocalMicrocompactToolIDs(const protocol::ReceivedMessage& message, std::vector<std::string>& out) {
  const auto* system = message.Type == protocol::kMessageSystem ? message.System() : nullptr;
  const auto* boundary = system ? system->Microcompact() : nullptr;
  if (!boundary || !isLocalMicrocompactMetadata(boundary->MicrocompactMetadata)) return;
  const Object& metadata = boundary->MicrocompactMetadata;
  const Value* ids = metadata.Find("compactedToolIds");
  // The second spelling is read only when the first key is absent. Boundaries recorded in this
  // module use the first.
  if (!ids) ids = metadata.Find("compacted_tool_ids");
  if (!ids) return;
  if (auto list = jsonvalue::StringSliceValueOrNil(*ids)) out.insert(out.end(), list->begin(), list->end());
}

List stringList(const std::vector<std::string>& items) {
  List out = List::New(items.size());
  for (const auto& item : items) out.Append(item);
  return out;
}

}  // namespace

// Compares the tools with the last committed ones and changes nothing. For another transport the
// result stays empty, with Changed false.
SchemaPromotionInspection LoopRequestState::inspectSchemaPromotion(
    const std::vector<provider::ToolDefinition>& tools, std::string_view transport) const {
  SchemaPromotionInspection out;
  if (transport != kTransportSchemaPromotion) return out;
  out.FingerprintAfter = fingerprintSchemaPromotionTools(tools);
  out.ToolNames = providerToolDefinitionNames(tools);
  out.FingerprintBefore = SchemaPromotionFingerprint;
  // Without a committed fingerprint there is nothing to compare with, so the first request never
  // counts as a change.
  if (SchemaPromotionFingerprintLatched) {
    out.Changed = out.FingerprintAfter != out.FingerprintBefore;
    // Names that were not there at the last commit. The list stays empty when only a schema or
    // description changed.
    if (out.Changed) out.PromotedToolNames = excludeStrings(out.ToolNames, ToolNames);
  }
  return out;
}

// Expects an inspection made for the schema promotion transport. An empty one would latch an empty
// fingerprint, and the next real request would look changed.
void LoopRequestState::commitSchemaPromotion(const SchemaPromotionInspection& inspection) {
  SchemaPromotionFingerprintLatched = true;
  SchemaPromotionFingerprint = inspection.FingerprintAfter;
  ToolNames = inspection.ToolNames;
}

std::string Loop::currentConversationSessionID() const {
  std::string id;
  conversation_->VisitMessagesNewestFirst([&](const protocol::ReceivedMessage& message) {
    id = platform::TrimSpace(message.SessionID);
    // Goes on to older messages while the id is blank, so the newest message with a session id
    // decides. The bootstrap id serves only when no message has one.
    return id.empty();
  });
  if (!id.empty()) return id;
  return platform::TrimSpace(conversation_->BootstrapSnapshot().SessionID);
}

// Builds the request's view of |list| with old tool results cleared, or returns nullopt when none
// need clearing. Ids from earlier boundaries are cleared again, and the time and schema rules may
// add new ones. Only the new ones are recorded, as one boundary message, so |list| itself is not
// changed.
platform::Result<std::optional<context::MessageList>> Loop::applyLocalMicrocompactProjectionLocked(
    const context::MessageList& list, const std::vector<provider::ToolDefinition>& tools,
    std::string_view transport) {
  const SchemaPromotionInspection inspection = state_.Request.inspectSchemaPromotion(tools, transport);
  std::vector<std::string> listed;
  for (const auto& [index, id] : localMicrocompactIDs_.update(list, appendLocalMicrocompactToolIDs)) listed.push_back(id);
  const std::vector<std::string> cleared = appendUniqueToolIDs({&listed});
  // The rules read the list's own messages; a projection shares those it leaves alone.
  const compact::SharedMessages shared =
      list.empty() ? compact::SharedMessages() : compact::SharedMessages(&list.shared(0), list.size());
  // Both rules use this number, the schema rule included, although the setting is named for the
  // time rule.
  const int64_t keepRecent =
      config_.TimeBasedMicrocompactKeepRecent > 0 ? config_.TimeBasedMicrocompactKeepRecent : kLocalMicrocompactKeepRecent;
  // Read once, so the gap check, the boundary's uuid and its timestamp agree on the same moment.
  const platform::Time now = platform::Now();
  compact::State& state = conversation_->CompactState();

  compact::ToolResultClearingPlan timePlan;
  if (config_.EnableTimeBasedMicrocompact) {
    // Most requests come before the idle gap: that is told by the newest
    // stamped answer alone.
    std::optional<platform::Time> last;
    const auto& stamps = assistantStamps_.update(
        list, [](const protocol::ReceivedMessage& m, std::vector<platform::Time>& out) {
          if (auto t = compact::AssistantMessageTimestamp(m)) out.push_back(*t);
        });
    if (!stamps.empty()) last = stamps.back().second;
    if (compact::TimeBasedMicrocompactGapReached(last, now, config_.TimeBasedMicrocompactGap)) {
      timePlan = state.PlanTimeBasedClearing(shared, now, true, config_.TimeBasedMicrocompactGap, keepRecent);
    }
  }
  compact::ToolResultClearingPlan schemaPlan;
  // The time and schema plans are made independently on the same uncleared messages, so an id may
  // be in both.
  if (inspection.Changed) schemaPlan = state.PlanToolResultClearing(shared, keepRecent, true);
  const std::vector<std::string> timeIDs = timePlan.Cleared ? timePlan.ClearedIDs : std::vector<std::string>{};
  const std::vector<std::string> schemaIDs = schemaPlan.Cleared ? schemaPlan.ClearedIDs : std::vector<std::string>{};
  // The plans see the original results, so they can name ids that an earlier boundary already
  // cleared. With cleared [t1, t2] and a time plan of [t1, t2, t3], fresh is [t3] and all is [t1,
  // t2, t3].
  const std::vector<std::string> fresh = excludeStrings(appendUniqueToolIDs({&timeIDs, &schemaIDs}), cleared);
  const std::vector<std::string> all = appendUniqueToolIDs({&cleared, &fresh});
  // Clearing no tool result leaves the list as it is.
  std::optional<context::MessageList> projected;
  compact::ClearedToolResults allCleared;
  if (!all.empty()) {
    allCleared = compact::ClearToolResults(shared, all, true);
    // Starts as a copy of the list. Only the positions with a replacement are set, and the others
    // keep their messages.
    projected.emplace(list);
    for (auto& [index, message] : allCleared.Replacements) projected->set(index, std::move(message));
  }

  if (!fresh.empty()) {
    // With no earlier boundary the ids cleared now are all of them.
    const compact::ClearedToolResults now_ =
        fresh == all ? compact::ClearedToolResults{.ClearedIDs = allCleared.ClearedIDs,
                                                   .TokensFreed = allCleared.TokensFreed}
                     : compact::ClearToolResults(shared, fresh, false);
    std::vector<std::string> triggers;
    // A rule is named only if it contributed a new id. Each fresh id comes from one of the two
    // plans, so at least one trigger is present, and "combined" means both.
    if (timePlan.Cleared && toolIDSetsOverlap(fresh, timeIDs)) triggers.emplace_back(kTriggerTimeBased);
    if (schemaPlan.Cleared && toolIDSetsOverlap(fresh, schemaIDs)) triggers.emplace_back(kTriggerSchemaPromotion);
    Object metadata{{"trigger", triggers.size() == 1 ? triggers[0] : std::string("combined")},
                    {"triggers", stringList(triggers)},
                    {"projection", "tool_results"},
                    {"tokensSaved", now_.TokensFreed},
                    {"compactedToolIds", stringList(now_.ClearedIDs)},
                    {"clearedAttachmentUUIDs", List::New()}};
    const bool timeBased = std::find(triggers.begin(), triggers.end(), kTriggerTimeBased) != triggers.end();
    if (timeBased && timePlan.IdleMinutes > 0) metadata.Set("gapMinutes", timePlan.IdleMinutes);
    if (std::find(triggers.begin(), triggers.end(), kTriggerSchemaPromotion) != triggers.end()) {
      metadata.Set("schemaFingerprintBefore", inspection.FingerprintBefore);
      metadata.Set("schemaFingerprintAfter", inspection.FingerprintAfter);
      metadata.Set("promotedToolNames", stringList(inspection.PromotedToolNames));
    }
    Object object{{"type", protocol::kMessageSystem},
                  {"subtype", "microcompact_boundary"},
                  {"uuid", std::string(kLocalMicrocompactBoundaryPrefix) + platform::FormatInt(now.UnixNano())},
                  {"content", "Context microcompacted"},
                  {"level", "info"},
                  {"timestamp", platform::FormatRFC3339Nano(now.UTC())},
                  {"is_meta", false},
                  {"microcompact_metadata", std::move(metadata)}};
    if (auto sessionID = currentConversationSessionID(); !sessionID.empty()) object.Set("session_id", sessionID);
    // Decoding or recording can fail, and the error then returns before the fingerprint is
    // committed. The next request still sees the schema change.
    auto boundary = protocol::DecodeMessage(object);
    if (!boundary) return std::unexpected(boundary.error());
    if (auto recorded = conversation_->RecordMessage(*boundary); !recorded) return std::unexpected(recorded.error());
    recordTransition(Transition{.Reason = std::string(kTransitionLocalMicrocompact),
                                .Committed = static_cast<int64_t>(now_.ClearedIDs.size())});
  }
  // Also runs when the tools changed but no result was cleared, since the cached state was built
  // up under the former tools.
  if (inspection.Changed || !fresh.empty()) state.ResetCachedMicrocompactState();
  // Comes last, after the inspection has been used. Committed on every request of this transport,
  // changed or not, so the first one sets the baseline. Other transports leave the baseline as it
  // was.
  if (transport == kTransportSchemaPromotion) state_.Request.commitSchemaPromotion(inspection);
  return projected;
}

}  // namespace quarn::loop
