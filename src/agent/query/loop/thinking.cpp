#include "agent/query/loop/thinking.h"

#include <array>

#include "agent/context/compact/thresholds.h"
#include "agent/query/loop/request_helpers.h"
#include "platform/text/text.h"
#include "provider/modelcard/modelcard.h"

namespace quarn::loop {

namespace {

constexpr std::string_view kThinkingEnabled = "enabled";
constexpr std::string_view kThinkingAdaptive = "adaptive";
constexpr std::string_view kThinkingDisabled = "disabled";
constexpr std::string_view kEnvClearAllThinking = "API_CLEAR_ALL_THINKING";
constexpr std::string_view kEnvClearAllThinkingQuarn = "QUARN_API_CLEAR_ALL_THINKING";

struct ModelPair {
  std::string_view Model;
  std::string_view Capabilities;
};
constexpr std::array<ModelPair, 3> kModelPairs = {{
    {"QUARN_DEFAULT_LARGE_MODEL", "QUARN_DEFAULT_LARGE_MODEL_SUPPORTED_CAPABILITIES"},
    {"QUARN_DEFAULT_MEDIUM_MODEL", "QUARN_DEFAULT_MEDIUM_MODEL_SUPPORTED_CAPABILITIES"},
    {"QUARN_DEFAULT_SMALL_MODEL", "QUARN_DEFAULT_SMALL_MODEL_SUPPORTED_CAPABILITIES"},
}};

std::string normalModel(std::string_view model) {
  return platform::ToLower(platform::TrimSpace(model));
}


// The newer generations support adaptive thinking and effort; of the older
// families only thinking. Unknown families support everything.
bool newerOrOtherFamily(std::string_view name) {
  if (name.empty()) return false;
  if (name.contains("grando-4-6") || name.contains("mezzo-4-6")) return true;
  return !name.contains("grando") && !name.contains("mezzo") && !name.contains("brevo");
}

provider::ThinkingConfig enabled(int64_t budget) {
  return provider::ThinkingConfig{.BudgetTokens = budget, .Type = std::string(kThinkingEnabled)};
}

}  // namespace

bool capabilityListContains(std::string_view list, std::string_view capability) {
  std::string lowered = platform::ToLower(list);
  std::string_view rest = lowered;
  while (true) {
    size_t comma = rest.find(',');
    if (platform::TrimSpaceView(rest.substr(0, comma)) == capability) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<bool> modelCapabilityOverride(std::string_view model, std::string_view capability,
                                            const env::Map& env) {
  std::string name = normalModel(model);
  for (const auto& pair : kModelPairs) {
    auto configured = EnvValueExists(env, pair.Model);
    if (!configured) continue;
    std::string want = platform::ToLower(*configured);
    if (want.empty() || want != name) continue;
    auto list = EnvValueExists(env, pair.Capabilities);
    if (!list) continue;
    return capabilityListContains(*list, capability);
  }
  return std::nullopt;
}

bool modelSupportsThinking(std::string_view model, const env::Map& env) {
  if (auto decided = modelCapabilityOverride(model, kCapabilityThinking, env)) return *decided;
  std::string name = normalModel(model);
  return !name.empty() && !name.contains("zadivo-3-");
}

bool modelSupportsAdaptiveThinking(std::string_view model, const env::Map& env) {
  if (auto decided = modelCapabilityOverride(model, kCapabilityAdaptiveThinking, env)) return *decided;
  return newerOrOtherFamily(normalModel(model));
}

bool modelSupportsEffort(std::string_view model, const env::Map& env) {
  if (env::LookupTruthy(env, kEnvAlwaysEnableEffort)) return true;
  if (auto decided = modelCapabilityOverride(model, kCapabilityEffort, env)) return *decided;
  return newerOrOtherFamily(normalModel(model));
}

std::optional<int64_t> maxThinkingTokensFromEnv(const env::Map& env) {
  auto value = EnvValueExists(env, kEnvMaxThinkingTokens);
  if (!value || value->empty()) return std::nullopt;
  auto parsed = platform::ParseInt(*value);
  if (!parsed.ok()) return std::nullopt;
  return parsed.value;
}

std::optional<provider::ThinkingConfig> defaultThinkingForModel(std::string_view model,
                                                                int64_t maxTokens,
                                                                const env::Map& env) {
  if (!modelSupportsThinking(model, env)) return std::nullopt;
  if (!env::LookupTruthy(env, kEnvDisableAdaptiveThinking) &&
      modelSupportsAdaptiveThinking(model, env))
    return provider::ThinkingConfig{.Type = std::string(kThinkingAdaptive)};
  if (maxTokens <= 1) return std::nullopt;
  return enabled(maxTokens - 1);
}

std::optional<provider::ThinkingConfig> fixedBudgetThinking(std::string_view model, int64_t budget,
                                                            int64_t maxTokens,
                                                            const env::Map& env) {
  if (budget <= 0 || !modelSupportsThinking(model, env)) return std::nullopt;
  if (maxTokens > 1 && budget > maxTokens - 1) budget = maxTokens - 1;
  return enabled(budget);
}

std::optional<provider::ThinkingConfig> ResolveProviderThinking(int64_t runBudget,
                                                                int64_t maxTokens,
                                                                const env::Map& env,
                                                                const provider::Config& config) {
  std::string model = config.EffectiveModel();
  // A model that always reasons gets thinking whatever else is asked.
  if (auto [card, found] = modelcard::Lookup(model);
      found && card.Reasoning.ReasoningMode == modelcard::ReasoningModeRequired)
    return provider::ThinkingConfig{.Type = std::string(kThinkingEnabled)};
  if (env::LookupTruthy(env, kEnvDisableThinking)) return std::nullopt;
  if (config.Thinking) {
    std::string type = platform::ToLower(platform::TrimSpace(config.Thinking->Type));
    if (type == kThinkingDisabled) return std::nullopt;
    if (type == kThinkingEnabled) {
      for (int64_t budget : {config.Thinking->BudgetTokens, runBudget, config.MaxThinkingTokens})
        if (budget > 0) return fixedBudgetThinking(model, budget, maxTokens, env);
    }
    return defaultThinkingForModel(model, maxTokens, env);
  }
  int64_t budget = runBudget > 0 ? runBudget : config.MaxThinkingTokens;
  if (budget > 0) return fixedBudgetThinking(model, budget, maxTokens, env);
  auto fromEnv = maxThinkingTokensFromEnv(env);
  if (!fromEnv) return defaultThinkingForModel(model, maxTokens, env);
  if (*fromEnv > 0) return fixedBudgetThinking(model, *fromEnv, maxTokens, env);
  return std::nullopt;
}

std::string ResolveProviderEffort(const env::Map& env, const provider::Config& config) {
  std::string configured = platform::TrimSpace(config.Effort);
  std::string fromEnv = EnvValueExists(env, kEnvEffortLevel).value_or("");
  std::string requested = configured.empty() ? fromEnv : configured;
  std::string model = config.EffectiveModel();
  if (auto [card, found] = modelcard::Lookup(model); found) {
    if (auto effort = card.Reasoning.NormalizeEffort(requested)) return *effort;
  }
  if (!configured.empty()) return configured;
  std::string level = platform::ToLower(fromEnv);
  if (level == "low" || level == "medium" || level == "high" || level == "xhigh" ||
      level == "max")
    return level;
  if (level == "off" || level == "none" || level == "unset" || level == "disabled") return "";
  return modelSupportsEffort(model, env) ? "medium" : "";
}

std::optional<jsonvalue::Object> DefaultContextManagementForRequestThinking(
    const std::optional<provider::ThinkingConfig>& thinking, const env::Map& env) {
  if (!thinking) return std::nullopt;
  compact::APIContextManagementOptions options;
  options.ClearThinking = true;
  options.ThinkingRedacted = env::LookupTruthy(env, kEnvRedactThinking);
  options.ClearAllThinking = env::LookupTruthy(env, kEnvClearAllThinking) ||
                             env::LookupTruthy(env, kEnvClearAllThinkingQuarn);
  return ContextManagementPayload(compact::BuildAPIContextManagement(options));
}

}  // namespace quarn::loop
