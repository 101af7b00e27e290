/*
 * Prepares the cache members, ids and replay records of a Responses body. The id functions keep an
 * id that is already in the accepted form and otherwise replace it with a prefix and a hash, so
 * the same input gives the same id in every request and a tool call still matches its result. The
 * cache functions read their settings from the options' session map first and then from the
 * process environment. Replay signatures make a round trip: one function writes a message's id,
 * status and phase as JSON, another reads them back and discards what it does not recognise.
 */
#include "provider/openai/responses_ids.h"

#include <array>
#include <span>

#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "provider/openai/compat.h"
#include "provider/openai/internal.h"

namespace quarn::openai {
namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

// The hashed ids fit this limit: 24 bytes make 48 hex digits, so "call_" gives 53 characters,
// "msg_" 52 and "fc_" 51. A longer hash or prefix must stay within 64.
constexpr std::size_t kMaxIDBytes = 64;
constexpr std::size_t kShortHashBytes = 24;
constexpr std::string_view kCacheKeyPrefix = "quarn:";

// The first non-blank value of |name|, session map first, trimmed.
std::string promptCacheEnvValue(const env::Map& env, std::string_view name) {
  if (auto it = env.find(name); it != env.end() && !platform::IsBlank(it->second)) {
    return platform::TrimSpace(it->second);
  }
  return platform::TrimSpace(platform::GetenvOr(name, ""));
}

bool isIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether |text| is non-empty and already in the accepted form.
bool isIDPart(std::string_view text) { return !text.empty() && normalizedResponsesIDPart(text) == text; }

void appendJSONString(std::string& out, std::string_view text) {
  // A string value always encodes.
  platform::IgnoreResult(jsonvalue::EncodeAppend(out, Value(text)));
}

}  // namespace

// A recognised switch overrides the URL both ways: "on" enables the cache for other hosts, "off"
// disables it on the first-party one.
bool responsesPromptCacheSupported(const Options& options) {
  if (CompatBool b = openAICompatibleBoolEnv(options.Env, {kEnvPromptCache}); b.Set) return b.Value;
  return isFirstPartyOpenAIBaseURL(options.BaseURL);
}

std::string responsesPromptCacheMode(const Options& options) {
  // Only the mode is lower-cased; the TTL and retention values are compared as typed, so "24H" is
  // ignored.
  const std::string mode = platform::ToLower(promptCacheEnvValue(options.Env, kEnvPromptCacheMode));
  return mode == "implicit" || mode == "explicit" ? mode : "";
}

bool responsesPromptCacheApplies(const std::optional<provider::PromptCacheConfig>& cache, const Options& options) {
  return cache && !cache->Disabled && !cache->SkipWrite && responsesPromptCacheSupported(options);
}

std::optional<Object> responsesPromptCacheSystemItem(std::string_view system,
                                                     const std::vector<provider::SystemBlock>& blocks) {
  std::vector<std::string_view> parts;
  // Index in parts of the last text that belongs to the cached prefix. It is optional because 0 is
  // a real position, as when the system text is blank and the first block is "static".
  std::optional<std::size_t> breakpoint;
  if (std::string_view s = platform::TrimSpaceView(system); !s.empty()) parts.push_back(s);
  for (const provider::SystemBlock& block : blocks) {
    std::string_view text = platform::TrimSpaceView(block.Text);
    // Skipped before the kind is read, so a blank "prefix" block does not move the breakpoint.
    if (text.empty()) continue;
    parts.push_back(text);
    if (block.Kind == "prefix" || block.Kind == "static") breakpoint = parts.size() - 1;
  }
  if (!breakpoint) return std::nullopt;
  // Joins parts [from, to). With system "A", a "prefix" block "B" and another block "C", the
  // breakpoint is 1: the first content part is "A", a blank line and "B", the second is "C".
  auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out += "\n\n";
      out += parts[i];
    }
    return out;
  };
  List content{Value(Object{{"type", "input_text"},
                            {"text", join(0, *breakpoint + 1)},
                            {"prompt_cache_breakpoint", Object{{"mode", "explicit"}}}})};
  // When the breakpoint is the last text there is no remainder, and no empty part is added.
  if (*breakpoint + 1 < parts.size()) {
    content.Append(Object{{"type", "input_text"}, {"text", join(*breakpoint + 1, parts.size())}});
  }
  return Object{{"type", "message"}, {"role", "developer"}, {"content", std::move(content)}};
}

void applyResponsesPromptCache(Object& body, const std::optional<provider::PromptCacheConfig>& cache,
                               const Options& options) {
  if (!responsesPromptCacheApplies(cache, options)) return;
  if (std::string_view key = platform::TrimSpaceView(cache->Key); !key.empty()) {
    // The caller's key is sent only as a hash; the member is 6 + 48 = 54 characters long, whatever
    // the length of the key.
    body.Set("prompt_cache_key", std::string(kCacheKeyPrefix) + shortResponsesHash(key));
  }
  Object cacheOptions = Object::New();
  if (std::string mode = responsesPromptCacheMode(options); !mode.empty()) cacheOptions.Set("mode", std::move(mode));
  if (promptCacheEnvValue(options.Env, kEnvPromptCacheTTL) == "30m") cacheOptions.Set("ttl", "30m");
  // Retention is a fallback: once a mode or a TTL has been set, the retention variable is not
  // read.
  if (!cacheOptions.empty()) {
    body.Set("prompt_cache_options", std::move(cacheOptions));
    return;
  }
  if (std::string retention = promptCacheEnvValue(options.Env, kEnvPromptCacheRetention);
      retention == "24h" || retention == "in_memory") {
    body.Set("prompt_cache_retention", std::move(retention));
  }
}

std::string shortResponsesHash(std::string_view text) {
  // Trimming first makes " a " and "a" hash alike.
  const std::array<uint8_t, 32> digest = platform::SHA256(platform::TrimSpaceView(text));
  return platform::HexEncode(std::span<const uint8_t>(digest.data(), kShortHashBytes));
}

// Example: "a b/é" becomes "a_b__", as the two bytes of "é" give one "_", and then "a_b" once the
// trailing ones are cut.
std::string normalizedResponsesIDPart(std::string_view text) {
  text = platform::TrimSpaceView(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (isIDChar(c)) {
      out += c;
      ++i;
      continue;
    }
    std::size_t size = 1;
    platform::DecodeRune(text, i, &size);
    out += '_';
    // Steps at least one byte, so the loop ends even if the decoder reports a size of 0.
    i += size == 0 ? 1 : size;
  }
  // The text is pure ASCII by now, so the cut splits no character. It comes before the trailing
  // "_" are removed because it can bring a new one to the end.
  if (out.size() > kMaxIDBytes) out.resize(kMaxIDBytes);
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Hashes an unaccepted id instead of returning its cleaned form: "a.b" and "a/b" would both become
// "a_b" and their results could be mixed up. A blank id is hashed too, so the result is never
// empty.
std::string normalizedResponsesCallID(std::string_view id) {
  const std::string_view trimmed = platform::TrimSpaceView(id);
  if (isIDPart(trimmed)) return std::string(trimmed);
  return "call_" + shortResponsesHash(trimmed);
}

std::string normalizedResponsesFunctionItemID(std::string_view itemID, std::string_view callID) {
  const std::string_view trimmed = platform::TrimSpaceView(itemID);
  if (trimmed.empty()) return "fc_" + shortResponsesHash(callID);
  if (isIDPart(trimmed)) {
    if (trimmed.starts_with("fc_")) return std::string(trimmed);
    // An accepted id of up to 61 characters gets the prefix; with 62 it would reach 65, over the
    // limit, and is hashed below.
    if (std::string prefixed = "fc_" + std::string(trimmed); prefixed.size() <= kMaxIDBytes) return prefixed;
  }
  return "fc_" + shortResponsesHash(trimmed);
}

std::string normalizedResponsesMessageID(std::string_view id) {
  const std::string_view trimmed = platform::TrimSpaceView(id);
  // Stays empty, unlike a call id, so that the caller can leave the member out.
  if (trimmed.empty()) return "";
  if (isIDPart(trimmed)) return std::string(trimmed);
  return "msg_" + shortResponsesHash(trimmed);
}

std::string joinResponsesToolID(std::string_view callID, std::string_view itemID) {
  const std::string_view call = platform::TrimSpaceView(callID);
  const std::string_view item = platform::TrimSpaceView(itemID);
  if (!item.empty() && item != call) return std::string(call) + "|" + std::string(item);
  return std::string(call);
}

std::pair<std::string, std::string> splitResponsesToolID(std::string_view id) {
  const std::string_view trimmed = platform::TrimSpaceView(id);
  const std::size_t bar = trimmed.find('|');
  if (bar == std::string_view::npos) return {std::string(trimmed), ""};
  // Later bars stay in the item part: "a|b|c" gives "a" and "b|c".
  return {std::string(trimmed.substr(0, bar)), std::string(trimmed.substr(bar + 1))};
}

std::string normalizedResponsesMessageStatus(std::string_view status) {
  const std::string s = platform::ToLower(platform::TrimSpaceView(status));
  return s == "completed" || s == "incomplete" || s == "in_progress" ? s : "";
}

std::string normalizedResponsesMessagePhase(std::string_view phase) {
  const std::string p = platform::ToLower(platform::TrimSpaceView(phase));
  return p == "commentary" || p == "final_answer" ? p : "";
}

std::string responsesMessageReplaySignature(const Object& item) {
  // Only trimmed here; the id is brought into the accepted form when the signature is read back.
  const std::string id = jsonvalue::TrimmedStringValue(item.Get("id"));
  const std::string status = normalizedResponsesMessageStatus(jsonvalue::StringValue(item.Get("status")));
  const std::string phase = normalizedResponsesMessagePhase(jsonvalue::StringValue(item.Get("phase")));
  if (id.empty() && status.empty() && phase.empty()) return "";
  // The members keep this order, so the text is written by hand.
  std::string out = R"({"v":1,"type":"message")";
  auto member = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    appendJSONString(out, value);
  };
  member("id", id);
  member("status", status);
  member("phase", phase);
  out += '}';
  return out;
}

std::optional<ResponsesReplayMetadata> responsesMessageReplayMetadataFromSignature(std::string_view signature) {
  const std::string_view trimmed = platform::TrimSpaceView(signature);
  if (trimmed.empty()) return std::nullopt;
  platform::Result<Value> decoded = jsonvalue::DecodeStrict(trimmed);
  if (!decoded || !decoded->IsObject()) return std::nullopt;
  const Object record = decoded->AsObject();
  // Other JSON kept as a signature, such as a reasoning item, fails the type check. The string
  // test refuses a quoted "1" as the version.
  if (record.Get("v").IsString() || jsonvalue::IntValueStrict(record.Get("v")) != 1 || jsonvalue::StringValue(record.Get("type")) != "message") {
    return std::nullopt;
  }
  ResponsesReplayMetadata meta{normalizedResponsesMessageID(jsonvalue::StringValue(record.Get("id"))),
                               normalizedResponsesMessageStatus(jsonvalue::StringValue(record.Get("status"))),
                               normalizedResponsesMessagePhase(jsonvalue::StringValue(record.Get("phase")))};
  // Checked after normalising: a record whose only member is an unknown status such as "done"
  // counts as no metadata.
  if (meta.ID.empty() && meta.Status.empty() && meta.Phase.empty()) return std::nullopt;
  return meta;
}

}  // namespace quarn::openai
