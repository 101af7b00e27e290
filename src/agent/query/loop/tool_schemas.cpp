/*
 * Decides how a request offers its tools to the model and turns tool definitions into the
 * provider's form. toolExposureForRequest picks between sending everything inline and leaving
 * deferred tools to be found by search; the filters then cut the pool to match, and
 * buildModelToolsWithOptions converts what is left. Converted definitions live in a cache owned by
 * the caller, without anything that depends on the exposure; toolSchemaWithRequestOverlays adds
 * that to a copy each time. Options must therefore carry the chosen exposure before the build
 * starts.
 */
#include "agent/query/loop/tool_schemas.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "agent/query/loop/request_builder.h"
#include "agent/query/loop/request_helpers.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "protocol/lenient/readers.h"
#include "tool/catalog/catalog.h"
#include "provider/modelcard/modelcard.h"

namespace quarn::loop {

// Takes the place of the search tool's own description under schema promotion, where a matched
// tool becomes callable only once the next request carries its schema.
const std::string_view kToolSearchPromotionDescription =
    "Searches deferred tools without loading every tool schema into every model request.\n\n"
    "Deferred tool names are listed in <available-deferred-tools>. Query with an exact selection "
    "(\"select:Read,Edit\"), keywords, or required terms prefixed by \"+\". After a "
    "successful search the full schema of every matched tool is loaded into the next model "
    "request; then call the matched tool directly by its exact name, not through a search, "
    "executor or dispatcher.";

namespace {

constexpr std::string_view kSourceMCP = "mcp";

bool experimentalOff(const env::Map& env) {
  return env::LookupTruthy(env, kEnvDisableExperimentalBetas);
}

}  // namespace

bool hasToolSearch(const std::vector<tool::Definition>& pool) {
  return std::any_of(pool.begin(), pool.end(), [](const auto& t) {
    return platform::TrimSpaceView(t.Name) == kToolSearchToolName;
  });
}

// The order of the tests matters. The search tool is never deferred, as nothing could then find
// the others; the always-load annotation beats both reasons to defer; and an MCP tool is deferred
// even when its own Deferred flag is false.
bool isDeferredModelTool(const tool::Definition& tool) {
  std::string_view name = platform::TrimSpaceView(tool.Name);
  if (name.empty() || name == kToolSearchToolName) return false;
  if (lenient::MessageBool(tool.Annotations.Get(tool::kAnnotationAlwaysLoad))) return false;
  if (platform::TrimSpaceView(tool.Source) == kSourceMCP) return true;
  return tool.Deferred;
}

// Any one of the three switches it on; an annotation set to false does not cancel the Strict
// field.
bool toolStrictEnabled(const tool::Definition& tool) {
  return tool.Strict || lenient::MessageBool(tool.Annotations.Get(tool::kAnnotationStrict)) ||
         lenient::MessageBool(tool.Annotations.Get(tool::kAnnotationStrictShort));
}

std::vector<tool::Definition> filterDeferredModelTools(const std::vector<tool::Definition>& pool,
                                                       const std::vector<std::string>& activated) {
  // Without a search tool the model could not discover anything, so the pool is returned whole,
  // deferred tools included.
  if (pool.empty() || !hasToolSearch(pool)) return pool;
  std::set<std::string, std::less<>> active;
  for (const auto& n : activated)
    if (auto t = platform::TrimSpace(n); !t.empty()) active.insert(t);
  std::vector<tool::Definition> out;
  // Walks the pool, not the activated names, so a discovered tool appears at its pool position and
  // an activated name that is no longer in the pool is ignored.
  for (const auto& t : pool)
    if (!isDeferredModelTool(t) || active.contains(platform::TrimSpaceView(t.Name))) out.push_back(t);
  return out;
}

std::vector<tool::Definition> filterToolDiscoveryModelTools(
    const std::vector<tool::Definition>& pool) {
  std::vector<tool::Definition> out;
  for (const auto& t : pool)
    if (platform::TrimSpaceView(t.Name) != kToolSearchToolName) out.push_back(t);
  return out;
}

// Returns the schema as a map and as raw JSON text, either of which may be empty. The tool's own
// raw text comes first, then its plain map if it has no ModelInputSchema function, and otherwise
// what that function produces.
std::pair<jsonvalue::Object, std::string> toolInputSchema(const tool::Definition& tool) {
  if (!tool.InputJSONSchema.empty()) return {jsonvalue::CloneMap(tool.InputSchema), tool.InputJSONSchema};
  if (!tool.ModelInputSchema) return {jsonvalue::CloneMap(tool.InputSchema), ""};
  auto schema = tool.ModelInputSchema();
  return {schema.Map(), schema.RawJSON().value_or("")};
}

int64_t deferredToolDescriptionChars(const std::vector<tool::Definition>& pool,
                                     const ToolSchemaOptions&) {
  int64_t total = 0;
  for (const auto& t : pool) {
    if (!isDeferredModelTool(t)) continue;
    total += static_cast<int64_t>(platform::TrimSpaceView(t.Name).size() + t.Description.size());
    auto [object, raw] = toolInputSchema(t);
    // Raw text and map describe the same schema, so just one is counted; a map that cannot be
    // encoded adds nothing.
    if (!raw.empty()) {
      total += static_cast<int64_t>(raw.size());
    } else if (!object.empty()) {
      if (auto encoded = jsonvalue::Encode(object)) total += static_cast<int64_t>(encoded->size());
    }
  }
  return total;
}

// Turns a share of the context window into characters, at 2.5 for each token. With a window of
// 200000 and a percentage of 10, that is 20000 tokens and a threshold of 50000. A window below 1
// counts as 200000.
int64_t autoToolSearchCharThreshold(const ToolSchemaOptions& options) {
  int64_t window = options.ContextWindow < 1 ? 200000 : options.ContextWindow;
  double pct = static_cast<double>(catalog::ToolSearchAutoPercentage(options.Env));
  double tokens = std::floor(pct / 100.0 * static_cast<double>(window));
  return static_cast<int64_t>(2.5 * tokens);
}

bool toolSearchAllowedForRequest(const std::vector<tool::Definition>& pool,
                                 const ToolSchemaOptions& options) {
  std::string mode = catalog::ToolSearchModeForEnv(options.Env);
  if (mode == kToolSearchModeStandard) return false;
  // Any mode other than standard and auto allows search without measuring. In auto mode, search
  // starts once the deferred tools' text reaches the threshold.
  if (mode != kToolSearchModeAuto) return true;
  return deferredToolDescriptionChars(pool, options) >= autoToolSearchCharThreshold(options);
}

std::string toolExposureForRequest(const std::vector<tool::Definition>& pool,
                                   const ToolSchemaOptions& options,
                                   const std::vector<const provider::Client*>& clients) {
  if (!hasToolSearch(pool) || !toolSearchAllowedForRequest(pool, options))
    return std::string(kToolExposureInline);
  std::string transport(provider::kToolDiscoverySchemaPromotion);
  // Only the first client is asked. With no client, schema promotion stands.
  if (!clients.empty() && clients.front()) transport = provider::ResolveToolDiscoveryTransport(clients.front());
  // Native references need both the client's transport and a model card that says supported; an
  // unknown model falls back to schema promotion.
  if (transport == provider::kToolDiscoveryNativeReferences &&
      modelcard::SupportFor(options.Model, modelcard::CapabilityNativeToolReferences) ==
          modelcard::SupportSupported)
    return std::string(provider::kToolDiscoveryNativeReferences);
  return std::string(provider::kToolDiscoverySchemaPromotion);
}

// Used on the way into the cache and on the way out, so that the maps in a definition handed to a
// request are not those of the cached entry.
provider::ToolDefinition cloneProviderToolDefinition(const provider::ToolDefinition& tool) {
  provider::ToolDefinition out = tool;
  out.InputSchema = jsonvalue::CloneMap(tool.InputSchema);
  out.CacheControl = jsonvalue::CloneMap(tool.CacheControl);
  out.InputJSONSchema = std::string(tool.InputJSONSchema.data(), tool.InputJSONSchema.size());
  return out;
}

// A changed description or schema gives a new key, so an old entry is not reused. The length keeps
// pairs apart: "ab" with "c" gives "2:abc", while "a" with "bc" gives "1:abc".
std::string toolSchemaCacheKey(const tool::Definition& tool) {
  std::string schema = tool.InputJSONSchema;
  if (schema.empty()) schema = jsonvalue::Encode(tool.InputSchema).value_or("");
  std::string description = tool.Description;
  // Lengths first, so no two different pairs hash the same bytes.
  std::string material = std::to_string(description.size()) + ":" + description + schema;
  return platform::TrimSpace(tool.Name) + ":" + platform::SHA256Hex(material);
}

std::optional<provider::ToolDefinition> toolToAPISchemaWithCache(
    ToolSchemaCache& cache, const ToolSchemaOptions& options, const tool::Definition& tool) {
  std::string name = platform::TrimSpace(tool.Name);
  if (name.empty()) return std::nullopt;
  std::string key = toolSchemaCacheKey(tool);
  provider::ToolDefinition base;
  if (auto it = cache.find(key); it != cache.end()) {
    base = cloneProviderToolDefinition(it->second);
  } else {
    auto [object, raw] = toolInputSchema(tool);
    // A tool without any schema is sent as an object with no properties, so the definition still
    // carries a valid input schema.
    if (object.empty() && raw.empty())
      object = jsonvalue::Object{{"type", "object"}, {"properties", jsonvalue::Object::New()}};
    base.Name = name;
    base.Description = tool.Description;
    base.InputSchema = std::move(object);
    base.InputJSONSchema = std::move(raw);
    bool off = experimentalOff(options.Env);
    base.Strict = toolStrictEnabled(tool) && !off &&
                  modelcard::SupportFor(options.Model, modelcard::CapabilityStructuredOutputs) ==
                      modelcard::SupportSupported;
    base.EagerInputStreaming = env::LookupTruthy(options.Env, kEnvFineGrainedToolStreaming) &&
                               !off && FirstPartyProviderEnabled(options.Env);
    // Stored before the overlays are applied; otherwise one request's exposure would leak into
    // later ones through the cache.
    cache.emplace(key, cloneProviderToolDefinition(base));
  }
  // Runs on cache hits as well as misses, because exposure can differ between requests that share
  // an entry.
  return toolSchemaWithRequestOverlays(options, std::move(base), tool);
}

provider::ToolDefinition toolSchemaWithRequestOverlays(const ToolSchemaOptions& options,
                                                       provider::ToolDefinition definition,
                                                       const tool::Definition& tool) {
  if (options.Exposure == provider::kToolDiscoveryNativeReferences && isDeferredModelTool(tool))
    definition.DeferLoading = true;
  if (options.Exposure == provider::kToolDiscoverySchemaPromotion &&
      platform::TrimSpaceView(definition.Name) == kToolSearchToolName)
    definition.Description = std::string(kToolSearchPromotionDescription);
  // Must stay last: it clears the DeferLoading set just above, and also the flags of a cached
  // definition.
  if (experimentalOff(options.Env)) {
    definition.Strict = false;
    definition.EagerInputStreaming = false;
    definition.DeferLoading = false;
  }
  return definition;
}

// Keeps the pool's order. Tools with a blank name are left out, so the result can be shorter than
// the pool.
std::vector<provider::ToolDefinition> buildModelToolsWithOptions(
    const std::vector<tool::Definition>& pool, ToolSchemaCache& cache,
    const ToolSchemaOptions& options) {
  std::vector<provider::ToolDefinition> out;
  for (const auto& t : pool)
    if (auto def = toolToAPISchemaWithCache(cache, options, t)) out.push_back(std::move(*def));
  return out;
}

}  // namespace quarn::loop
