/*
 * Chooses the beta names sent with a request and shapes the request body to match them.
 * computeRequestBetas builds the list from the model name, the endpoint, the environment and the
 * fields the payload uses, then adds the names given by configuration, caller and process
 * environment. That list has to exist before the finalizing functions run, since they drop fields
 * whose beta is not in it. DeepSeek endpoints are recognised separately in both stages, because a
 * configured name may put a beta into the list that the endpoint tests had held back. Bodies are
 * rewritten as copies, and the file keeps no mutable state.
 */
#include "provider/diredizar/betas.h"

#include <array>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"
#include "provider/diredizar/internal.h"
#include "provider/diredizar/options.h"
#include "provider/modelcard/modelcard.h"

namespace quarn::diredizar {

namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kEnvBetas = "DIREDIZAR_BETAS";
constexpr std::string_view kEnvAlwaysEnableEffort = "QUARN_ALWAYS_ENABLE_EFFORT";
constexpr std::string_view kToolSearchName = "ToolSearch";
constexpr std::string_view kCacheEditsType = "cache_edits";

// Model names are compared by substring after this step, so case and surrounding blanks in a
// configured name do not change the outcome.
std::string lowerTrimmed(std::string_view text) {
  return platform::ToLower(platform::TrimSpaceView(text));
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Either switch is enough, and neither is looked up in the session's environment map.
bool interleavedThinkingSwitchedOff() {
  return truthyEnv("DISABLE_INTERLEAVED_THINKING") || truthyEnv("QUARN_DISABLE_INTERLEAVED_THINKING");
}

// The object at |key| of |body| when it is one, else a null object.
Object objectAt(const Object& body, std::string_view key) {
  const Value& v = body.Get(key);
  return v.IsObject() ? v.AsObject() : Object();
}

// An object that is present but empty counts as not used, so it does not ask for a beta.
bool nonEmptyObjectAt(const Object& body, std::string_view key) {
  const Value& v = body.Get(key);
  return v.IsObject() && !v.empty();
}

// Whether some object element of the list at |key| satisfies |test|.
template <class Test>
bool anyElement(const Value& list, Test test) {
  for (const Object& element : jsonvalue::MapSliceValue(list)) {
    if (test(element)) return true;
  }
  return false;
}

// Looks at the direct elements of each message's content; blocks nested inside another block are
// not visited.
template <class Test>
bool anyMessageBlock(const Object& body, Test test) {
  return anyElement(body.Get("messages"), [&](const Object& message) {
    return anyElement(message.Get("content"), test);
  });
}

// A cache marker without a scope, or with a blank one, does not count as scoped.
bool hasScopedCacheControl(const Object& block) {
  const Value& marker = block.Get("cache_control");
  return marker.IsObject() && !platform::IsBlank(jsonvalue::StringValue(marker.Get("scope")));
}

// Takes a Value and not an Object because stripMessage walks raw content elements, which need not
// be objects.
bool isCacheEditsBlock(const Value& block) {
  return block.IsObject() &&
         platform::TrimSpaceView(jsonvalue::StringValue(block.Get("type"))) == kCacheEditsType;
}

// |message| without its cache_edits blocks and, with |dropReferences|,
// without every block's "cache_reference"; a message object is copied.
Value stripMessage(const Value& message, bool dropReferences) {
  // Anything that is not an object passes through, so the message list keeps its length and order.
  if (!message.IsObject()) return message;
  Object copy = jsonvalue::CloneMap(message.AsObject());
  const Value& content = copy.Get("content");
  // A plain list with nothing to strip stays shared: most messages have none.
  bool strips = !content.IsList();
  // Looks for the first block that needs work and stops there. Content that is not a plain list
  // starts with |strips| true and skips the scan; the type test below then rebuilds object lists
  // and leaves other kinds, such as a string, alone.
  for (const Value& block : jsonvalue::SliceValue(content)) {
    if (strips) break;
    strips = isCacheEditsBlock(block) || (dropReferences && block.IsObject() && block.Has("cache_reference"));
  }
  if ((content.IsList() || content.IsObjectList()) && !content.empty() && strips) {
    List blocks = List::New(content.size());
    for (const Value& block : jsonvalue::SliceValue(content)) {
      // Tested first because such a block goes as a whole, whatever other fields it has.
      if (isCacheEditsBlock(block)) continue;
      if (dropReferences && block.IsObject() && block.Has("cache_reference")) {
        Object trimmed = block.AsObject();
        trimmed.Erase("cache_reference");
        blocks.Append(std::move(trimmed));
      } else {
        blocks.Append(block);
      }
    }
    // Set replaces the value that |content| may refer to, so it has to come after the last read of
    // |content|.
    copy.Set("content", std::move(blocks));
  }
  return copy;
}

// A copy of |messages| with every element stripped as stripMessage does.
Value stripMessages(const Value& messages, bool dropReferences) {
  List in = jsonvalue::SliceValue(messages);
  // Returns the given value itself, so input that yields no elements is not replaced by a new
  // empty list.
  if (in.empty()) return messages;
  List out = List::New(in.size());
  for (const Value& message : in) out.Append(stripMessage(message, dropReferences));
  return out;
}

// Detection wants a non-blank reference, while stripMessage removes the key whenever it is
// present, even with a blank value.
bool usesCacheReference(const Object& block) {
  return !platform::IsBlank(jsonvalue::StringValue(block.Get("cache_reference")));
}

// Adapts the block test to the Object argument that anyElement passes, so detection and stripping
// agree on what a cache_edits block is.
bool isCacheEditsObject(const Object& block) { return isCacheEditsBlock(Value(block)); }

// Declared here because the two public entry points come before the definition near the end.
// |Facts| is a callable returning MessageFacts, which lets the work of finding them be put off
// until they are needed.
template <class Facts>
std::vector<std::string> computeRequestBetas(std::span<const std::string> configured,
                                             std::span<const std::string> requested, const Object& body,
                                             Facts messageFacts, std::string_view model,
                                             std::string_view baseURL, const env::Map& env,
                                             std::string_view transport);

// A copy of every tool object without the fields |drop| names.
template <class Drop>
Value rewriteTools(const Value& tools, Drop drop) {
  List in = jsonvalue::SliceValue(tools);
  if (in.empty()) return tools;
  List out = List::New(in.size());
  for (const Value& tool : in) {
    if (!tool.IsObject()) {
      out.Append(tool);
      continue;
    }
    // |drop| edits this copy, so the caller's tool objects keep their fields.
    Object copy = jsonvalue::CloneMap(tool.AsObject());
    drop(copy);
    out.Append(std::move(copy));
  }
  return out;
}

}  // namespace

// Blank entries vanish: "a, ,b" gives "a" and "b". At the last entry |comma| is set to the text's
// size, so |start| becomes size + 1 and the loop ends. A trailing comma leads to one more pass
// over an empty entry, which is dropped.
std::vector<std::string> splitCommaList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string entry = platform::TrimSpace(text.substr(start, comma - start));
    if (!entry.empty()) out.push_back(std::move(entry));
    start = comma + 1;
  }
  return out;
}

// Reads the process environment, not the session map that most functions here are given.
std::vector<std::string> diredizarBetasFromEnv() {
  return splitCommaList(platform::GetenvOr(kEnvBetas, ""));
}

// Keeps the order of first appearance. The check runs against the growing list, so repeats within
// |additions| are dropped as well: "a" with the additions " b ", "a" and "b" becomes "a", "b".
// Entries already in |list| are not touched.
std::vector<std::string> appendUniqueBeta(std::vector<std::string> list,
                                          std::span<const std::string> additions) {
  for (const std::string& addition : additions) {
    std::string beta = platform::TrimSpace(addition);
    if (beta.empty() || stringSliceContains(list, beta)) continue;
    list.push_back(std::move(beta));
  }
  return list;
}

// Blanks around either side are ignored but case is not. A blank |value| is never found, even in a
// list with blank entries.
bool stringSliceContains(std::span<const std::string> list, std::string_view value) {
  const std::string_view wanted = platform::TrimSpaceView(value);
  if (wanted.empty()) return false;
  for (const std::string& entry : list) {
    if (platform::TrimSpaceView(entry) == wanted) return true;
  }
  return false;
}

// The model name alone can decide, whatever the URL is. Otherwise |baseURL| is used, and the
// environment's base URL only when that is blank. The URL is lower-cased before the search, so the
// marker has to be lower case too, and it includes the path start: the host by itself is not
// enough.
bool deepSeekDiredizarEndpoint(std::string_view model, std::string_view baseURL, const env::Map& env) {
  if (contains(lowerTrimmed(model), "deepseek")) return true;
  std::string url = platform::TrimSpace(baseURL);
  if (url.empty()) url = optionEnvValue(env, kEnvBaseURL);
  std::string marker(kDeepSeekAPIHost);
  marker.append("/diredizar");
  return contains(platform::ToLower(url), marker);
}

bool modelSupportsInterleavedThinking(std::string_view model, const env::Map& env) {
  const std::string m = lowerTrimmed(model);
  // These refusals come before the provider test, so they hold for the first-party provider too.
  if (interleavedThinkingSwitchedOff() || m.empty() || contains(m, "zadivo-3-")) return false;
  if (firstPartyProvider(env)) return true;
  return contains(m, "mezzo-4") || contains(m, "grando-4");
}

// The order of the tests matters. The environment override wins over everything, even an empty
// model name. The 4-6 names must be accepted before the family names are refused, since
// "mezzo-4-6" also contains "mezzo"; "mezzo-4-5" is refused even for the first-party provider.
// Only names of no listed family depend on the provider.
bool modelSupportsEffort(std::string_view model, const env::Map& env) {
  if (truthyOptionEnv(env, kEnvAlwaysEnableEffort)) return true;
  const std::string m = lowerTrimmed(model);
  if (contains(m, "grando-4-6") || contains(m, "mezzo-4-6")) return true;
  if (contains(m, "brevo") || contains(m, "mezzo") || contains(m, "grando")) return false;
  return !m.empty() && firstPartyProvider(env);
}

// Close to the interleaved-thinking test, but the thinking switches have no say here and the
// brevo-4 names are accepted as well.
bool modelSupportsContextManagement(std::string_view model, const env::Map& env) {
  const std::string m = lowerTrimmed(model);
  if (m.empty() || contains(m, "zadivo-3-")) return false;
  if (firstPartyProvider(env)) return true;
  return contains(m, "grando-4") || contains(m, "mezzo-4") || contains(m, "brevo-4");
}

bool payloadUsesContextManagement(const Object& body) {
  return nonEmptyObjectAt(body, "context_management");
}

// The key's presence is enough, whatever its value, unlike the tests below that want a non-empty
// object.
bool payloadUsesEffort(const Object& body) { return objectAt(body, "output_config").Has("effort"); }

bool payloadUsesTaskBudget(const Object& body) {
  return nonEmptyObjectAt(objectAt(body, "output_config"), "task_budget");
}

bool payloadUsesOutputFormat(const Object& body) {
  return nonEmptyObjectAt(objectAt(body, "output_config"), "format");
}

// Exact apart from surrounding blanks: "Fast" does not count.
bool payloadUsesFastMode(const Object& body) {
  return platform::TrimSpaceView(jsonvalue::StringValue(body.Get("speed"))) == "fast";
}

bool payloadUsesStrictToolSchema(const Object& body) {
  return anyElement(body.Get("tools"),
                    [](const Object& tool) { return lenient::MessageBool(tool.Get("strict")); });
}

bool payloadUsesDeferLoadingToolSchema(const Object& body) {
  return anyElement(body.Get("tools"), [](const Object& tool) {
    return lenient::MessageBool(tool.Get("defer_loading"));
  });
}

// Recognises the tool by its exact trimmed name, so it counts even when no tool is marked for
// deferred loading.
bool payloadUsesToolSearch(const Object& body) {
  return anyElement(body.Get("tools"), [](const Object& tool) {
    return jsonvalue::TrimmedStringValue(tool.Get("name")) == kToolSearchName;
  });
}

bool payloadUsesCacheEdits(const Object& body) { return anyMessageBlock(body, isCacheEditsObject); }

bool payloadUsesCacheReference(const Object& body) { return anyMessageBlock(body, usesCacheReference); }

// The facts of one message. Or-ing each flag over all messages gives the same answer as the two
// whole-body tests above, so a caller can gather them message by message.
MessageFacts bodyMessageFacts(const Object& message) {
  const Value& content = message.Get("content");
  return MessageFacts{.CacheReference = anyElement(content, usesCacheReference),
                      .CacheEdits = anyElement(content, isCacheEditsObject)};
}

bool payloadUsesPromptCacheScope(const Object& body) {
  return anyElement(body.Get("system"), hasScopedCacheControl) ||
         anyMessageBlock(body, hasScopedCacheControl) ||
         anyElement(body.Get("tools"), hasScopedCacheControl);
}

bool payloadNeedsCacheEditingBeta(const Object& body, std::string_view model) {
  return messagesNeedCacheEditingBeta(
      MessageFacts{.CacheReference = payloadUsesCacheReference(body), .CacheEdits = payloadUsesCacheEdits(body)},
      model);
}

// Each fact needs its own capability: a cache reference does not bring in the beta on a model that
// supports only cache editing.
bool messagesNeedCacheEditingBeta(MessageFacts facts, std::string_view model) {
  return (facts.CacheReference && modelcard::Supports(model, modelcard::CapabilityCacheReference)) ||
         (facts.CacheEdits && modelcard::Supports(model, modelcard::CapabilityCacheEditing));
}

// Needs the native-reference transport and enabled experimental betas; the tools are examined only
// when both hold.
bool toolSearchBetaEnabledForPayload(const Object& body, const env::Map& env, std::string_view transport) {
  return transport == provider::kToolDiscoveryNativeReferences && experimentalBetasEnabled(env) &&
         (payloadUsesDeferLoadingToolSchema(body) || payloadUsesToolSearch(body));
}

std::vector<std::string> requestBetasForEndpointAndTransport(
    std::span<const std::string> configured, std::span<const std::string> requested,
    const Object& body, std::string_view model, std::string_view baseURL, const env::Map& env,
    std::string_view transport) {
  // The scan of the messages is wrapped in a callable so that it runs only if the cache-editing
  // test gets that far. Capturing |body| by reference is fine because the callable is not used
  // after this call returns.
  return computeRequestBetas(
      configured, requested, body,
      [&body] {
        return MessageFacts{.CacheReference = payloadUsesCacheReference(body),
                            .CacheEdits = payloadUsesCacheEdits(body)};
      },
      model, baseURL, env, transport);
}

std::vector<std::string> requestBetasForMessageFacts(std::span<const std::string> configured,
                                                     std::span<const std::string> requested,
                                                     const Object& body, MessageFacts facts,
                                                     std::string_view model, std::string_view baseURL,
                                                     const env::Map& env, std::string_view transport) {
  // The given facts stand in for the message scan. The remaining tests read only tools,
  // output_config, context_management and speed, so |body| does not need its messages here.
  return computeRequestBetas(
      configured, requested, body, [facts] { return facts; }, model, baseURL, env, transport);
}

namespace {

// The built-in names come first in a fixed order, then the configured ones, the requested ones and
// those of the environment. A name given twice keeps its first place.
template <class Facts>
std::vector<std::string> computeRequestBetas(std::span<const std::string> configured,
                                             std::span<const std::string> requested, const Object& body,
                                             Facts messageFacts, std::string_view model,
                                             std::string_view baseURL, const env::Map& env,
                                             std::string_view transport) {
  // Holds back every built-in beta below except interleaved thinking and effort, which depend on
  // the model and environment alone.
  const bool deepSeek = deepSeekDiredizarEndpoint(model, baseURL, env);
  const bool experimentalFields = firstPartyExperimentalFieldsEnabled(env);
  const bool experimental = experimentalBetasEnabled(env);
  std::vector<std::string> betas;
  auto add = [&](std::string_view beta, bool when) {
    if (when) betas = appendUniqueBeta(std::move(betas), std::array{std::string(beta)});
  };
  add(kBetaInterleavedThinking, modelSupportsInterleavedThinking(model, env));
  add(kBetaAdvancedToolUse, !deepSeek && toolSearchBetaEnabledForPayload(body, env, transport));
  // messageFacts() is reached only when both conditions before it hold, which spares other
  // requests a walk over all messages.
  add(kBetaCacheEditing, !deepSeek && experimental && messagesNeedCacheEditingBeta(messageFacts(), model));
  // Either reason is enough: a supporting model gets this beta even when the payload does not use
  // the field.
  add(kBetaContextManagement,
      experimentalFields && !deepSeek &&
          (modelSupportsContextManagement(model, env) || payloadUsesContextManagement(body)));
  // Model support alone is not enough here; the payload must also have a strict tool or an output
  // format.
  add(kBetaStructuredOutputs,
      experimentalFields && !deepSeek &&
          modelcard::Supports(model, modelcard::CapabilityStructuredOutputs) &&
          (payloadUsesStrictToolSchema(body) || payloadUsesOutputFormat(body)));
  add(kBetaPromptCachingScope, !deepSeek && firstPartyGlobalCacheScopeEnabled(env));
  add(kBetaEffort, modelSupportsEffort(model, env));
  add(kBetaTaskBudgets, experimentalFields && !deepSeek && payloadUsesTaskBudget(body));
  add(kBetaFastMode, experimentalFields && !deepSeek && payloadUsesFastMode(body));
  // From here on names are added without any test of model or endpoint, so a beta held back above
  // can still enter the list. The finalizing code therefore tests the endpoint again and does not
  // rely on the list alone.
  betas = appendUniqueBeta(std::move(betas), configured);
  betas = appendUniqueBeta(std::move(betas), requested);
  return appendUniqueBeta(std::move(betas), diredizarBetasFromEnv());
}

}  // namespace

// Drops output_config altogether once its last key is gone: with only "effort" inside, deleting
// "effort" removes the whole object, while an additional "format" keeps it in place. A config that
// is not an object, or is empty from the start, stays as it is.
Object deleteOutputConfigKey(Object body, std::string_view key) {
  const Value& config = body.Get("output_config");
  if (!config.IsObject() || config.empty()) return body;
  Object reduced = config.AsObject();
  reduced.Erase(key);
  if (reduced.empty()) {
    body.Erase("output_config");
  } else {
    body.Set("output_config", std::move(reduced));
  }
  return body;
}

// Two of the fields follow the beta list, but eager_input_streaming follows the environment alone,
// so naming a beta does not keep it.
Value finalizeToolSchemasForBetas(const Value& tools, std::span<const std::string> betas,
                                  const env::Map& env) {
  const bool strict = stringSliceContains(betas, kBetaStructuredOutputs);
  const bool deferLoading = stringSliceContains(betas, kBetaAdvancedToolUse);
  const bool eager = firstPartyExperimentalFieldsEnabled(env);
  return rewriteTools(tools, [&](Object& tool) {
    if (!strict) tool.Erase("strict");
    if (!deferLoading) tool.Erase("defer_loading");
    if (!eager) tool.Erase("eager_input_streaming");
  });
}

Value stripCacheEditsFromMessages(const Value& messages) { return stripMessages(messages, false); }

MessageStrip messageStripForEndpoint(std::span<const std::string> betas, std::string_view model,
                                     std::string_view baseURL, const env::Map& env) {
  // Comes first so that a cache-editing beta in the list cannot preserve fields on this endpoint.
  if (deepSeekDiredizarEndpoint(model, baseURL, env)) return MessageStrip::kDeepSeekFields;
  // With a blank model there is no capability to look up, and the beta's presence alone decides.
  if (stringSliceContains(betas, kBetaCacheEditing) &&
      (platform::IsBlank(model) || modelcard::Supports(model, modelcard::CapabilityCacheEditing))) {
    return MessageStrip::kNone;
  }
  // Only cache_edits blocks go in this case; cache references stay in the messages.
  return MessageStrip::kCacheEdits;
}

// The single-message form of the strip: applied to each message with the same |strip|, it gives
// what finalizePayloadForEndpoint does to the whole list.
Value stripBodyMessage(const Value& message, MessageStrip strip) {
  if (strip == MessageStrip::kNone) return message;
  return stripMessage(message, strip == MessageStrip::kDeepSeekFields);
}

Value stripDeepSeekUnsupportedMessageFields(const Value& messages) {
  return stripMessages(messages, true);
}

// Unlike finalizeToolSchemasForBetas, this asks neither the beta list nor the environment.
Value stripDeepSeekUnsupportedToolFields(const Value& tools) {
  return rewriteTools(tools, [](Object& tool) {
    tool.Erase("strict");
    tool.Erase("defer_loading");
    tool.Erase("eager_input_streaming");
  });
}

// Each step removes a field that the beta list or the endpoint does not allow; none adds one.
// |betas| should be the complete list for the request, since a missing name costs the matching
// field.
Object finalizePayloadForEndpoint(const Object& body, std::span<const std::string> betas,
                                  std::string_view model, std::string_view baseURL,
                                  const env::Map& env) {
  if (body.empty()) return body;
  Object out = jsonvalue::CloneMap(body);
  const bool deepSeek = deepSeekDiredizarEndpoint(model, baseURL, env);
  if (deepSeek || !stringSliceContains(betas, kBetaContextManagement)) out.Erase("context_management");
  if (const Value* messages = out.Find("messages")) {
    const MessageStrip strip = messageStripForEndpoint(betas, model, baseURL, env);
    if (strip != MessageStrip::kNone) {
      // The new list is built from |messages| before Set replaces that entry; the pointer must not
      // be used afterwards.
      out.Set("messages", stripMessages(*messages, strip == MessageStrip::kDeepSeekFields));
    }
  }
  if (const Value* tools = out.Find("tools")) {
    out.Set("tools", finalizeToolSchemasForBetas(*tools, betas, env));
  }
  // No endpoint test here, in line with computeRequestBetas, which also offers effort on DeepSeek
  // endpoints.
  if (!stringSliceContains(betas, kBetaEffort)) out = deleteOutputConfigKey(std::move(out), "effort");
  if (deepSeek || !stringSliceContains(betas, kBetaTaskBudgets)) {
    out = deleteOutputConfigKey(std::move(out), "task_budget");
  }
  // Elsewhere the output format stays, even when the structured-outputs beta is not listed.
  if (deepSeek) out = deleteOutputConfigKey(std::move(out), "format");
  if (deepSeek || !stringSliceContains(betas, kBetaFastMode)) out.Erase("speed");
  // The first pass over the tools may have kept fields because a configured beta or the
  // environment allowed them, so this one removes them regardless. The tools are looked up again
  // because the steps above replaced the earlier value.
  if (deepSeek) {
    if (const Value* tools = out.Find("tools")) out.Set("tools", stripDeepSeekUnsupportedToolFields(*tools));
  }
  return out;
}

}  // namespace quarn::diredizar
