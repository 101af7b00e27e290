#pragma once

// Extended thinking, reasoning effort and the thinking edit of context
// management for one model request. Pure functions of the model settings,
// the request's limits and the environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/env/env.h"
#include "protocol/jsonvalue/value.h"
#include "provider/config.h"
#include "provider/request.h"

namespace quarn::loop {

inline constexpr std::string_view kEnvDisableThinking = "QUARN_DISABLE_THINKING";
inline constexpr std::string_view kEnvDisableAdaptiveThinking = "QUARN_DISABLE_ADAPTIVE_THINKING";
inline constexpr std::string_view kEnvMaxThinkingTokens = "MAX_THINKING_TOKENS";
inline constexpr std::string_view kEnvEffortLevel = "QUARN_EFFORT_LEVEL";
inline constexpr std::string_view kEnvAlwaysEnableEffort = "QUARN_ALWAYS_ENABLE_EFFORT";
inline constexpr std::string_view kEnvRedactThinking = "QUARN_REDACT_THINKING";

inline constexpr std::string_view kCapabilityThinking = "thinking";
inline constexpr std::string_view kCapabilityAdaptiveThinking = "adaptive_thinking";
inline constexpr std::string_view kCapabilityEffort = "effort";

// The thinking of a request, none for no thinking.
std::optional<provider::ThinkingConfig> ResolveProviderThinking(int64_t runBudget,
                                                                int64_t maxTokens,
                                                                const env::Map& env,
                                                                const provider::Config& model);
// The effort to send; empty for none.
std::string ResolveProviderEffort(const env::Map& env, const provider::Config& model);
// {"edits": [the clear-thinking edit]} for a thinking request; none without
// thinking or with redacted thinking.
std::optional<jsonvalue::Object> DefaultContextManagementForRequestThinking(
    const std::optional<provider::ThinkingConfig>& thinking, const env::Map& env);

std::optional<provider::ThinkingConfig> defaultThinkingForModel(std::string_view model,
                                                                int64_t maxTokens,
                                                                const env::Map& env);
std::optional<provider::ThinkingConfig> fixedBudgetThinking(std::string_view model, int64_t budget,
                                                            int64_t maxTokens, const env::Map& env);
// The thinking budget the environment sets, when it sets a number.
std::optional<int64_t> maxThinkingTokensFromEnv(const env::Map& env);
bool modelSupportsThinking(std::string_view model, const env::Map& env);
bool modelSupportsAdaptiveThinking(std::string_view model, const env::Map& env);
bool modelSupportsEffort(std::string_view model, const env::Map& env);
// Whether |capability| is listed for |model| by the first of the large,
// medium and small default-model pairs that names it; nullopt when none does.
std::optional<bool> modelCapabilityOverride(std::string_view model, std::string_view capability,
                                            const env::Map& env);
bool capabilityListContains(std::string_view list, std::string_view capability);

}  // namespace quarn::loop
