#pragma once

// Whether model requests of a query source ask for the one-hour
// prompt-cache lifetime.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env/env.h"

namespace quarn::bootstrap {
class State;
}

namespace quarn::runtime {

inline constexpr std::string_view kPromptCache1hTTL = "1h";
inline constexpr std::string_view kPromptCache1hEligibleEnv = "QUARN_PROMPT_CACHE_1H_ELIGIBLE";

// The allowlist of query sources from the session's environment, then the
// process environment: comma-separated, blank entries dropped.
std::vector<std::string> PromptCacheAllowlistFromEnv(const env::Map& env);

// "*" admits every source, "prefix*" every source starting with prefix, any
// other entry only the identical source; case-sensitive. A blank source is
// never admitted.
bool PromptCacheAllowlistMatches(const std::vector<std::string>& allowlist,
                                 std::string_view querySource);

// The cloud-provider opt-in that applies the lifetime to every source.
bool PromptCache1hBedrockOptIn(const env::Map& env);

// The eligibility switch, read once and latched in the bootstrap state.
bool PromptCache1hEligible(const env::Map& env, bootstrap::State* state);

// The latched allowlist, read from the environment while it is empty.
std::vector<std::string> PromptCache1hAllowlist(const env::Map& env, bootstrap::State* state);

bool ShouldUsePromptCache1hTTL(const env::Map& env, bootstrap::State* state,
                               std::string_view querySource);

// "1h" when the one-hour lifetime applies, otherwise "".
std::string PromptCacheTTL(const env::Map& env, bootstrap::State* state,
                           std::string_view querySource);

// The prompt-cache lifetime of a session's query sources, from its
// environment as it is at each call and its bootstrap state's latches.
class PromptCache {
 public:
  struct Links {
    std::function<env::Map()> Environment;
    std::shared_ptr<bootstrap::State> Bootstrap;
  };

  explicit PromptCache(Links links) : links_(std::move(links)) {}
  PromptCache(const PromptCache&) = delete;
  PromptCache& operator=(const PromptCache&) = delete;

  // PromptCacheTTL and ShouldUsePromptCache1hTTL of |querySource|.
  std::string TTL(std::string_view querySource) const;
  bool Uses1hTTL(std::string_view querySource) const;

 private:
  Links links_;
};

}  // namespace quarn::runtime
