/*
 * Pins down when a prompt source gets the "1h" cache lifetime and when it gets none. The allowlist
 * of source names comes from a given variable map or, failing that, from the process environment,
 * and both eligibility and a non-empty allowlist are remembered in a bootstrap state. The order of
 * calls on one state therefore matters: what an earlier call settled outlives a later change of
 * the map.
 */
#include "agent/runtime/prompt_cache.h"

#include <gtest/gtest.h>

#include "agent/runtime/bootstrap/state.h"
#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

using quarn::testing::ScopedEnv;

TEST(PromptCacheTest, AllowlistMatching) {
  // Splitting at the commas gives four pieces; the blank before "extract_*" is trimmed and the two
  // empty pieces at the end are dropped.
  const std::vector<std::string> list =
      PromptCacheAllowlistFromEnv({{"QUARN_PROMPT_CACHE_1H_ALLOWLIST", "repl_main_thread, extract_*,,"}});
  ASSERT_EQ(list, (std::vector<std::string>{"repl_main_thread", "extract_*"}));
  // Sources are trimmed but compared with their case, and "extract" is refused because the text
  // before the star, "extract_", must be there in full.
  struct Case {
    std::vector<std::string> allowlist;
    std::string source;
    bool admitted;
  } cases[] = {
      {list, "repl_main_thread", true},
      {list, "extract_memories", true},
      {list, " extract_memories ", true},
      {list, "auto_dream", false},
      {list, "REPL_MAIN_THREAD", false},
      {list, "extract", false},
      {{"*"}, "anything", true},
      {{"*"}, "  ", false},
      {{}, "repl_main_thread", false},
      {{" * "}, "x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PromptCacheAllowlistMatches(c.allowlist, c.source), c.admitted) << c.source;
  }
}

TEST(PromptCacheTest, AllowlistVariablesInOrder) {
  ScopedEnv processList("PROMPT_CACHE_1H_ALLOWLIST", "from_process");
  // The first name has to be absent, or its process value would win over the fallback tested here.
  ScopedEnv primary("QUARN_PROMPT_CACHE_1H_ALLOWLIST", std::nullopt);
  EXPECT_EQ(PromptCacheAllowlistFromEnv({}), std::vector<std::string>{"from_process"});
  // The first name wins from either source; a blank value counts as unset.
  EXPECT_EQ(PromptCacheAllowlistFromEnv({{"QUARN_PROMPT_CACHE_1H_ALLOWLIST", "a,b"}}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(PromptCacheAllowlistFromEnv({{"QUARN_PROMPT_CACHE_1H_ALLOWLIST", "  "}}),
            std::vector<std::string>{"from_process"});
}

TEST(PromptCacheTest, EligibilityIsLatchedAtTheFirstDecision) {
  ScopedEnv eligible(std::string(kPromptCache1hEligibleEnv), std::nullopt);
  ScopedEnv optIn("ENABLE_PROMPT_CACHING_1H_BEDROCK", std::nullopt);
  auto state = bootstrap::New({});
  env::Map env = {{"QUARN_PROMPT_CACHE_1H_ALLOWLIST", "*"}};
  // This call finds no eligibility and stores that in the state, so setting the variable to "1"
  // afterwards changes nothing for the same state.
  EXPECT_EQ(PromptCacheTTL(env, state.get(), "repl_main_thread"), "");
  env[std::string(kPromptCache1hEligibleEnv)] = "1";
  EXPECT_EQ(PromptCacheTTL(env, state.get(), "repl_main_thread"), "");

  auto fresh = bootstrap::New({});
  EXPECT_EQ(PromptCacheTTL(env, fresh.get(), "repl_main_thread"), "1h");
  EXPECT_EQ(PromptCacheTTL(env, fresh.get(), " "), "");
  EXPECT_FALSE(ShouldUsePromptCache1hTTL(env, nullptr, "repl_main_thread"));
}

TEST(PromptCacheTest, AllowlistIsLatchedOnlyWhenNotEmpty) {
  auto state = bootstrap::New({});
  env::Map env = {{std::string(kPromptCache1hEligibleEnv), "true"}};
  // The allowlist is still empty here and is not stored, which lets the next call take up
  // "auto_*"; from then on "other" is ignored.
  EXPECT_FALSE(ShouldUsePromptCache1hTTL(env, state.get(), "auto_dream"));
  env["QUARN_PROMPT_CACHE_1H_ALLOWLIST"] = "auto_*";
  EXPECT_TRUE(ShouldUsePromptCache1hTTL(env, state.get(), "auto_dream"));
  env["QUARN_PROMPT_CACHE_1H_ALLOWLIST"] = "other";
  EXPECT_TRUE(ShouldUsePromptCache1hTTL(env, state.get(), "auto_dream"));
}

TEST(PromptCacheTest, CloudProviderOptInAppliesWithoutEligibility) {
  ScopedEnv eligible(std::string(kPromptCache1hEligibleEnv), std::nullopt);
  ScopedEnv provider("QUARN_API_PROVIDER", std::nullopt);
  // One state can serve all the cases because the opt-in is worked out from each map anew. In the
  // third case "vertex" under QUARN_MODEL_PROVIDER outranks "bedrock" under API_PROVIDER.
  auto state = bootstrap::New({});
  struct Case {
    env::Map env;
    bool optIn;
  } cases[] = {
      {{{"ENABLE_PROMPT_CACHING_1H_BEDROCK", "yes"}, {"QUARN_API_PROVIDER", "Bedrock"}}, true},
      {{{"ENABLE_PROMPT_CACHING_1H_BEDROCK", "1"}, {"API_PROVIDER", " bedrock "}}, true},
      {{{"ENABLE_PROMPT_CACHING_1H_BEDROCK", "1"},
        {"QUARN_MODEL_PROVIDER", "vertex"},
        {"API_PROVIDER", "bedrock"}},
       false},
      {{{"ENABLE_PROMPT_CACHING_1H_BEDROCK", "0"}, {"QUARN_API_PROVIDER", "bedrock"}}, false},
      {{{"QUARN_API_PROVIDER", "bedrock"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PromptCache1hBedrockOptIn(c.env), c.optIn);
    EXPECT_EQ(ShouldUsePromptCache1hTTL(c.env, state.get(), "auto_dream"), c.optIn);
  }
}

}  // namespace
}  // namespace quarn::runtime
