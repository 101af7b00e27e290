/*
 * Grants a query source the "1h" cache lifetime or an empty one. A blank source is turned down
 * first, then the Bedrock opt-in admits the rest without further checks, and otherwise the
 * eligibility switch and an allowlist match are both needed. The switch and a non-empty allowlist
 * are latched in the bootstrap state, so later environment changes do not alter them, while the
 * opt-in is read from the environment again at each call.
 */
#include "agent/runtime/prompt_cache.h"

#include "agent/runtime/bootstrap/state.h"
#include "platform/text/text.h"

namespace quarn::runtime {

std::vector<std::string> PromptCacheAllowlistFromEnv(const env::Map& env) {
  std::string text =
      env::FirstNonEmpty(env, {"QUARN_PROMPT_CACHE_1H_ALLOWLIST", "PROMPT_CACHE_1H_ALLOWLIST"});
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // With no comma left, the npos length takes the whole rest, so "a, ,b" gives "a" and "b" and
    // the last entry needs no comma after it.
    std::string entry = platform::TrimSpace(rest.substr(0, comma));
    if (!entry.empty()) out.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool PromptCacheAllowlistMatches(const std::vector<std::string>& allowlist,
                                 std::string_view querySource) {
  std::string_view source = platform::TrimSpaceView(querySource);
  if (source.empty()) return false;
  for (const std::string& raw : allowlist) {
    std::string_view entry = platform::TrimSpaceView(raw);
    if (entry == "*") return true;
    if (!entry.empty() && entry.back() == '*') {
      // The prefix may be the whole source: "agent:*" admits "agent:" as well as "agent:x".
      if (source.starts_with(entry.substr(0, entry.size() - 1))) return true;
      continue;
    }
    if (entry == source) return true;
  }
  return false;
}

bool PromptCache1hBedrockOptIn(const env::Map& env) {
  if (!env::Truthy(env::FirstNonEmpty(env, {"ENABLE_PROMPT_CACHING_1H_BEDROCK"}))) return false;
  std::string provider = env::FirstNonEmpty(
      env, {"QUARN_API_PROVIDER", "QUARN_MODEL_PROVIDER", "DIREDIZAR_API_PROVIDER", "API_PROVIDER"});
  return platform::ToLower(provider) == "bedrock";
}

bool PromptCache1hEligible(const env::Map& env, bootstrap::State* state) {
  if (state == nullptr) return false;
  // A latched false is returned too; just an unset optional leads to the environment.
  if (auto latched = state->Snapshot().PromptCache1hEligible) return *latched;
  bool eligible = env::Truthy(env::FirstNonEmpty(env, {kPromptCache1hEligibleEnv}));
  state->SetPromptCache1hEligible(eligible);
  return eligible;
}

std::vector<std::string> PromptCache1hAllowlist(const env::Map& env, bootstrap::State* state) {
  if (state == nullptr) return {};
  std::vector<std::string> latched = state->Snapshot().PromptCache1hAllowlist;
  if (!latched.empty()) return latched;
  std::vector<std::string> allowlist = PromptCacheAllowlistFromEnv(env);
  state->SetPromptCache1hAllowlist(allowlist);
  return allowlist;
}

bool ShouldUsePromptCache1hTTL(const env::Map& env, bootstrap::State* state,
                               std::string_view querySource) {
  if (platform::IsBlank(querySource)) return false;
  // Tested before the latches, so a call that ends here neither reads nor sets them.
  if (PromptCache1hBedrockOptIn(env)) return true;
  // The allowlist is not read or latched while the session is not eligible.
  return PromptCache1hEligible(env, state) &&
         PromptCacheAllowlistMatches(PromptCache1hAllowlist(env, state), querySource);
}

std::string PromptCacheTTL(const env::Map& env, bootstrap::State* state,
                           std::string_view querySource) {
  if (ShouldUsePromptCache1hTTL(env, state, querySource)) return std::string(kPromptCache1hTTL);
  return "";
}

bool PromptCache::Uses1hTTL(std::string_view querySource) const {
  return ShouldUsePromptCache1hTTL(links_.Environment(), links_.Bootstrap.get(), querySource);
}

std::string PromptCache::TTL(std::string_view querySource) const {
  return PromptCacheTTL(links_.Environment(), links_.Bootstrap.get(), querySource);
}

}  // namespace quarn::runtime
