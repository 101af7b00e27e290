/*
 * Answers yes-or-no questions about what a request body may carry, and builds the member that
 * turns thinking off. The answers come in tiers: a recognised word in an environment switch
 * decides first, and only without one do the model id, the base URL or the request's own thinking
 * count. Ids and URLs are trimmed and lower-cased before they are compared. The functions keep no
 * state of their own, so they can be called in any order.
 */
#include "provider/openai/compat.h"

#include "platform/env/env.h"
#include "platform/text/text.h"
#include "provider/openai/client.h"

namespace quarn::openai {
namespace {

// The first non-blank value of |name|, session map first, lower-cased.
std::string switchValue(const env::Map& env, std::string_view name) {
  // A session value that is not blank hides the process one even when it is no known word: a
  // session "maybe" over a process "1" yields "maybe", which decides nothing.
  if (auto it = env.find(name); it != env.end() && !platform::IsBlank(it->second)) {
    return platform::ToLower(platform::TrimSpaceView(it->second));
  }
  return platform::ToLower(platform::TrimSpaceView(platform::GetenvOr(name, "")));
}

bool onWord(std::string_view v) { return v == "1" || v == "on" || v == "yes" || v == "true"; }
bool offWord(std::string_view v) { return v == "0" || v == "no" || v == "off" || v == "false" || v == "disabled"; }

std::string lowerTrimmed(std::string_view s) { return platform::ToLower(platform::TrimSpaceView(s)); }

// Searches the whole URL text instead of parsing out the host. A blank URL does not match, so the
// metadata check tests for blank separately.
bool namesFirstPartyHost(std::string_view baseURL) {
  return lowerTrimmed(baseURL).find(kFirstPartyHost) != std::string::npos;
}

// The families that reject "reasoning_effort" and "stream_options".
bool excludedFamily(std::string_view model) {
  // Expects a lower-cased id. "glm" counts only at the start, the others anywhere: "org/qwen3" is
  // excluded, "org/glm-4" is not.
  return model.starts_with("glm") || model.find("qwen") != std::string_view::npos ||
         model.find("kimi") != std::string_view::npos || model.find("deepseek") != std::string_view::npos ||
         model.find("doubao") != std::string_view::npos;
}

bool supportsOptionalMember(std::string_view variable, std::string_view model, std::string_view baseURL,
                            const env::Map& env) {
  // "enabled" is not a word of these two switches.
  const std::string forced = switchValue(env, variable);
  if (onWord(forced)) return true;
  if (offWord(forced)) return false;
  const std::string m = lowerTrimmed(model);
  // Runs before the base URL is looked at, so an id containing "qwen" gets false even on the
  // first-party host.
  if (excludedFamily(m)) return false;
  if (m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4") || m.starts_with("gpt-")) return true;
  return namesFirstPartyHost(baseURL);
}

}  // namespace

// Set tells an explicit off, {false, true}, from no decision, {false, false}; callers must test it
// before they use Value.
CompatBool openAICompatibleBoolEnv(const env::Map& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const std::string v = switchValue(env, name);
    if (onWord(v) || v == "enabled") return {true, true};
    if (offWord(v)) return {false, true};
  }
  return {};
}

bool openAICompatibleSupportsReasoningEffort(std::string_view model, std::string_view baseURL, const env::Map& env) {
  return supportsOptionalMember(kEnvReasoningEffort, model, baseURL, env);
}

bool openAICompatibleSupportsStreamOptions(std::string_view model, std::string_view baseURL, const env::Map& env) {
  return supportsOptionalMember(kEnvStreamOptions, model, baseURL, env);
}

bool openAICompatibleSupportsMetadata(std::string_view baseURL, const env::Map& env) {
  if (CompatBool b = openAICompatibleBoolEnv(env, {kEnvMetadata}); b.Set) return b.Value;
  return platform::IsBlank(baseURL) || namesFirstPartyHost(baseURL);
}

// The first recognised switch ends the search: "0" in QUARN_OPENAI_DISABLE_THINKING gives false
// even if the general switch is "1" or the request's type is "disabled".
bool openAICompatibleThinkingDisabled(const std::optional<provider::ThinkingConfig>& thinking, const env::Map& env) {
  if (CompatBool b = openAICompatibleBoolEnv(env, {kEnvOpenAIDisableThinking}); b.Set) return b.Value;
  if (CompatBool b = openAICompatibleBoolEnv(env, {kEnvDisableThinking}); b.Set) return b.Value;
  return thinking && lowerTrimmed(thinking->Type) == "disabled";
}

bool openAICompatibleUsesZAIExtensions(std::string_view baseURL) {
  const std::string url = lowerTrimmed(baseURL);
  for (std::string_view fragment : kZAIFragments) {
    if (url.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// False on a Z.AI URL, where the "thinking" member is used instead. The families are not those of
// excludedFamily: "gemma" is only here, "deepseek" and "doubao" only there.
bool openAICompatibleUsesChatTemplateThinking(std::string_view model, std::string_view baseURL) {
  if (openAICompatibleUsesZAIExtensions(baseURL)) return false;
  const std::string m = lowerTrimmed(model);
  return m.starts_with("glm") || m.find("qwen") != std::string::npos || m.find("gemma") != std::string::npos ||
         m.find("kimi") != std::string::npos;
}

// On a Z.AI URL "glm-4" gets "thinking", elsewhere "chat_template_kwargs". "qwen3" on Z.AI gets a
// null object, since both branches turn it down.
jsonvalue::Object openAICompatibleThinkingOverride(std::string_view model, std::string_view baseURL,
                                                   const std::optional<provider::ThinkingConfig>& thinking,
                                                   const env::Map& env) {
  if (!openAICompatibleThinkingDisabled(thinking, env)) return {};
  const std::string m = lowerTrimmed(model);
  if (m.empty()) return {};
  if (openAICompatibleUsesZAIExtensions(baseURL) && m.starts_with("glm")) {
    return jsonvalue::Object{{"thinking", jsonvalue::Object{{"type", "disabled"}}}};
  }
  if (openAICompatibleUsesChatTemplateThinking(model, baseURL)) {
    return jsonvalue::Object{{"chat_template_kwargs", jsonvalue::Object{{"enable_thinking", false}}}};
  }
  return {};
}

std::string openAIThinkingDebugValue(const jsonvalue::Object& body) {
  // An empty "thinking" object does not count, and the template arguments are looked at next.
  if (const jsonvalue::Object thinking = jsonvalue::MapValue(body.Get("thinking")); !thinking.empty()) {
    std::string type = jsonvalue::TrimmedStringValue(thinking.Get("type"));
    return type.empty() ? "thinking" : "thinking." + type;
  }
  if (const jsonvalue::Object kwargs = jsonvalue::MapValue(body.Get("chat_template_kwargs")); !kwargs.empty()) {
    const jsonvalue::Value* enable = kwargs.Find("enable_thinking");
    if (!enable) return "chat_template_kwargs";
    // A value that is not a boolean, such as the string "true", is shown as false.
    const bool on = enable->IsBool() && enable->AsBool();
    return std::string("chat_template_kwargs.enable_thinking=") + (on ? "true" : "false");
  }
  return "none";
}

}  // namespace quarn::openai
