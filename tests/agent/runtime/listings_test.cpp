#include "agent/runtime/listings.h"
#include "agent/runtime/prompt_sections.h"

#include <gtest/gtest.h>

#include "turn_fixture.h"

namespace quarn::runtime {
namespace {

TEST(ListingTextTest, SkillAndAgentLines) {
  EXPECT_EQ(skillListingContent({{" a ", " first "}, {"  ", "x"}, {"b", " "}}), "- a: first\n- b");
  EXPECT_EQ(parseSkillListingContent("The following skills are available for use with the Skill tool:\n\n"
                                     "- a: first: part\n- b\n- two words: no\n"),
            (ListingNameMap{{"a", "first: part"}, {"b", ""}}));
  EXPECT_EQ(agentListingLineName("- reviewer: Reviews (Tools: All tools)"), "reviewer");
  EXPECT_EQ(agentListingLineName("- no colon here"), "");
  EXPECT_EQ(agentListingLineName("- two words: x"), "");
  EXPECT_EQ(stringSet({" b", "a", "", "a "}), (std::set<std::string, std::less<>>{"a", "b"}));
}

struct ListingTest : TurnFixture {
  std::vector<std::string> listingTexts() {
    std::vector<std::string> out;
    for (const auto& m : runtime->ConversationState()->Snapshot().MutableMessages) {
      if (jsonvalue::StringValue(m.Raw.Get("source_attachment_type")) != "agent_listing_delta") continue;
      out.push_back(jsonvalue::Stringify(m.Raw.Get("message")));
      EXPECT_TRUE(m.UUID.starts_with("runtime-agent-listing-")) << m.UUID;
    }
    return out;
  }
  Config listingConfig(std::string_view flag) {
    Config config = BaseConfig();
    config.Env = env::Map{{"QUARN_AGENT_LIST_IN_MESSAGES", std::string(flag)}};
    agent::Definition reviewer;
    reviewer.Description = "Reviews";
    reviewer.Prompt = "p";
    config.AgentDefinitions["reviewer"] = reviewer;
    return config;
  }
  void query() {
    Prompt();
    auto ran = runtime->RunQuery(platform::Context::Background(), emitter, Query());
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
  }
};

TEST_F(ListingTest, AgentListingOncePerSessionAndOnlyWhenAsked) {
  Build(listingConfig(""));
  query();
  query();
  auto texts = listingTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Available agent types for the Agent tool:\\n- reviewer: Reviews"), std::string::npos);
  EXPECT_NE(texts[0].find("\\n\\nLaunch multiple agents concurrently"), std::string::npos);

  for (std::string_view off : {"0", "no", "OFF", "false"}) {
    Build(listingConfig(off));
    query();
    EXPECT_TRUE(listingTexts().empty()) << off;
  }
}

}  // namespace
}  // namespace quarn::runtime

namespace quarn::runtime {
namespace {

TEST(SkillModelTest, OneMillionVariant) {
  EXPECT_EQ(resolveSkillModelOverride("zadivo-mezzo-4-6", "zadivo-grando-4-6[1m]"), "zadivo-mezzo-4-6[1m]");
  EXPECT_EQ(resolveSkillModelOverride("zadivo-brevo-4-5-20251001", "zadivo-grando-4-6[1m]"),
            "zadivo-brevo-4-5-20251001");
  EXPECT_EQ(resolveSkillModelOverride("zadivo-mezzo-4-6", "zadivo-grando-4-6"), "zadivo-mezzo-4-6");
  EXPECT_EQ(resolveSkillModelOverride(" large ", "x[1M]"), "large[1m]");
  EXPECT_EQ(resolveSkillModelOverride("zadivo-mezzo-4-6[1m]", "x[1m]"), "zadivo-mezzo-4-6[1m]");
  EXPECT_TRUE(skillModelSupportsOneMillionContext(" Medium[1m] "));
  EXPECT_FALSE(skillModelSupportsOneMillionContext("small"));
}

struct SkillModifierTest : TurnFixture {
  tool::Result skillResult(std::string_view output, bool error = false) {
    tool::Result r;
    r.IsError = error;
    r.StructuredOutput = testing::Obj(output);
    return r;
  }
  void apply(std::string_view output, std::string_view name = "Skill", bool error = false) {
    tool::Request request;
    request.Name = std::string(name);
    RuntimeTestPeer::ApplySkillResult(*runtime, request, skillResult(output, error));
  }
  std::vector<std::string> commandRules() {
    auto table = runtime->HostState()->Snapshot().ToolAllowRules;
    auto it = table.find(hoststate::kCommandSource);
    return it == table.end() ? std::vector<std::string>{} : it->second;
  }
};

TEST_F(SkillModifierTest, ToolsForTheTurnModelAndEffort) {
  Config config = BaseConfig();
  config.Model.Model = "zadivo-grando-4-6[1m]";
  Build(std::move(config));
  apply(R"({"status":"forked","allowedTools":"Bash","model":"small","effort":"high"})");
  apply(R"({"allowedTools":"Bash"})", "Read");
  apply(R"({"allowedTools":"Bash"})", "Skill", true);
  EXPECT_TRUE(commandRules().empty());
  EXPECT_EQ(runtime->ConversationState()->Model().EffectiveModel(), "zadivo-grando-4-6[1m]");

  apply(R"({"allowedTools":"Read, Grep","model":"zadivo-mezzo-4-6","effort":3,"effortValue":" low "})");
  EXPECT_EQ(commandRules(), (std::vector<std::string>{"Grep", "Read"}));
  EXPECT_EQ(runtime->ConversationState()->Model().EffectiveModel(), "zadivo-mezzo-4-6[1m]");
  EXPECT_EQ(runtime->ConversationState()->Model().Effort, "low");

  // The next user turn takes the skill's tools back, and its model.
  Prompt();
  EXPECT_TRUE(commandRules().empty());
  EXPECT_EQ(runtime->ConversationState()->Model().EffectiveModel(), "zadivo-grando-4-6[1m]");
}

}  // namespace
}  // namespace quarn::runtime
