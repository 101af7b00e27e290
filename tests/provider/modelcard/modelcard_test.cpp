/*
 * Checks the lookup that turns a model name into a card of capabilities and reasoning rules, and
 * the helpers that read single answers from it. Lookup trims and lowercases the name and drops a
 * [1m] suffix before matching. A name that matches nothing still gets a card, with unknown levels
 * and an empty reasoning policy.
 */
#include "provider/modelcard/internal.h"
#include "provider/modelcard/modelcard.h"

#include <gtest/gtest.h>

namespace quarn::modelcard {
namespace {

// One-letter names keep the five-column capability rows below readable as a table.
constexpr SupportLevel Y = SupportSupported;
constexpr SupportLevel N = SupportUnsupported;
constexpr SupportLevel U = SupportUnknown;

TEST(ModelCardTest, LookupMergesMatchingRowsInOrder) {
  struct Case {
    std::string model;
    std::string id, family;
    Capabilities caps;
  };
  // Several rows can add to one card. Both dated brevo names get Y, Y, N in the first three
  // columns, but only zadivo-brevo-4-5-20251001 also gets Y in the fourth and the narrower ID. The
  // prefixed mezzo-4-5 name has no family, and its first two columns stay unknown.
  const std::vector<Case> cases = {
      {"zadivo-mezzo-4-6", "zadivo-mezzo-4-6", "mezzo", {Y, Y, Y, Y, Y}},
      {"zadivo-3-5-brevo-20241022", "zadivo-brevo", "brevo", {Y, Y, N, U, Y}},
      {"us.diredizar.zadivo-mezzo-4-5-20250929-v1:0", "zadivo-mezzo-4-5", "", {U, U, Y, Y, U}},
      {"kimi-for-coding", "kimi-for-coding-vision", "kimi", {Y, N, U, U, Y}},
      {" Zadivo-Grando-4-6[1m] ", "zadivo-grando-4-6", "grando", {Y, Y, Y, Y, Y}},
      {"gpt-4o-mini", "openai-gpt-4o", "gpt-4o", {U, U, U, U, Y}},
      {"zadivo-brevo-4-5-20251001", "zadivo-brevo-4-5", "brevo", {Y, Y, N, Y, Y}},
      {"glm-4v-plus", "glm-vision", "glm", {Y, Y, U, U, Y}},
      {"grok-4.6-fast", "xai-grok-4.6", "", {U, U, U, U, Y}},
      {"us.amazon.nova-2-lite-v1:0", "amazon-nova-2-lite", "", {U, U, U, U, Y}},
      {"mistral-large-2512", "mistral-large-2512", "", {U, U, U, U, Y}},
      {"glm-5.2", "glm-5.2", "glm", {Y, Y, Y, U, U}},
      // "mezzofoo" neither equals the family nor begins with "mezzo-".
      {"mezzofoo", "", "", {}},
  };
  for (const Case& c : cases) {
    auto [card, found] = Lookup(c.model);
    // An empty expected id marks a name that must not be found.
    EXPECT_EQ(found, !c.id.empty()) << c.model;
    EXPECT_EQ(card.ID, c.id) << c.model;
    EXPECT_EQ(card.Family, c.family) << c.model;
    EXPECT_EQ(card.Capabilities, c.caps) << c.model;
  }
  auto [grando, found] = Lookup(" Zadivo-Grando-4-6[1m] ");
  EXPECT_EQ(grando.Model, "zadivo-grando-4-6");
  EXPECT_EQ(Lookup("   ").Found, false);
  EXPECT_EQ(Lookup("unknown-model").Card.Model, "unknown-model");
}

TEST(ModelCardTest, ReasoningPolicyAndEffort) {
  auto [flash, found] = Lookup("glm-5.3-flash");
  ASSERT_TRUE(found);
  EXPECT_EQ(flash.ID, "glm-5.3-flash");
  EXPECT_EQ(flash.Capabilities.Vision, Y);
  EXPECT_EQ(flash.Reasoning.ReasoningMode, ReasoningModeRequired);
  EXPECT_EQ(flash.Reasoning.Efforts, (std::vector<std::string>{"low", "high", "max"}));
  EXPECT_EQ(flash.Reasoning.DefaultEffort, "max");

  struct Case {
    std::string requested, want;
  };
  // An effort in the list is kept. "off" and "disabled" give the first entry, low, because this
  // mode requires reasoning. "medium" isn't listed and gives the default, max.
  for (const Case& c : std::vector<Case>{{"medium", "max"},
                                         {"off", "low"},
                                         {" Disabled ", "low"},
                                         {"XHIGH", "max"},
                                         {"high", "high"},
                                         {"", "max"}}) {
    const std::optional<std::string> effort = flash.Reasoning.NormalizeEffort(c.requested);
    EXPECT_TRUE(effort.has_value());
    EXPECT_EQ(effort.value_or(""), c.want) << c.requested;
  }
  // The default "max" is not among the efforts here, so an unlisted request falls back to the
  // first entry.
  ReasoningPolicy noDefault{ReasoningModeRequired, {"low", "high"}, "max"};
  EXPECT_EQ(noDefault.NormalizeEffort("medium").value_or(""), "low");
  EXPECT_FALSE(ReasoningPolicy{}.NormalizeEffort("high").has_value());
  EXPECT_EQ(Lookup("zadivo-mezzo-4-6").Card.Reasoning, ReasoningPolicy{});
}

TEST(ModelCardTest, SupportForAndTokens) {
  EXPECT_EQ(SupportFor("gpt-4o-mini", CapabilityCacheReference), U);
  EXPECT_FALSE(Supports("gpt-4o-mini", CapabilityCacheReference));
  EXPECT_TRUE(Supports("gpt-4o-mini", CapabilityVision));
  EXPECT_EQ(SupportFor("zadivo-3-5-brevo", CapabilityNativeToolReferences), N);
  EXPECT_FALSE(Supports("zadivo-3-5-brevo", CapabilityNativeToolReferences));
  // All five levels of this card are Y, so the unknown comes from the value 9 matching no
  // capability.
  EXPECT_EQ(SupportFor("zadivo-mezzo-4-6", static_cast<Capability>(9)), U);
  EXPECT_EQ(SupportFor("nothing", CapabilityVision), U);

  EXPECT_TRUE(hasModelToken("zadivo-3-5-brevo-20241022", "brevo"));
  // A token must be a whole piece between separators: "d" stands between "_" and ":", while
  // "brevo" inside "brevoish" does not count.
  EXPECT_TRUE(hasModelToken("a.b/c_d:e", "d"));
  EXPECT_TRUE(hasModelToken("--x--", "x"));
  EXPECT_FALSE(hasModelToken("zadivo-brevoish", "brevo"));
  EXPECT_FALSE(hasModelToken("", ""));
}

}  // namespace
}  // namespace quarn::modelcard
