/*
 * Turns request payloads and response token counts into diagnostics that tell whether the prompt
 * cache held. For each request, PromptCacheTracker::observe hashes the parts in front of the
 * messages and each message, compares them with the last snapshot of the same tracking key, and
 * stores possible break reasons in that key's bucket. observeResponse then compares cache-read
 * tokens with the previous reading and uses those reasons to explain a large drop, so it expects
 * observe to have run first with settings that give the same key. One mutex guards the buckets.
 * The client functions at the end do nothing unless Options::Diagnostics is set.
 */
#include "provider/diredizar/prompt_cache_diagnostics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"
#include "provider/diredizar/betas.h"
#include "provider/diredizar/internal.h"
#include "provider/diredizar/options.h"
#include "provider/diredizar/prompt_cache.h"

namespace quarn::diredizar {

namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;
using std::chrono::steady_clock;

constexpr std::string_view kCacheControl = "cache_control";
constexpr std::string_view kDefaultSource = "default";
// A drop counts as a break only when it passes both limits. Five percent of 40000 tokens is 2000,
// so below a previous reading of 40000 the token minimum decides, and above it the ratio does.
constexpr int64_t kBreakMinDropTokens = 2000;
constexpr double kBreakDropThresholdRatio = 0.05;
constexpr auto kFiveMinutes = std::chrono::seconds(300);
constexpr auto kOneHour = std::chrono::seconds(3600);

std::string trimmed(const Value& v) { return jsonvalue::TrimmedStringValue(v); }

// Used as the test for a marker: a null or {} under "cache_control" does not count as one.
bool nonEmptyObject(const Value& v) { return v.IsObject() && !v.empty(); }

// Measures the encoded form, not the raw text, and gives 0 when the value cannot be encoded.
int64_t encodedSize(const Value& v) {
  auto text = stablePromptCacheEncoding(v);
  return text ? static_cast<int64_t>(text->size()) : 0;
}

int64_t byteLength(std::string_view s) { return static_cast<int64_t>(s.size()); }

// Keeps four decimals: 0.123456 becomes 1234.56, rounds to 1235 and gives 0.1235.
double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

// The elements of a list value (plain or typed); none otherwise.
List elementsOf(const Value& v) {
  // Accepts both list kinds. A string or a single object yields no elements, so a message whose
  // content is a plain string contributes no blocks to the marker scans.
  if (v.IsList() || v.IsObjectList()) return jsonvalue::SliceValue(v);
  return List::New();
}

bool isDeferredTool(const Value& tool) {
  return tool.IsObject() && lenient::MessageBool(tool.Get("defer_loading"));
}

// The tools that count for caching: the non-deferred ones.
List promptCacheToolsForDetection(const Value& tools, int64_t* deferred) {
  // Adds to *deferred without resetting it, so the caller must start it at zero; null skips the
  // count. Deferred tools left out here do not affect the tool part of the prefix hash when they
  // are added or removed.
  List out = List::New();
  for (const Value& tool : elementsOf(tools)) {
    if (isDeferredTool(tool)) {
      if (deferred) ++*deferred;
      continue;
    }
    out.Append(tool);
  }
  return out;
}

bool promptCachePayloadHasCacheEdits(const Object& payload) { return payloadUsesCacheEdits(payload); }

// Makes the list independent of order, padding and repeats, so the same betas collected in another
// order give the same prefix hash.
std::vector<std::string> sortedPromptCacheBetas(std::span<const std::string> betas) {
  std::vector<std::string> out;
  for (const std::string& beta : betas) {
    std::string b = platform::TrimSpace(beta);
    if (!b.empty()) out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end());
  // std::unique removes only adjacent repeats, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The value when it counts as present: not null, not a blank string, not an
// empty list or object.
bool promptCacheOptionalValue(const Value& v) {
  if (v.IsAbsent()) return false;
  if (v.IsString()) return !platform::IsBlank(v.AsString());
  if (v.IsList() || v.IsObject() || v.IsObjectList() || v.IsStringList() || v.IsStringMap()) {
    return !v.empty();
  }
  // Numbers and booleans count as present whatever their value, including 0 and false.
  return true;
}

// The top-level options that belong to the prefix hash. A blank or empty value is dropped, so
// sending "speed" as "" hashes the same as not sending it.
Object promptCacheRequestBodyState(const Object& payload) {
  Object state = Object::New();
  for (std::string_view key : {"speed", "output_config", "context_management"}) {
    if (const Value& v = payload.Get(key); promptCacheOptionalValue(v)) state.Set(key, v);
  }
  return state;
}

// Collects the markers in block order without their positions. With the blocks themselves hashed
// without markers, moving an identical marker from one system block to another leaves the prefix
// hash unchanged, while changing its ttl or scope alters it.
List promptCacheControlsFromBlocks(const Value& blocks) {
  List out = List::New();
  for (const Value& block : elementsOf(blocks)) {
    if (const Value& marker = block.Get(kCacheControl); nonEmptyObject(marker)) {
      out.Append(jsonvalue::CloneValue(marker));
    }
  }
  return out;
}

// Scans to the end, so the last marker wins; null when there is none. Its position is not kept,
// because the marker moves on as the conversation grows and that alone must not look like a prefix
// change.
Value lastPromptCacheMessageControl(const Object& payload) {
  Value last;
  for (const Value& message : elementsOf(payload.Get("messages"))) {
    for (const Value& block : elementsOf(message.Get("content"))) {
      if (const Value& marker = block.Get(kCacheControl); nonEmptyObject(marker)) last = marker;
    }
  }
  return jsonvalue::CloneValue(last);
}

// Hashed beside the system and tools, which are stripped of their markers first. Without this part
// a changed ttl or scope would go unnoticed.
Object promptCacheControlState(const Object& payload) {
  return Object{{"system", promptCacheControlsFromBlocks(payload.Get("system"))},
                {"tools", promptCacheControlsFromBlocks(payload.Get("tools"))},
                {"message", lastPromptCacheMessageControl(payload)}};
}

// Markers are stripped before hashing. If one request marks message 3 and the next marks message
// 5, message 3 still has the same hash and the history counts as preserved.
std::vector<std::string> promptCacheMessageHashes(const Object& payload) {
  std::vector<std::string> hashes;
  for (const Value& message : elementsOf(stripCacheControl(payload.Get("messages")))) {
    hashes.push_back(stablePromptCacheHash(message));
  }
  return hashes;
}

// The count covers all message markers, while index and role describe the last one. Without
// markers they stay at -1 and "".
struct MarkerDetails {
  int64_t count = 0;
  int64_t index = -1;
  std::string role;
};

MarkerDetails messageCacheMarkerDetails(const Object& payload) {
  MarkerDetails details;
  const List messages = elementsOf(payload.Get("messages"));
  for (size_t i = 0; i < messages.size(); ++i) {
    for (const Value& block : elementsOf(messages.At(i).Get("content"))) {
      if (!nonEmptyObject(block.Get(kCacheControl))) continue;
      // Counts blocks, not messages: two marked blocks in one message add 2 but give a single
      // index.
      ++details.count;
      details.index = static_cast<int64_t>(i);
      details.role = trimmed(messages.At(i).Get("role"));
    }
  }
  return details;
}

// Counts of the markers of a list of blocks.
struct PromptCacheControlSummaryValue {
  int64_t count = 0;
  int64_t globalCount = 0;
  std::map<std::string, int64_t> types, scopes, ttls;

  void add(const Value& marker) {
    ++count;
    const std::string scope = trimmed(marker.Get("scope"));
    if (scope == "global") ++globalCount;
    auto bump = [](std::map<std::string, int64_t>& counts, std::string key) {
      // A marker without a ttl or scope still raises count but gets no entry in that map, so the
      // numbers in a map can add up to less than count.
      if (!key.empty()) ++counts[std::move(key)];
    };
    bump(types, trimmed(marker.Get("type")));
    bump(scopes, scope);
    bump(ttls, trimmed(marker.Get("ttl")));
  }

  Object mapValue() const {
    Object out = Object::New();
    out.Set("count", Value::Int64(count));
    out.Set("global_count", Value::Int64(globalCount));
    auto counts = [&](std::string_view key, const std::map<std::string, int64_t>& m) {
      // A map without entries is left out of the result instead of being written as an empty
      // object.
      if (m.empty()) return;
      Object o = Object::New(m.size());
      for (const auto& [k, n] : m) o.Set(k, Value::Int64(n));
      out.Set(key, std::move(o));
    };
    counts("types", types);
    counts("scopes", scopes);
    counts("ttls", ttls);
    return out;
  }
};

Object promptCacheControlSummaryFromBlocks(const Value& blocks) {
  PromptCacheControlSummaryValue summary;
  for (const Value& block : elementsOf(blocks)) {
    if (const Value& marker = block.Get(kCacheControl); nonEmptyObject(marker)) summary.add(marker);
  }
  return summary.mapValue();
}

Object promptCacheControlSummaryFromMessages(const Value& messages) {
  PromptCacheControlSummaryValue summary;
  for (const Value& message : elementsOf(messages)) {
    for (const Value& block : elementsOf(message.Get("content"))) {
      if (const Value& marker = block.Get(kCacheControl); nonEmptyObject(marker)) summary.add(marker);
    }
  }
  return summary.mapValue();
}

// ---- Segments ---------------------------------------------------------------

Object promptCacheSegmentShape(size_t index, const Value& element) {
  // Hash and size come from the stripped copy, so they stay the same when a marker is added or
  // moved. The marker itself is read from the original element below.
  const Value stripped = stripCacheControl(element);
  Object segment = Object::New();
  segment.Set("index", Value::Int64(static_cast<int64_t>(index)));
  segment.Set("hash", stablePromptCacheHash(stripped));
  segment.Set("size_bytes", Value::Int64(encodedSize(stripped)));
  const Value& marker = element.Get(kCacheControl);
  const bool cacheable = nonEmptyObject(marker);
  segment.Set("cacheable", cacheable);
  if (cacheable) segment.Set(kCacheControl, jsonvalue::CloneValue(marker));
  return segment;
}

// The hash and size_bytes cover |hashed|, while text_bytes counts the trimmed |text|. For message
// content " hi " the hash includes the spaces and text_bytes is 2; for a system string the caller
// passes the trimmed "hi" as |hashed|.
Object stringSegment(std::string_view hashed, std::string_view text) {
  Object segment = Object::New();
  segment.Set("index", Value::Int64(0));
  segment.Set("hash", stablePromptCacheHash(Value(hashed)));
  segment.Set("size_bytes", Value::Int64(encodedSize(Value(hashed))));
  segment.Set("text_bytes", Value::Int64(byteLength(platform::TrimSpaceView(text))));
  return segment;
}

// A list, or one non-empty object as a list of one.
List segmentElements(const Value& v) {
  if (nonEmptyObject(v)) return List{v};
  return elementsOf(v);
}

// Blank or missing text leaves the key out, so a block without text differs visibly from one with
// a count.
void addTextBytes(Object& segment, const Value& element) {
  const std::string text = trimmed(element.Get("text"));
  if (!text.empty()) segment.Set("text_bytes", Value::Int64(byteLength(text)));
}

// Segments of system blocks or tools (|blocks|: with "name"; a string is one
// segment over its trimmed text) or of one message's content (a string is one
// segment over the text unchanged).
Value segmentsOf(const Value& value, bool blocks) {
  if (value.IsString()) {
    const std::string_view text = value.AsString();
    if (platform::IsBlank(text)) return Value();
    return List{Value(stringSegment(blocks ? platform::TrimSpaceView(text) : text, text))};
  }
  // Null, numbers and {} give a null result, while an empty list passes through and gives an empty
  // list. The output thus keeps "not sent" apart from "sent empty".
  if (!value.IsList() && !value.IsObjectList() && !nonEmptyObject(value)) return Value();
  List out = List::New();
  const List elements = segmentElements(value);
  for (size_t i = 0; i < elements.size(); ++i) {
    const Value& element = elements.At(i);
    // Skipped elements still use up an index. For [{}, {"type": "text"}] the one segment carries
    // index 1, its position in the payload.
    if (!nonEmptyObject(element)) continue;
    Object segment = promptCacheSegmentShape(i, element);
    if (std::string type = trimmed(element.Get("type")); !type.empty()) segment.Set("type", type);
    if (blocks) {
      if (std::string name = trimmed(element.Get("name")); !name.empty()) segment.Set("name", name);
    }
    addTextBytes(segment, element);
    out.Append(std::move(segment));
  }
  return out;
}

Value promptCacheBlockSegmentDiagnostics(const Value& blocks) { return segmentsOf(blocks, true); }

Value promptCacheContentSegmentDiagnostics(const Value& content) { return segmentsOf(content, false); }

// Each message gets a segment over the whole message and, under "content", the segments of its
// blocks. Comparing the outer hash finds the changed message, and the inner ones find the block.
Value promptCacheMessageSegmentDiagnostics(const Value& messages) {
  if (!messages.IsList() && !messages.IsObjectList() && !nonEmptyObject(messages)) return Value();
  List out = List::New();
  const List elements = segmentElements(messages);
  for (size_t i = 0; i < elements.size(); ++i) {
    const Value& element = elements.At(i);
    if (!nonEmptyObject(element)) continue;
    Object segment = promptCacheSegmentShape(i, element);
    if (std::string role = trimmed(element.Get("role")); !role.empty()) segment.Set("role", role);
    segment.Set("content", promptCacheContentSegmentDiagnostics(element.Get("content")));
    out.Append(std::move(segment));
  }
  return out;
}

// The tool segments cover the deferred tools too, unlike tools_count and the prefix hash, so the
// number of segments can be larger than tools_count.
Object promptCacheSegmentDiagnostics(const Object& payload) {
  return Object{{"system", promptCacheBlockSegmentDiagnostics(payload.Get("system"))},
                {"tools", promptCacheBlockSegmentDiagnostics(payload.Get("tools"))},
                {"messages", promptCacheMessageSegmentDiagnostics(payload.Get("messages"))}};
}

// ---- Observations -----------------------------------------------------------

Value stringList(const std::vector<std::string>& items) {
  List out = List::New(items.size());
  for (const std::string& item : items) out.Append(item);
  return out;
}

// The milliseconds are truncated, but the limits are tested on the full interval and are strict.
// Exactly 300 s is not over 5m; 300 s and 400 µs is reported as 300000 ms and is over it.
void addIntervalKeys(Object& observation, std::chrono::nanoseconds interval) {
  observation.Set("time_since_previous_request_ms",
                  Value::Int64(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count()));
  observation.Set("previous_request_over_5m", interval > kFiveMinutes);
  observation.Set("previous_request_over_1h", interval > kOneHour);
}

struct RequestObservation {
  Object observation;
  PromptCacheSnapshot snapshot;
};

// Builds the report and the snapshot for the next comparison without touching the tracker.
// |previous| is null for the first request of a key and for untracked sources; |call| counts from
// 1.
RequestObservation promptCacheObservation(const Object& payload,
                                          const std::optional<provider::PromptCacheConfig>& settings,
                                          std::span<const std::string> betas, bool segments,
                                          const PromptCacheSnapshot* previous, int64_t call) {
  const List messages = elementsOf(payload.Get("messages"));
  const auto n = static_cast<int64_t>(messages.size());
  int64_t deferred = 0;
  const List tools = promptCacheToolsForDetection(payload.Get("tools"), &deferred);
  const std::vector<std::string> sortedBetas = sortedPromptCacheBetas(betas);
  const std::string strategy = promptCacheGlobalCacheStrategy(payload);
  const std::string model = trimmed(payload.Get("model"));

  RequestObservation out;
  // One hash over model, system, non-deferred tools, betas, cache strategy, markers and body
  // options. Other top-level payload keys do not affect it, and the messages enter only through
  // their last marker. Changing the order or number of these parts changes the hash of every
  // request.
  out.snapshot.PrefixHash = stablePromptCacheHash(List{
      Value(model), stripCacheControl(payload.Get("system")), stripCacheControl(Value(tools)),
      stringList(sortedBetas), Value(strategy), Value(promptCacheControlState(payload)),
      Value(promptCacheRequestBodyState(payload))});
  // Kept apart from the prefix hash because messages are expected to be appended, which needs a
  // comparison one by one.
  out.snapshot.MessageHashes = promptCacheMessageHashes(payload);

  const MarkerDetails marker = messageCacheMarkerDetails(payload);
  const bool skipWrite = settings && settings->SkipWrite;
  // The last message, or the one before it with SkipWrite: 5 messages give 4 or 3. One message
  // with SkipWrite gives -1, which then matches a payload without message markers.
  const int64_t expected = n == 0 ? -1 : std::max<int64_t>(-1, n - (skipWrite ? 2 : 1));

  Object& o = out.observation;
  o = Object::New(32);
  o.Set("call", Value::Int64(call));
  o.Set("model", model);
  o.Set("messages", Value::Int64(n));
  o.Set("tools_count", Value::Int64(static_cast<int64_t>(tools.size())));
  o.Set("betas", stringList(sortedBetas));
  o.Set("global_cache_strategy", strategy);
  o.Set("cache_control_summary", promptCacheControlSummary(payload));
  o.Set("request_prefix_hash", out.snapshot.PrefixHash);
  o.Set("message_cache_markers", Value::Int64(marker.count));
  o.Set("message_cache_marker_index", Value::Int64(marker.index));
  o.Set("message_cache_marker_role", marker.role);
  o.Set("message_cache_expected_marker_index", Value::Int64(expected));
  // A request without messages has nowhere to put a marker, so both checks hold for it.
  o.Set("cache_marker_on_last_message", n == 0 || marker.index == n - 1);
  o.Set("cache_marker_on_expected_message", n == 0 || marker.index == expected);
  o.Set("skip_write", skipWrite);
  if (deferred > 0) o.Set("deferred_tools_ignored", Value::Int64(deferred));
  if (segments) o.Set("cache_segments", promptCacheSegmentDiagnostics(payload));

  bool preserved = true;
  if (previous) {
    const auto& before = previous->MessageHashes;
    const auto& now = out.snapshot.MessageHashes;
    // True when the old messages are unchanged at the start of the new list: a, b followed by a,
    // b, c is preserved, but a alone or a, x, b is not. The size test must come first, as
    // std::equal reads as many new hashes as there are old ones.
    preserved = before.size() <= now.size() && std::equal(before.begin(), before.end(), now.begin());
  }
  o.Set("prefix_preserved", preserved);
  // Left out when there is nothing to compare with, so a first request carries no such key.
  if (previous && call > 1) o.Set("prefix_changed", previous->PrefixHash != out.snapshot.PrefixHash);
  return out;
}

// Each early return leaves out the fields that need more history: no bucket gives counts and
// ratios only, and no previous reading gives no drop fields. Reads the bucket but does not change
// it.
Object promptCacheResponseObservation(const PromptCacheUsage& usage,
                                      const PromptCacheTrackerBucket* bucket) {
  const int64_t i = usage.InputTokens, r = usage.CacheReadInputTokens,
                c = usage.CacheCreationInputTokens, d = usage.CacheDeletedInputTokens,
                out = usage.OutputTokens;
  // The counts are the model's: the sums stop at the limits.
  const int64_t accounted = platform::SaturatingAdd(r, c);
  // InputTokens is added to the cached counts, not taken to contain them. With 100 input, 800 read
  // and 100 created tokens the total is 1000, the read ratio 0.8 and the accounted ratio 0.9.
  const int64_t total = platform::SaturatingAdd(i, accounted);
  // |when| must imply a non-zero |den|, since the division runs only when it holds.
  auto ratio = [](bool when, int64_t num, int64_t den) {
    return when ? round4(static_cast<double>(num) / static_cast<double>(den)) : 0.0;
  };
  Object o = Object::New(24);
  o.Set("input_tokens", Value::Int64(i));
  o.Set("total_input_tokens", Value::Int64(total));
  o.Set("cache_read_input_tokens", Value::Int64(r));
  o.Set("cache_creation_input_tokens", Value::Int64(c));
  o.Set("cache_deleted_input_tokens", Value::Int64(d));
  o.Set("cache_accounted_input_tokens", Value::Int64(accounted));
  o.Set("cache_read_ratio", ratio(r > 0 && total > 0, r, total));
  o.Set("cache_creation_ratio", ratio(c > 0 && total > 0, c, total));
  o.Set("cache_accounted_ratio", ratio(accounted >= 1 && total >= 1, accounted, total));
  if (out > 0) o.Set("output_tokens", Value::Int64(out));
  if (!bucket) return o;
  if (bucket->HasLastRequestInterval) addIntervalKeys(o, bucket->LastRequestInterval);
  if (!bucket->HasPreviousReadTokens) return o;

  const int64_t p = bucket->PreviousReadTokens;
  // The drop is never negative, while the delta keeps its sign: from 1000 to 400 tokens the delta
  // is -600, the drop 600 and the ratio 0.6. When the reading rises, the drop is 0.
  const int64_t drop = r < p ? platform::SaturatingSub(p, r) : 0;
  o.Set("previous_cache_read_input_tokens", Value::Int64(p));
  o.Set("cache_read_delta_tokens", Value::Int64(platform::SaturatingSub(r, p)));
  o.Set("cache_read_drop_tokens", Value::Int64(drop));
  o.Set("cache_read_drop_ratio", ratio(r < p && p >= 1, drop, p));
  o.Set("cache_break_min_drop_tokens", Value::Int64(kBreakMinDropTokens));
  o.Set("cache_break_drop_threshold_ratio", kBreakDropThresholdRatio);
  // Deleting cached content lowers the reading by itself, so a drop is not judged as a break when
  // edits were sent or the response reports deleted tokens.
  if (bucket->CacheDeletionPending || d > 0) {
    o.Set("cache_break_detected", false);
    o.Set("cache_deletion_applied", true);
    if (bucket->CacheDeletionPending) o.Set("cache_deletion_pending", true);
    return o;
  }
  // With 100000 tokens before, 94000 now is a break: the drop is 6000 and 94000 is below 95000.
  // 96000 is not, being within five percent. From 10000 to 9000 is not either, as a drop of 1000
  // misses the token minimum.
  const bool broken = p >= 1 && drop >= kBreakMinDropTokens &&
                      static_cast<double>(r) < std::floor(static_cast<double>(p) * (1 - kBreakDropThresholdRatio));
  o.Set("cache_break_detected", broken);
  if (!broken) return o;
  // A change seen in the request itself takes precedence; the time since the previous request is
  // used only when there was none.
  std::vector<std::string> reasons = bucket->LastBreakReasons;
  if (reasons.empty()) {
    if (!bucket->HasLastRequestInterval) {
      reasons = {"provider_cache_policy_or_ttl"};
    } else if (bucket->LastRequestInterval > kOneHour) {
      reasons = {"possible_1h_ttl_expiry"};
    } else if (bucket->LastRequestInterval > kFiveMinutes) {
      reasons = {"possible_5m_ttl_expiry"};
    } else {
      reasons = {"provider_cache_policy"};
    }
  }
  o.Set("break_reasons", stringList(reasons));
  return o;
}

// A usage value as a 64-bit integer; anything unreadable is 0.
int64_t promptCacheInt64(const Value& v) {
  // Converts each number kind in its own way so large values are clamped rather than wrapped: an
  // unsigned value above the int64 maximum becomes that maximum.
  if (v.IsSignedInt()) return v.AsInt64();
  if (v.IsUnsignedInt()) {
    return v.AsUint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v.AsUint64());
  }
  if (v.IsNativeFloat()) return platform::FloatToInt64(v.AsDouble());
  if (v.IsNumber()) {
    const platform::IntParse parsed = platform::ParseInt(v.NumberText());
    // Only text that is not an integer gives 0; on other parse errors the value the parser
    // returned is kept.
    return parsed.error == platform::NumError::kSyntax ? 0 : parsed.value;
  }
  return 0;
}

// The order must match the counters array in observeUsage, which pairs the two by index.
constexpr std::array<std::string_view, 5> kUsageKeys = {
    "input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens",
    "cache_deleted_input_tokens", "output_tokens"};

// |delta| decides how a repeated count is merged. With 10 stored, a 7 from a delta replaces it,
// while a 7 from any other event leaves 10.
void observeUsage(PromptCacheUsage& usage, const Value& object, bool delta) {
  if (!object.IsObject() || object.empty()) return;
  std::array<int64_t*, 5> counters = {&usage.InputTokens, &usage.CacheReadInputTokens,
                                      &usage.CacheCreationInputTokens, &usage.CacheDeletedInputTokens,
                                      &usage.OutputTokens};
  for (size_t k = 0; k < kUsageKeys.size(); ++k) {
    const Value* v = object.Find(kUsageKeys[k]);
    // A key the event does not carry leaves its counter alone, so counts gathered from earlier
    // events survive.
    if (!v) continue;
    const int64_t n = promptCacheInt64(*v);
    if (delta) {
      // A zero in a delta does not erase a count that is already known.
      if (n > 0) *counters[k] = n;  // updatePromptCacheInt64IfPositive
    } else {
      *counters[k] = std::max(*counters[k], n);  // maxPromptCacheInt64
    }
  }
}

}  // namespace

// Usage can sit at the top level or inside "message", and both are read. Only the top-level one
// follows the delta rule; the nested one can only raise a counter. Call it for the events of one
// response in order, because a later delta overrides earlier values.
void PromptCacheUsage::ObserveEvent(const Object& event) {
  const bool delta = platform::TrimSpaceView(jsonvalue::StringValue(event.Get("type"))) == "message_delta";
  observeUsage(*this, event.Get("usage"), delta);
  observeUsage(*this, event.Get("message").Get("usage"), false);
}

// Chooses the bucket a request is compared in. Sources that must not be compared with each other
// need different keys, or their differing prompts would show up as prefix changes.
PromptCacheTrackingSource promptCacheTrackingSource(
    const std::optional<provider::PromptCacheConfig>& settings) {
  std::string source = settings ? platform::TrimSpace(settings->QuerySource) : std::string();
  if (source.empty()) source = kDefaultSource;
  // Compaction requests share the main conversation's bucket, so they are compared with its
  // requests and become part of its history.
  if (source == "compact") return {std::string(kReplMainThread), true};
  if (source == kDefaultSource) return {source, true};
  if (source.starts_with(kReplMainThread) || source.starts_with("sdk") || source.starts_with("agent:custom")) {
    if (source.starts_with("agent:")) {
      // Custom agents are told apart by AgentID, falling back to the source when it is blank.
      // |settings| can be dereferenced here because a source other than the default can only have
      // come from it.
      if (std::string agent = platform::TrimSpace(settings->AgentID); !agent.empty()) {
        return {std::move(agent), true};
      }
    }
    return {source, true};
  }
  if (settings) {
    // Any other source is tracked only with a key of its own: source "title" and key "k1" give
    // "title:k1". Without one it is reported as untracked.
    if (std::string key = platform::TrimSpace(settings->Key); !key.empty()) {
      return {source + ":" + key, true};
    }
  }
  return {source, false};
}

PromptCacheTracker::PromptCacheTracker() : clock_([] { return steady_clock::now(); }) {}

// The clock can be supplied by the caller, which lets intervals be controlled without waiting.
PromptCacheTracker::PromptCacheTracker(Clock clock) : clock_(std::move(clock)) {}

Object PromptCacheTracker::observe(const Object& payload,
                                   const std::optional<provider::PromptCacheConfig>& settings,
                                   std::span<const std::string> betas, bool segments) {
  // Held for the whole call, as the comparison and the update of the bucket must not interleave
  // with another request or response of the same key.
  std::lock_guard lock(mu_);
  const PromptCacheTrackingSource tracking = promptCacheTrackingSource(settings);
  const std::string querySource = settings ? platform::TrimSpace(settings->QuerySource) : std::string();
  const bool cacheEdits = promptCachePayloadHasCacheEdits(payload);
  if (!tracking.Tracked) {
    // An untracked request is described as a first call without a predecessor and leaves no bucket
    // behind.
    Object o = promptCacheObservation(payload, settings, betas, segments, nullptr, 1).observation;
    if (!querySource.empty()) {
      o.Set("query_source", querySource);
      o.Set("query_source_tracked", false);
    }
    if (cacheEdits) o.Set("cache_edits_sent", true);
    return o;
  }

  PromptCacheTrackerBucket& bucket = buckets_[tracking.Key];
  const steady_clock::time_point now = clock_();
  std::chrono::nanoseconds interval{0};
  const bool hadPrevious = bucket.PreviousRequestAt.has_value();
  // Clamped at zero in case a supplied clock goes backwards. The interval has to be taken before
  // PreviousRequestAt is overwritten.
  if (hadPrevious) interval = std::max(std::chrono::nanoseconds(0), now - *bucket.PreviousRequestAt);
  bucket.PreviousRequestAt = now;
  bucket.LastRequestInterval = interval;
  bucket.HasLastRequestInterval = hadPrevious;
  // Raised before the observation is built, so the first request of a key reports call 1.
  ++bucket.Call;

  // Gets a pointer into the bucket, so Previous must not be replaced until this has returned.
  RequestObservation built = promptCacheObservation(
      payload, settings, betas, segments, bucket.HasPrevious ? &bucket.Previous : nullptr, bucket.Call);
  Object& o = built.observation;
  if (!querySource.empty()) {
    o.Set("query_source", querySource);
    if (tracking.Key != querySource) o.Set("query_source_tracking_key", tracking.Key);
  }
  if (hadPrevious) addIntervalKeys(o, interval);
  if (cacheEdits) {
    // Stays set until observeResponse for this key has judged the response, so the drop these
    // edits cause is not taken for a break.
    bucket.CacheDeletionPending = true;
    o.Set("cache_edits_sent", true);
    o.Set("cache_deletion_pending", true);
  }
  // Reasons describe the latest request only, so the old ones are cleared first. Both can apply at
  // once, for example when the model and an early message have changed.
  bucket.LastBreakReasons.clear();
  if (o.Get("prefix_changed").AsBool()) bucket.LastBreakReasons.push_back("request_prefix_changed");
  if (!o.Get("prefix_preserved").AsBool()) bucket.LastBreakReasons.push_back("messages_prefix");
  bucket.Previous = std::move(built.snapshot);
  bucket.HasPrevious = true;
  return o;
}

Object PromptCacheTracker::observeResponse(const PromptCacheUsage& usage,
                                           const std::optional<provider::PromptCacheConfig>& settings) {
  std::lock_guard lock(mu_);
  const PromptCacheTrackingSource tracking = promptCacheTrackingSource(settings);
  if (!tracking.Tracked) return promptCacheResponseObservation(usage, nullptr);
  PromptCacheTrackerBucket& bucket = buckets_[tracking.Key];
  // Must run before the updates below: it still needs the old reading and the pending flag.
  Object o = promptCacheResponseObservation(usage, &bucket);
  bucket.CacheDeletionPending = false;
  // The new reading becomes the baseline even after a break or a deletion, so one lasting drop is
  // reported once and later responses are measured from the lower level.
  bucket.PreviousReadTokens = usage.CacheReadInputTokens;
  bucket.HasPreviousReadTokens = true;
  return o;
}

// Forgets only the read baseline; hashes, call count and request time stay. The next response
// reports no drop fields and sets a new baseline.
void PromptCacheTracker::resetReadBaselineForConfig(
    const std::optional<provider::PromptCacheConfig>& settings) {
  std::lock_guard lock(mu_);
  const PromptCacheTrackingSource tracking = promptCacheTrackingSource(settings);
  if (!tracking.Tracked) return;
  PromptCacheTrackerBucket& bucket = buckets_[tracking.Key];
  bucket.PreviousReadTokens = 0;
  bucket.HasPreviousReadTokens = false;
}

// The first variable in this order with a non-blank value decides, and later ones are not
// consulted even when its answer is false. For each name the given map is tried before the process
// environment.
bool promptCacheDebugEnabled(const env::Map& env) {
  for (std::string_view name : {"QUARN_AGENT_SDK_TRACE", "QUARN_AGENT_SDK_DIAGNOSTICS_JSONL",
                                "QUARN_AGENT_SDK_DIAGNOSTICS", "QUARN_AGENT_SDK_DEBUG"}) {
    std::string value;
    if (auto it = env.find(name); it != env.end()) value = platform::TrimSpace(it->second);
    if (value.empty()) value = platform::TrimSpace(platform::GetenvOr(name, ""));
    if (value.empty()) continue;
    // This variable can also name an output, so it has its own word list, compared without regard
    // to case. Any other value turns debugging off.
    if (name == "QUARN_AGENT_SDK_DIAGNOSTICS") {
      const std::string v = platform::ToLower(value);
      for (std::string_view word : {"1", "on", "yes", "true", "file", "debug", "jsonl", "stderr",
                                    "terminal", "debug-file"}) {
        if (v == word) return true;
      }
      return false;
    }
    return env::Truthy(value);
  }
  return false;
}

std::optional<std::string> stablePromptCacheEncoding(const Value& value) {
  auto text = jsonvalue::Encode(value, jsonvalue::WriteOptions{.EscapeHTML = true});
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The first 8 bytes of the SHA-256 digest as 16 hex digits, enough to compare requests and short
// enough for a log. Empty when the value cannot be encoded.
std::string stablePromptCacheHash(const Value& value) {
  auto text = stablePromptCacheEncoding(value);
  if (!text) return {};
  const auto digest = platform::SHA256(*text);
  return platform::HexEncode(std::span<const uint8_t>(digest.data(), 8));
}

// Builds a copy without "cache_control" at any depth of objects and lists, leaving the input as it
// is. Other kinds of value are returned unchanged.
Value stripCacheControl(const Value& value) {
  if (value.IsObject()) {
    Object out = Object::New(value.size());
    for (const jsonvalue::Member& member : value.Members()) {
      if (member.key == kCacheControl) continue;
      out.Set(member.key, stripCacheControl(member.value));
    }
    return out;
  }
  if (value.IsList() || value.IsObjectList()) {
    const List in = jsonvalue::SliceValue(value);
    List out = List::New(in.size());
    for (const Value& element : in) out.Append(stripCacheControl(element));
    return out;
  }
  return value;
}

Object promptCacheControlSummary(const Object& payload) {
  return Object{{"system", promptCacheControlSummaryFromBlocks(payload.Get("system"))},
                {"tools", promptCacheControlSummaryFromBlocks(payload.Get("tools"))},
                {"messages", promptCacheControlSummaryFromMessages(payload.Get("messages"))}};
}

// Looks at the system blocks only: a global scope on a tool or message marker does not change the
// answer, though promptCacheControlSummary still counts it.
std::string promptCacheGlobalCacheStrategy(const Object& payload) {
  for (const Value& block : elementsOf(payload.Get("system"))) {
    if (const Value& marker = block.Get(kCacheControl);
        marker.IsObject() && trimmed(marker.Get("scope")) == "global") {
      return "system_prompt";
    }
  }
  return "none";
}

// Puts what the settings and environment allow next to what the payload and betas really contain,
// so a mismatch between the two can be seen in one record.
Object promptCacheDecisionShape(const Object& payload, std::span<const std::string> betas,
                                std::string_view baseURL, const env::Map& env,
                                const provider::Request& request) {
  const std::string reason = promptCacheDisabledReason(request.Model, request.PromptCache);
  const std::string strategy = promptCacheGlobalCacheStrategy(payload);
  Object o = Object::New(24);
  o.Set("enabled", reason.empty());
  o.Set("experimental_betas_enabled", !truthyOptionEnv(env, kEnvDisableExperimentalBetas));
  o.Set("allow_experimental_fields", firstPartyExperimentalFieldsEnabled(env));
  o.Set("allow_global_scope", firstPartyGlobalCacheScopeEnabled(env));
  o.Set("global_cache_strategy", strategy);
  o.Set("global_system_scope_sent", strategy == "system_prompt");
  o.Set("payload_uses_prompt_cache_scope", payloadUsesPromptCacheScope(payload));
  o.Set("prompt_caching_scope_beta_sent", stringSliceContains(betas, kBetaPromptCachingScope));
  o.Set("model_supports_interleaved_thinking", modelSupportsInterleavedThinking(request.Model, env));
  o.Set("model_supports_context_management", modelSupportsContextManagement(request.Model, env));
  o.Set("model_supports_effort", modelSupportsEffort(request.Model, env));
  o.Set("payload_uses_context_management", payloadUsesContextManagement(payload));
  o.Set("payload_uses_effort", payloadUsesEffort(payload));
  o.Set("cache_control_summary", promptCacheControlSummary(payload));
  // Left out for a blank URL, so a missing key means that no URL was given, not that it failed the
  // check.
  if (!platform::IsBlank(baseURL)) o.Set("base_url_first_party", isFirstPartyDiredizarBaseURL(baseURL));
  if (!reason.empty()) o.Set("disabled_reason", reason);
  if (const auto& settings = request.PromptCache) {
    if (std::string source = platform::TrimSpace(settings->QuerySource); !source.empty()) {
      o.Set("query_source", source);
    }
    o.Set("skip_write", settings->SkipWrite);
    // Takes the value worked out for the request rather than the raw setting, so the record shows
    // what placement goes by.
    o.Set("use_cached_microcompact", promptCacheOptionsFromRequest(request).UseCachedMicrocompact);
    o.Set("post_compaction", settings->PostCompaction);
    if (std::string ttl = platform::TrimSpace(settings->TTL); !ttl.empty()) o.Set("ttl", ttl);
  }
  return o;
}

// ---- Client observations -------------------------------------------------------

Object observePromptCachePayloadWithConfig(const Options& options, PromptCacheTracker& tracker,
                                           const Object& payload,
                                           const std::optional<provider::PromptCacheConfig>& settings,
                                           std::span<const std::vector<std::string>> betaLists) {
  if (!options.Diagnostics) return Object();
  std::vector<std::string> betas;
  // The lists may overlap; the tracker sorts them and drops repeats before hashing.
  for (const auto& list : betaLists) betas.insert(betas.end(), list.begin(), list.end());
  return tracker.observe(payload, settings, betas, promptCacheSegmentsEnabled(options));
}

// A compacted conversation is shorter, so a lower cache reading is expected and must not be
// measured against the old one. It has to run before that request's response is observed, or it
// would discard the new baseline instead.
void observePromptCachePostCompactionWithConfig(
    const Options& options, PromptCacheTracker& tracker,
    const std::optional<provider::PromptCacheConfig>& settings) {
  if (!options.Diagnostics || !settings || !settings->PostCompaction) return;
  tracker.resetReadBaselineForConfig(settings);
}

Object observePromptCacheResponseWithConfig(const Options& options, PromptCacheTracker& tracker,
                                            const PromptCacheUsage& usage,
                                            const std::optional<provider::PromptCacheConfig>& settings) {
  if (!options.Diagnostics) return Object();
  return tracker.observeResponse(usage, settings);
}

// Segments list every block with its own hash and are much larger than the rest of the record, so
// they need the debug switch in addition to Diagnostics.
bool promptCacheSegmentsEnabled(const Options& options) {
  return options.Diagnostics && promptCacheDebugEnabled(options.Env);
}

}  // namespace quarn::diredizar
