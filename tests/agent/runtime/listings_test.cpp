#include "agent/runtime/listings.h"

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
