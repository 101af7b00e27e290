/*
 * Checks how a request's thinking block, effort level and context-management edits follow from the
 * model name, the configuration and an environment map. The first three tests run tables whose
 * rows hold the inputs beside the wanted answer, and the row name or the model goes into the
 * failure text. The last test calls its function directly with a thinking block and different
 * environments. Environment settings are passed in as maps, so nothing here changes the process
 * environment.
 */
#include "agent/query/loop/thinking.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/json.h"

namespace quarn::loop {
namespace {

using quarn::testing::Json;
using Thinking = std::optional<provider::ThinkingConfig>;

// BudgetTokens is named before Type because designated initializers have to follow the order in
// which the struct declares its fields.
Thinking Enabled(int64_t budget) { return provider::ThinkingConfig{.BudgetTokens = budget, .Type = "enabled"}; }
// BudgetTokens keeps its default here, which is what the adaptive rows want even where the
// configuration names a budget of 5000.
Thinking Adaptive() { return provider::ThinkingConfig{.Type = "adaptive"}; }

provider::Config Model(std::string model) {
  provider::Config c;
  c.Model = std::move(model);
  return c;
}

// The rows pin an order of precedence. A configured type of disabled beats a run budget of 4000, a
// run budget of 3000 beats the adaptive default, and glm-5.3 gets its block against both the
// configuration and the environment.
TEST(ResolveProviderThinking, Cases) {
  struct Case {
    std::string name;
    provider::Config config;
    int64_t runBudget;
    int64_t maxTokens;
    env::Map env;
    Thinking want;
  };
  // budget goes into the thinking block and maxThinking into the config beside it. The capitals
  // row sets the latter to 2000 and passes a run budget of 4000, and 4000 is what comes out.
  auto withThinking = [](std::string model, std::string type, int64_t budget, int64_t maxThinking) {
    auto c = Model(std::move(model));
    c.Thinking = provider::ThinkingConfig{.BudgetTokens = budget, .Type = std::move(type)};
    c.MaxThinkingTokens = maxThinking;
    return c;
  };
  // Where no budget is given, the wanted one is maxTokens less one: 32000 gives 31999, and 50000
  // from the environment is cut to the same 31999. With maxTokens at 1 this leaves 0, so the older
  // model gets no block, while the adaptive one, which carries no budget, still gets its own.
  std::vector<Case> cases = {
      {"required card ignores the switches", withThinking("glm-5.3", "disabled", 0, 0), 0, 32000,
       {{"QUARN_DISABLE_THINKING", "1"}}, provider::ThinkingConfig{.Type = "enabled"}},
      {"disabled with a budget", Model("zadivo-grando-4-6"), 8000, 32000,
       {{"QUARN_DISABLE_THINKING", "true"}}, std::nullopt},
      {"adaptive default", Model("zadivo-grando-4-6"), 0, 32000, {}, Adaptive()},
      {"older family default budget", Model("zadivo-mezzo-4-5"), 0, 32000, {}, Enabled(31999)},
      {"no thinking family", Model("zadivo-3-7-brevo"), 0, 32000, {}, std::nullopt},
      {"adaptive switched off", Model("zadivo-grando-4-6"), 0, 32000,
       {{"QUARN_DISABLE_ADAPTIVE_THINKING", "1"}}, Enabled(31999)},
      {"env zero", Model("zadivo-mezzo-4-5"), 0, 32000, {{"MAX_THINKING_TOKENS", "0"}}, std::nullopt},
      {"env not a number", Model("zadivo-mezzo-4-5"), 0, 32000, {{"MAX_THINKING_TOKENS", "lots"}},
       Enabled(31999)},
      {"env above the limit", Model("zadivo-mezzo-4-5"), 0, 32000,
       {{"MAX_THINKING_TOKENS", "50000"}}, Enabled(31999)},
      {"env budget on an adaptive model", Model("zadivo-grando-4-6"), 0, 32000,
       {{"MAX_THINKING_TOKENS", "8000"}}, Enabled(8000)},
      {"configured enabled in capitals", withThinking("zadivo-mezzo-4-5", "ENABLED", 0, 2000), 4000,
       32000, {}, Enabled(4000)},
      {"configured disabled", withThinking("zadivo-mezzo-4-5", " Disabled ", 0, 0), 4000, 32000, {},
       std::nullopt},
      {"configured adaptive type", withThinking("zadivo-grando-4-6", "adaptive", 5000, 0), 0, 32000,
       {}, Adaptive()},
      {"one max token, no budget", Model("zadivo-mezzo-4-5"), 0, 1, {}, std::nullopt},
      {"one max token, adaptive", Model("zadivo-grando-4-6"), 0, 1, {}, Adaptive()},
      {"run budget first", Model("zadivo-grando-4-6"), 3000, 32000, {}, Enabled(3000)},
  };
  for (const auto& c : cases) {
    // Both numbers are int64_t, so swapping them would still compile: the run budget goes first,
    // then the token limit.
    EXPECT_EQ(ResolveProviderThinking(c.runBudget, c.maxTokens, c.env, c.config), c.want) << c.name;
  }
}

TEST(ModelCapabilities, NameRulesAndOverrides) {
  struct Case {
    std::string model;
    env::Map env;
    bool thinking, adaptive, effort;
  };
  // Model and capability names match without regard to case, and spaces in the list are trimmed.
  // My-Model therefore covers my-model and grants it thinking and effort; adaptive thinking is not
  // listed, so it is false.
  env::Map small = {{"QUARN_DEFAULT_SMALL_MODEL", "My-Model"},
                    {"QUARN_DEFAULT_SMALL_MODEL_SUPPORTED_CAPABILITIES", " Thinking , effort"}};
  env::Map blank = {{"QUARN_DEFAULT_SMALL_MODEL", "my-model"},
                    {"QUARN_DEFAULT_SMALL_MODEL_SUPPORTED_CAPABILITIES", ""}};
  // This copy differs from blank by the switch alone. Effort turns true with it while both
  // thinking answers stay false.
  env::Map blankAlways = blank;
  blankAlways["QUARN_ALWAYS_ENABLE_EFFORT"] = "1";
  // Naming zadivo-brevo-4-5 as the small model without a capability list changes nothing: that row
  // wants the same three answers as the plain one, so the name rules still apply.
  std::vector<Case> cases = {
      {"zadivo-grando-4-6", {}, true, true, true},
      {"zadivo-mezzo-4-6", {}, true, true, true},
      {"zadivo-grando-4-5", {}, true, false, false},
      {"zadivo-brevo-4-5", {}, true, false, false},
      {"zadivo-3-5-mezzo", {}, false, false, false},
      {"gpt-5", {}, true, true, true},
      {"", {}, false, false, false},
      {"my-model", small, true, false, true},
      {"zadivo-brevo-4-5", {{"QUARN_DEFAULT_SMALL_MODEL", "zadivo-brevo-4-5"}}, true, false, false},
      {"my-model", blank, false, false, false},
      {"my-model", blankAlways, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelSupportsThinking(c.model, c.env), c.thinking) << c.model;
    EXPECT_EQ(modelSupportsAdaptiveThinking(c.model, c.env), c.adaptive) << c.model;
    EXPECT_EQ(modelSupportsEffort(c.model, c.env), c.effort) << c.model;
  }
}

// glm-5.3 ends up with low, high or max: off becomes low, while medium and xhigh become max.
// zadivo-grando-4-6 gives a configured High back as written but lower-cases the same word from the
// environment, where an unknown word such as extreme becomes medium.
TEST(ResolveProviderEffort, Cases) {
  struct Case {
    std::string model, configured;
    env::Map env;
    std::string want;
  };
  std::vector<Case> cases = {
      {"glm-5.3", "", {}, "max"},
      {"glm-5.3", "high", {}, "high"},
      {"glm-5.3", "off", {}, "low"},
      {"glm-5.3", "xhigh", {}, "max"},
      {"glm-5.3", "medium", {}, "max"},
      {"zadivo-grando-4-6", "High", {}, "High"},
      {"zadivo-grando-4-6", "", {{"QUARN_EFFORT_LEVEL", "High"}}, "high"},
      {"zadivo-grando-4-6", "", {{"QUARN_EFFORT_LEVEL", "none"}}, ""},
      {"zadivo-grando-4-6", "", {{"QUARN_EFFORT_LEVEL", "extreme"}}, "medium"},
      {"zadivo-mezzo-4-5", "", {{"QUARN_EFFORT_LEVEL", "extreme"}}, ""},
  };
  for (const auto& c : cases) {
    auto config = Model(c.model);
    config.Effort = c.configured;
    EXPECT_EQ(ResolveProviderEffort(c.env, config), c.want) << c.model << " " << c.configured;
  }
}

// Without a thinking block there is nothing to edit, and QUARN_REDACT_THINKING suppresses the edit
// as well. API_CLEAR_ALL_THINKING narrows what is kept from all thinking to one turn.
TEST(DefaultContextManagementForRequestThinking, EditByEnvironment) {
  auto thinking = Adaptive();
  EXPECT_EQ(DefaultContextManagementForRequestThinking(std::nullopt, {}), std::nullopt);
  auto plain = DefaultContextManagementForRequestThinking(thinking, {});
  // ASSERT and not EXPECT, because the next line dereferences the optional and must not run when
  // it is empty.
  ASSERT_TRUE(plain);
  EXPECT_EQ(Json(*plain), R"({"edits":[{"keep":"all","type":"clear_thinking_20251015"}]})");
  auto clearAll = DefaultContextManagementForRequestThinking(thinking, {{"API_CLEAR_ALL_THINKING", "1"}});
  ASSERT_TRUE(clearAll);
  EXPECT_EQ(Json(*clearAll),
            R"({"edits":[{"keep":{"type":"thinking_turns","value":1},"type":"clear_thinking_20251015"}]})");
  EXPECT_EQ(DefaultContextManagementForRequestThinking(thinking, {{"QUARN_REDACT_THINKING", "yes"}}),
            std::nullopt);
}

}  // namespace
}  // namespace quarn::loop
