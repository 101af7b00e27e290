#pragma once

// The members that services accepting the Chat Completions format differ on:
// whether a body carries "stream_options", "reasoning_effort", "metadata" and
// "tool_stream", and which member, if any, switches thinking off. Decided
// per call from the model id, the base URL, the request's thinking and the
// environment switches (session map first, then the process environment).

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "config/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "provider/request.h"

namespace quarn::openai {

inline constexpr std::string_view kEnvReasoningEffort = "QUARN_OPENAI_REASONING_EFFORT";
inline constexpr std::string_view kEnvStreamOptions = "QUARN_OPENAI_STREAM_OPTIONS";
inline constexpr std::string_view kEnvMetadata = "QUARN_OPENAI_METADATA";
inline constexpr std::string_view kEnvToolStream = "QUARN_OPENAI_TOOL_STREAM";
inline constexpr std::string_view kEnvOpenAIDisableThinking = "QUARN_OPENAI_DISABLE_THINKING";
inline constexpr std::string_view kEnvDisableThinking = "QUARN_DISABLE_THINKING";

// The endpoint fragments of the GLM / Z.AI service: its API host and its
// platform domain.
inline constexpr std::string_view kZAIFragments[] = {"api.z.ai", "bigmodel.cn"};

struct CompatBool {
  bool Value = false;
  bool Set = false;
  bool operator==(const CompatBool&) const = default;
};

// For each name in order, the first non-blank value (session map, then the
// process environment), trimmed and lower-cased: "1", "on", "yes", "true",
// "enabled" are on, "0", "no", "off", "false", "disabled" off; any other
// value moves on to the next name.
CompatBool openAICompatibleBoolEnv(const env::Map& env, std::initializer_list<std::string_view> names);

// A switch decides when set to a recognised value (not "enabled"); else the
// families "glm…", "…qwen…", "…kimi…", "…deepseek…", "…doubao…" get none,
// "o1…", "o3…", "o4…", "gpt-…" get them, and any other model only on a base
// URL that names the first-party host.
bool openAICompatibleSupportsReasoningEffort(std::string_view model, std::string_view baseURL, const env::Map& env);
bool openAICompatibleSupportsStreamOptions(std::string_view model, std::string_view baseURL, const env::Map& env);
// QUARN_OPENAI_METADATA when set; else a blank or first-party base URL.
bool openAICompatibleSupportsMetadata(std::string_view baseURL, const env::Map& env);
// QUARN_OPENAI_DISABLE_THINKING, then QUARN_DISABLE_THINKING, then the
// request's thinking type "disabled".
bool openAICompatibleThinkingDisabled(const std::optional<provider::ThinkingConfig>& thinking, const env::Map& env);
bool openAICompatibleUsesZAIExtensions(std::string_view baseURL);
bool openAICompatibleUsesChatTemplateThinking(std::string_view model, std::string_view baseURL);
// The body members that switch thinking off: {"thinking": {"type":
// "disabled"}} for GLM on Z.AI, {"chat_template_kwargs": {"enable_thinking":
// false}} for the chat-template models elsewhere, else a null object.
jsonvalue::Object openAICompatibleThinkingOverride(std::string_view model, std::string_view baseURL,
                                                   const std::optional<provider::ThinkingConfig>& thinking,
                                                   const env::Map& env);
// "thinking.<type>", "chat_template_kwargs.enable_thinking=<bool>",
// "chat_template_kwargs" or "none": the thinking summary of a debug line.
std::string openAIThinkingDebugValue(const jsonvalue::Object& body);

}  // namespace quarn::openai
