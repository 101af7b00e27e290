#include "provider/diredizar/prompt_cache.h"

#include <algorithm>
#include <array>

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "provider/diredizar/internal.h"
#include "provider/diredizar/options.h"
#include "provider/modelcard/modelcard.h"

namespace quarn::diredizar {

namespace {

using jsonvalue::List;
using jsonvalue::Object;
using jsonvalue::Value;

constexpr std::string_view kSystemJoiner = "\n\n";

struct DisableRule {
  std::string_view family;  // empty: every model
  bool defaultsOnly;        // only the family's default models
  std::string_view variable;
};

// In order; the first rule that holds gives "env:" and its variable.
constexpr std::array kDisableRules = {
    DisableRule{"", false, "QUARN_DISABLE_PROMPT_CACHING"},
    DisableRule{"", false, "DISABLE_PROMPT_CACHING"},
    DisableRule{"brevo", false, "QUARN_DISABLE_PROMPT_CACHING_BREVO"},
    DisableRule{"brevo", true, "DISABLE_PROMPT_CACHING_BREVO"},
    DisableRule{"mezzo", false, "QUARN_DISABLE_PROMPT_CACHING_MEZZO"},
    DisableRule{"mezzo", true, "DISABLE_PROMPT_CACHING_MEZZO"},
    DisableRule{"grando", false, "QUARN_DISABLE_PROMPT_CACHING_GRANDO"},
    DisableRule{"grando", true, "DISABLE_PROMPT_CACHING_GRANDO"},
};

bool allowsCachedMicrocompact(std::string_view source) {
  return source == kReplMainThread ||
         (source.starts_with(kReplMainThread) && source.substr(kReplMainThread.size()).starts_with(":"));
}

Object textBlock(std::string text) {
  Object block = Object::New(3);
  block.Set("type", "text");
  block.Set("text", std::move(text));
  return block;
}

// Texts joined with "\n\n"; nullopt when the result is blank.
std::optional<std::string> joined(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(kSystemJoiner);
    out.append(texts[i]);
  }
  if (platform::IsBlank(out)) return std::nullopt;
  return out;
}

std::string_view blockType(const Value& block) {
  return platform::TrimSpaceView(block.Get("type").AsString());
}

}  // namespace

Object PromptCacheOptions::cacheControl(std::string_view scope) const {
  Object marker = Object::New(3);
  marker.Set("type", "ephemeral");
  if (!TTL.empty()) marker.Set("ttl", TTL);
  if (!scope.empty()) marker.Set("scope", scope);
  return marker;
}

std::string normalizePromptCacheModel(std::string_view model) {
  return platform::ToLower(platform::TrimSpaceView(model));
}

bool promptCacheModelFamilyMatch(std::string_view model, std::string_view family) {
  return normalizePromptCacheModel(model).find(family) != std::string::npos;
}

std::vector<std::string> promptCacheDefaultModelCandidates(std::string_view family) {
  auto env = [](std::string_view name) { return platform::GetenvOr(name, ""); };
  if (family == "brevo") {
    return {env("QUARN_DEFAULT_SMALL_MODEL"), "small", "zadivo-brevo-4-5-20251001"};
  }
  if (family == "mezzo") {
    return {env("QUARN_DEFAULT_MEDIUM_MODEL"), env("QUARN_DEFAULT_MODEL"), "medium", "zadivo-mezzo-4-6",
            "zadivo-mezzo-4-5-20250929"};
  }
  if (family == "grando") return {env("QUARN_DEFAULT_LARGE_MODEL"), "large", "zadivo-grando-4-6"};
  return {};
}

bool promptCacheDefaultModelMatch(std::string_view model, std::string_view family) {
  const std::string normalized = normalizePromptCacheModel(model);
  if (normalized.empty()) return false;
  for (const std::string& candidate : promptCacheDefaultModelCandidates(family)) {
    const std::string c = normalizePromptCacheModel(candidate);
    if (!c.empty() && c == normalized) return true;
  }
  return false;
}

std::string promptCacheDisabledReason(std::string_view model,
                                      const std::optional<provider::PromptCacheConfig>& settings) {
  if (settings && settings->Disabled) return "request_disabled";
  for (const DisableRule& rule : kDisableRules) {
    const bool applies = rule.family.empty() ||
                         (rule.defaultsOnly ? promptCacheDefaultModelMatch(model, rule.family)
                                            : promptCacheModelFamilyMatch(model, rule.family));
    if (applies && truthyEnv(rule.variable)) return "env:" + std::string(rule.variable);
  }
  return {};
}

PromptCacheOptions promptCacheOptionsFromRequest(const provider::Request& request) {
  PromptCacheOptions options;
  options.Enabled = promptCacheDisabledReason(request.Model, request.PromptCache).empty();
  if (!request.PromptCache) return options;
  const provider::PromptCacheConfig& settings = *request.PromptCache;
  options.SkipWrite = settings.SkipWrite;
  options.QuerySource = platform::TrimSpace(settings.QuerySource);
  options.UseCachedMicrocompact =
      settings.UseCachedMicrocompact && allowsCachedMicrocompact(options.QuerySource) &&
      modelcard::Supports(request.Model, modelcard::CapabilityCacheReference);
  if (platform::TrimSpaceView(settings.TTL) == "1h") options.TTL = "1h";
  return options;
}

std::vector<Object> encodeSystemPrompt(std::string_view system,
                                       const std::vector<provider::SystemBlock>& blocks,
                                       bool hasRenderingMCPTool, const PromptCacheOptions& options) {
  if (!blocks.empty()) return splitSystemPrompt(blocks, hasRenderingMCPTool, options);
  const std::string text = platform::TrimSpace(system);
  if (text.empty()) return {};
  const std::vector<provider::SystemBlock> single = {
      provider::SystemBlock{.Text = text, .Kind = std::string(provider::kSystemBlockDynamic)}};
  return splitSystemPrompt(single, hasRenderingMCPTool, options);
}

std::vector<Object> splitSystemPrompt(const std::vector<provider::SystemBlock>& blocks,
                                      bool hasRenderingMCPTool, const PromptCacheOptions& options) {
  std::optional<std::string> prefix;
  std::vector<std::string> statics;
  std::vector<std::string> dynamics;
  bool boundary = false;
  for (const provider::SystemBlock& block : blocks) {
    if (platform::IsBlank(block.Text)) continue;
    if (block.Kind == provider::kSystemBlockPrefix) {
      if (!prefix) {
        prefix = block.Text;
      } else {
        statics.push_back(block.Text);
      }
    } else if (block.Kind == provider::kSystemBlockStatic) {
      statics.push_back(block.Text);
      boundary = boundary || block.CacheBoundary;
    } else {
      dynamics.push_back(block.Text);
    }
  }

  std::vector<Object> out;
  auto emit = [&](std::optional<std::string> text, bool marked, std::string_view scope = {}) {
    if (!text) return;
    Object block = textBlock(std::move(*text));
    if (marked && options.Enabled) block.Set("cache_control", options.cacheControl(scope));
    out.push_back(std::move(block));
  };
  if (options.GlobalScope && !hasRenderingMCPTool && !statics.empty()) {
    emit(prefix, false);
    emit(joined(statics), true, "global");
    emit(joined(dynamics), false);
  } else if (boundary && !statics.empty() && !dynamics.empty()) {
    emit(prefix, true);
    emit(joined(statics), true);
    emit(joined(dynamics), false);
  } else {
    emit(prefix, true);
    std::vector<std::string> all = std::move(statics);
    all.insert(all.end(), dynamics.begin(), dynamics.end());
    emit(joined(all), true);
  }
  return out;
}

void stripMessageCacheControl(Object& message) {
  const Value& content = message.Get("content");
  if (!content.IsList() && !content.IsObjectList()) return;
  bool changed = false;
  List blocks = jsonvalue::SliceValue(content);
  // Most messages carry no marker: their plain list stays as it is.
  if (content.IsList() && std::none_of(blocks.begin(), blocks.end(), [](const Value& block) {
        return block.IsObject() && block.Has("cache_control");
      })) {
    return;
  }
  List out = List::New(blocks.size());
  for (const Value& block : blocks) {
    if (block.IsObject() && block.Has("cache_control")) {
      Object copy = block.AsObject();
      copy.Erase("cache_control");
      out.Append(std::move(copy));
      changed = true;
    } else {
      out.Append(block);
    }
  }
  if (changed || content.IsObjectList()) message.Set("content", std::move(out));
}

bool addCacheControlToMessage(Object& message, const Object& marker) {
  const Value& content = message.Get("content");
  if (content.IsList() || content.IsObjectList()) {
    List blocks = jsonvalue::SliceValue(content);
    if (blocks.empty()) return false;
    const Value& last = blocks.At(blocks.size() - 1);
    if (!last.IsObject()) return false;
    const std::string_view type = blockType(last);
    if (type.empty() || type == "thinking" || type == "redacted_thinking" || type == "cache_edits") {
      return false;
    }
    Object marked = last.AsObject();
    marked.Set("cache_control", jsonvalue::CloneMap(marker));
    *blocks.MutableAt(blocks.size() - 1) = Value(std::move(marked));
    message.Set("content", std::move(blocks));
    return true;
  }
  if (content.IsString() && !platform::IsBlank(content.AsString())) {
    Object block = textBlock(std::string(content.AsString()));
    block.Set("cache_control", jsonvalue::CloneMap(marker));
    message.Set("content", List{Value(std::move(block))});
    return true;
  }
  return false;
}

bool messageHasCacheControl(const Object& message) {
  const Value& content = message.Get("content");
  if (!content.IsList() && !content.IsObjectList()) return false;
  for (const Value& block : jsonvalue::SliceValue(content)) {
    if (block.IsObject() && block.Has("cache_control")) return true;
  }
  return false;
}

int lastMessageCacheControlIndex(const std::vector<Object>& messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (messageHasCacheControl(messages[i])) return static_cast<int>(i);
  }
  return -1;
}

void addCacheReferencesToMessage(Object& message) {
  const Value& content = message.Get("content");
  if (!content.IsList() && !content.IsObjectList()) return;
  List blocks = jsonvalue::SliceValue(content);
  bool changed = false;
  for (size_t j = 0; j < blocks.size(); ++j) {
    const Value& block = blocks.At(j);
    if (!block.IsObject() || blockType(block) != "tool_result") continue;
    const std::string id = jsonvalue::TrimmedStringValue(block.Get("tool_use_id"));
    if (id.empty()) continue;
    Object copy = block.AsObject();
    copy.Set("cache_reference", id);
    *blocks.MutableAt(j) = Value(std::move(copy));
    changed = true;
  }
  if (changed) message.Set("content", std::move(blocks));
}

void addCachedMicrocompactReferences(std::vector<Object>& messages) {
  const int k = lastMessageCacheControlIndex(messages);
  if (k < 1) return;
  for (int i = 0; i < k; ++i) addCacheReferencesToMessage(messages[static_cast<size_t>(i)]);
}

ptrdiff_t messageCacheMarkerIndex(size_t count, const PromptCacheOptions& options) {
  if (!options.Enabled) return -1;
  return static_cast<ptrdiff_t>(count) - (options.SkipWrite ? 2 : 1);
}

void addMessageCacheBreakpoints(std::vector<Object>& messages, const PromptCacheOptions& options) {
  if (messages.empty()) return;
  for (Object& message : messages) stripMessageCacheControl(message);
  if (!options.Enabled) return;
  const ptrdiff_t target = messageCacheMarkerIndex(messages.size(), options);
  if (target >= 0) addCacheControlToMessage(messages[static_cast<size_t>(target)], options.cacheControl());
  if (options.UseCachedMicrocompact) addCachedMicrocompactReferences(messages);
}

}  // namespace quarn::diredizar
