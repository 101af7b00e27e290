#include "provider/diredizar/payload.h"

#include <algorithm>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "provider/diredizar/betas.h"
#include "provider/diredizar/internal.h"
#include "provider/diredizar/ordered_json.h"
#include "provider/diredizar/prompt_cache.h"

namespace quarn::diredizar {

namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kOneMillionSuffix = "[1m]";
constexpr std::string_view kDefaultLargeModel = "zadivo-grando-4-6";
constexpr std::string_view kDefaultImageMIMEType = "image/png";
constexpr int64_t kDefaultMaxTokens = 4096;

// A JSON round trip: typed records become plain objects; nullopt when the
// value cannot be written or read back.
std::optional<Value> roundTrip(const Value& v) {
  auto text = jsonvalue::Encode(v);
  if (!text) return std::nullopt;
  auto decoded = jsonvalue::DecodeStrict(*text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string normalizeDiredizarImageMIMEType(std::string_view mime) {
  std::string_view base = mime.substr(0, mime.find(';'));
  std::string out = platform::ToLower(platform::TrimSpaceView(base));
  if (out.empty()) return std::string(kDefaultImageMIMEType);
  return out;
}

Value encodeMessageContent(const Value& content) {
  // Only typed values change in the round trip; a plain tree is its own
  // JSON form, and every request meets the whole conversation here.
  if (jsonvalue::IsPlainJSON(content)) return normalizeDiredizarContentValue(content);
  Value copy = jsonvalue::CloneValue(content);
  if (auto plain = roundTrip(copy)) copy = std::move(*plain);
  return normalizeDiredizarContentValue(copy);
}

std::vector<Object> encodeMessages(const std::vector<provider::Message>& messages) {
  std::vector<Object> out;
  out.reserve(messages.size());
  for (const provider::Message& message : messages) {
    if (Object entry = encodeBodyMessage(message); entry.IsPresent()) out.push_back(std::move(entry));
  }
  return out;
}

Value encodeInputSchema(const provider::ToolDefinition& tool) {
  if (!tool.InputJSONSchema.empty()) return RawJSONValue(tool.InputJSONSchema);
  if (!tool.InputSchema.empty()) return jsonvalue::CloneMap(tool.InputSchema);
  return Object{{"type", "object"}, {"properties", Object::New()}};
}

List encodeTools(const std::vector<provider::ToolDefinition>& tools) {
  List out = List::New(tools.size());
  for (const provider::ToolDefinition& tool : tools) {
    std::string name = platform::TrimSpace(tool.Name);
    if (name.empty()) continue;
    Object entry = Object::New(7);
    entry.Set("name", std::move(name));
    entry.Set("description", tool.Description);
    entry.Set("input_schema", encodeInputSchema(tool));
    if (tool.Strict) entry.Set("strict", true);
    if (tool.EagerInputStreaming) entry.Set("eager_input_streaming", true);
    if (tool.DeferLoading) entry.Set("defer_loading", true);
    if (!tool.CacheControl.empty()) entry.Set("cache_control", jsonvalue::CloneMap(tool.CacheControl));
    out.Append(std::move(entry));
  }
  return out;
}

// A tool that is not deferred and whose name begins with "mcp__".
bool hasRenderingMCPTool(const std::vector<provider::ToolDefinition>& tools) {
  return std::any_of(tools.begin(), tools.end(), [](const provider::ToolDefinition& tool) {
    return !tool.DeferLoading && platform::TrimSpaceView(tool.Name).starts_with("mcp__");
  });
}

Value addToolResultIDCompatibilityToValue(const Value& value) {
  if (value.IsList() || value.IsObjectList()) {
    List in = jsonvalue::SliceValue(value);
    List out = List::New(in.size());
    for (const Value& element : in) out.Append(addToolResultIDCompatibilityToValue(element));
    return out;
  }
  if (!value.IsObject()) return value;
  Object copy = jsonvalue::CloneMap(value.AsObject());
  const std::string type = jsonvalue::TrimmedStringValue(copy.Get("type"));
  const std::string toolUseID = jsonvalue::TrimmedStringValue(copy.Get("tool_use_id"));
  if (platform::EqualFold(type, "tool_result") && !toolUseID.empty() &&
      jsonvalue::TrimmedStringValue(copy.Get("id")).empty()) {
    copy.Set("id", toolUseID);
  }
  if (const Value* content = copy.Find("content")) {
    copy.Set("content", addToolResultIDCompatibilityToValue(*content));
  }
  return copy;
}

void addToolResultIDCompatibility(std::vector<Object>& messages) {
  for (Object& message : messages) addToolResultIDCompatibilityToMessage(message);
}

Object outputFormatParamFromRequest(const provider::Request& request) {
  if (!request.OutputFormat || request.OutputFormat->Schema.empty()) return Object();
  std::string type = platform::TrimSpace(request.OutputFormat->Type);
  if (type.empty()) type = "json_schema";
  return Object{{"type", std::move(type)}, {"schema", jsonvalue::CloneMap(request.OutputFormat->Schema)}};
}

Object outputConfigFromRequest(const provider::Request& request, std::string_view model,
                               const env::Map& env) {
  Object config;
  const std::string effort = normalizedEffort(request.Effort);
  if (!effort.empty() && modelSupportsEffort(model, env)) config.Set("effort", effort);
  if (request.TaskBudget && request.TaskBudget->Total > 0) {
    Object budget = Object::New(3);
    budget.Set("type", "tokens");
    budget.Set("total", Value::Int64(request.TaskBudget->Total));
    if (request.TaskBudget->Remaining) {
      budget.Set("remaining", Value::Int64(std::max<int64_t>(0, *request.TaskBudget->Remaining)));
    }
    config.Set("task_budget", std::move(budget));
  }
  if (Object format = outputFormatParamFromRequest(request); !format.empty()) {
    config.Set("format", std::move(format));
  }
  return config;
}

// The body's output_config with every member of |defaults| it lacks.
Object mergeOutputConfigDefaults(const Value& current, const Object& defaults) {
  Object merged = current.IsObject() && !current.empty() ? jsonvalue::CloneMap(current.AsObject())
                                                         : Object::New();
  for (const jsonvalue::Member& member : defaults) {
    if (!merged.Has(member.key)) merged.Set(member.key, member.value);
  }
  return merged;
}

// The non-empty JSON object held by |name|, Env first.
Object jsonObjectFromEnv(const env::Map& env, std::string_view name) {
  const std::string text = env::FirstNonEmpty(env, {name});
  if (text.empty()) return Object();
  auto decoded = jsonvalue::DecodeStrict(text);
  if (!decoded || !decoded->IsObject() || decoded->empty()) return Object();
  return decoded->AsObject();
}

void applyExtraMetadata(Object& body, const Object& extra) {
  if (extra.empty()) return;
  const Value& current = body.Get("metadata");
  Object metadata = current.IsObject() ? jsonvalue::CloneMap(current.AsObject()) : Object::New();
  Object merged = jsonvalue::CloneMap(extra);
  if (const Value& userID = metadata.Get("user_id"); userID.IsString()) {
    if (auto decoded = jsonvalue::DecodeStrict(userID.AsString()); decoded && decoded->IsObject()) {
      for (const jsonvalue::Member& member : decoded->Members()) merged.Set(member.key, member.value);
    }
  }
  auto text = jsonvalue::Encode(merged, jsonvalue::WriteOptions{.EscapeHTML = true});
  if (!text) return;
  metadata.Set("user_id", std::move(*text));
  body.Set("metadata", std::move(metadata));
}

}  // namespace

Object encodeBodyMessage(const provider::Message& message) {
  std::string role = platform::TrimSpace(message.Role);
  if (role.empty()) return Object();
  Object entry = Object::New(2);
  entry.Set("role", std::move(role));
  entry.Set("content", encodeMessageContent(message.Content));
  return entry;
}

void addToolResultIDCompatibilityToMessage(Object& message) {
  Object copy = jsonvalue::CloneMap(message);
  if (const Value* content = copy.Find("content")) {
    copy.Set("content", addToolResultIDCompatibilityToValue(*content));
  }
  message = std::move(copy);
}

std::string normalizedEffort(std::string_view effort) {
  std::string e = platform::ToLower(platform::TrimSpaceView(effort));
  if (e == "low" || e == "medium" || e == "high" || e == "max") return e;
  if (e == "xhigh") return "max";
  return {};
}

std::string normalizedSpeed(std::string_view speed) {
  return platform::ToLower(platform::TrimSpaceView(speed)) == "fast" ? "fast" : "";
}

bool isLegacyGrandoFirstParty(std::string_view model) {
  const std::string m = platform::ToLower(platform::TrimSpaceView(model));
  return m == "zadivo-grando-4-0" || m == "zadivo-grando-4-1" || m == "zadivo-grando-4-20250514" ||
         m == "zadivo-grando-4-1-20250805";
}

std::string normalizeRequestModel(const Options& options, std::string_view model) {
  std::string trimmed = platform::TrimSpace(model);
  if (trimmed.empty() || options.DisableLegacyModelRemap ||
      !isFirstPartyDiredizarBaseURL(options.BaseURL)) {
    return trimmed;
  }
  std::string_view rest = trimmed;
  const bool oneMillion = rest.ends_with(kOneMillionSuffix);
  if (oneMillion) rest.remove_suffix(kOneMillionSuffix.size());
  if (!isLegacyGrandoFirstParty(rest)) return trimmed;
  std::string replacement = platform::TrimSpace(options.DefaultLargeModel);
  if (replacement.empty()) replacement = kDefaultLargeModel;
  if (oneMillion) replacement.append(kOneMillionSuffix);
  return replacement;
}

bool requiresToolResultIDCompatibility(std::string_view baseURL) {
  if (const DefinedBool forced = definedBoolEnv(kEnvToolResultIDCompat); forced.Defined) {
    return forced.Value;
  }
  std::string_view trimmed = platform::TrimSpaceView(baseURL);
  if (trimmed.empty()) trimmed = kOfficialBaseURL;
  auto url = platform::ParseURL(trimmed);
  if (!url) return false;
  const std::string host = platform::ToLower(platform::TrimSpaceView(url->Hostname()));
  std::string domainSuffix = ".";
  domainSuffix.append(kGLMDomain);
  return host == kGLMAPIHost || host.ends_with(domainSuffix);
}

Value normalizeDiredizarContentValue(const Value& content) {
  if (!content.IsList() && !content.IsObjectList()) return content;
  List in = jsonvalue::SliceValue(content);
  // An unchanged plain list is kept (shared nodes compare equal at once);
  // the copy starts at the first block that changes.
  List out;
  bool copying = !content.IsList();
  if (copying) out = List::New(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    Value normalized = normalizeDiredizarContentBlock(in.At(i));
    if (!copying) {
      if (normalized == in.At(i)) continue;
      out = List::New(in.size());
      for (size_t j = 0; j < i; ++j) out.Append(in.At(j));
      copying = true;
    }
    out.Append(std::move(normalized));
  }
  if (!copying) return content;
  return out;
}

Value normalizeDiredizarContentBlock(const Value& block) {
  Object object;
  if (auto m = jsonvalue::AnyMap(block); m && m->IsPresent()) {
    object = std::move(*m);
  } else if (auto plain = roundTrip(block); plain && plain->IsObject()) {
    object = plain->AsObject();
  }
  if (object.empty()) return block;
  const std::string type = jsonvalue::TrimmedStringValue(object.Get("type"));
  if (type == "image") {
    const Value& source = object.Get("source");
    if (!source.IsObject() || source.empty()) {
      if (std::string url = jsonvalue::TrimmedStringValue(object.Get("url")); !url.empty()) {
        Object copy = jsonvalue::CloneMap(object);
        copy.Erase("url");
        copy.Set("source", Object{{"type", "url"}, {"url", std::move(url)}});
        return copy;
      }
      if (const Value& data = object.Get("data"); data.IsString() && !data.AsString().empty()) {
        const std::string mime = normalizeDiredizarImageMIMEType(jsonvalue::FirstNonBlankString(
            Value(jsonvalue::TrimmedStringValue(object.Get("mime_type"))),
            Value(jsonvalue::TrimmedStringValue(object.Get("mimeType")))));
        Object copy = jsonvalue::CloneMap(object);
        Value dataCopy = data;
        copy.Erase("data");
        copy.Erase("mime_type");
        copy.Erase("mimeType");
        copy.Set("source",
                 Object{{"type", "base64"}, {"media_type", mime}, {"data", std::move(dataCopy)}});
        return copy;
      }
    }
    return object;
  }
  if (type == "tool_result") {
    if (const Value* content = object.Find("content")) {
      Object copy = jsonvalue::CloneMap(object);
      copy.Set("content", normalizeDiredizarContentValue(*content));
      return copy;
    }
  }
  return object;
}

PromptCacheOptions payloadPromptCacheOptions(const Options& options, const provider::Request& request) {
  PromptCacheOptions cache = promptCacheOptionsFromRequest(request);
  cache.GlobalScope = firstPartyGlobalCacheScopeEnabled(options.Env);
  return cache;
}

platform::Result<Object> buildPayloadWithStream(const Options& options, const provider::Request& request,
                                                bool stream) {
  const PromptCacheOptions cache = payloadPromptCacheOptions(options, request);
  std::vector<Object> messages = encodeMessages(request.Messages);
  addMessageCacheBreakpoints(messages, cache);
  if (requiresToolResultIDCompatibility(options.BaseURL)) addToolResultIDCompatibility(messages);
  return buildPayloadAround(options, request, stream, cache, std::move(messages));
}

platform::Result<Object> buildPayloadAround(const Options& options, const provider::Request& request,
                                            bool stream, const PromptCacheOptions& cache,
                                            std::vector<Object> messages) {
  const std::string model = normalizeRequestModel(options, request.Model);
  if (model.empty()) return platform::Fail("provider: model is required");

  Object body = Object::New(16);
  body.Set("model", model);
  body.Set("max_tokens", Value::Int64(request.MaxTokens > 0 ? request.MaxTokens : kDefaultMaxTokens));
  body.Set("messages", Value::ObjectListOf(std::move(messages)));
  if (stream) body.Set("stream", true);

  const bool rendering = cache.GlobalScope && hasRenderingMCPTool(request.Tools);
  std::vector<Object> system = encodeSystemPrompt(request.System, request.SystemBlocks, rendering, cache);
  if (!system.empty()) body.Set("system", Value::ObjectListOf(std::move(system)));

  if (!request.Tools.empty()) body.Set("tools", encodeTools(request.Tools));

  if (request.Thinking) {
    std::string type = platform::TrimSpace(request.Thinking->Type);
    if (type.empty()) type = "enabled";
    Object thinking = Object::New(2);
    thinking.Set("type", std::move(type));
    if (request.Thinking->BudgetTokens > 0) {
      thinking.Set("budget_tokens", Value::Int64(request.Thinking->BudgetTokens));
    }
    body.Set("thinking", std::move(thinking));
  } else {
    body.Set("temperature", 1);
  }

  if (!request.Metadata.empty()) body.Set("metadata", jsonvalue::CloneMap(request.Metadata));
  if (!request.ContextManagement.empty()) {
    body.Set("context_management", jsonvalue::CloneMap(request.ContextManagement));
  }

  applyExtraMetadata(body, jsonObjectFromEnv(options.Env, kEnvExtraMetadata));

  for (const jsonvalue::Member& member : jsonObjectFromEnv(options.Env, kEnvExtraBody)) {
    body.Set(member.key, member.value);
  }

  if (Object config = outputConfigFromRequest(request, model, options.Env); !config.empty()) {
    body.Set("output_config", mergeOutputConfigDefaults(body.Get("output_config"), config));
  }

  if (normalizedSpeed(request.Speed) == "fast") body.Set("speed", "fast");
  return body;
}


}  // namespace quarn::diredizar
