#include "agent/runtime/mcp_reminders.h"

#include <gtest/gtest.h>

#include "support/json.h"

namespace quarn::runtime {
namespace {

bootstrap::InvokedSkillInfo skillOf(std::string name, size_t bytes, int64_t at, std::string path = "") {
  return {.Content = std::string(bytes, 'c'), .InvokedAt = at, .SkillName = std::move(name), .SkillPath = std::move(path)};
}

TEST(InvokedSkillsCompactTest, CapsAndOrder) {
  std::vector<bootstrap::InvokedSkillInfo> six;
  for (int i = 0; i < 6; ++i) six.push_back(skillOf("s" + std::to_string(i), 20000, i));
  auto kept = selectedInvokedSkillsForCompact(six);
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept.front().SkillName, "s5");
  EXPECT_EQ(kept.back().SkillName, "s1");

  auto three = selectedInvokedSkillsForCompact(
      {skillOf("old", 8000, 1), skillOf("mid", 30000, 2), skillOf("new", 25000, 3)});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].Content.size(), 20000u);
  EXPECT_EQ(three[1].Content.size(), 20000u);
  EXPECT_EQ(three[2].Content.size(), 8000u);

  auto blank = skillOf("blank", 0, 5);
  blank.Content = " \n ";
  auto sections = invokedSkillReminderSections({blank, skillOf("a", 4, 1, " /s/a.md "), skillOf("b", 4, 2)});
  EXPECT_EQ(sections, (std::vector<std::string>{"### Skill: b\n\ncccc", "### Skill: a\nPath: /s/a.md\n\ncccc"}));
  auto payloads = buildInvokedSkillsCompactMessages(" s ", {skillOf("b", 4, 2)});
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(jsonvalue::StringValue(payloads[0].Get("source_attachment_type")), "invoked_skills");
  EXPECT_EQ(jsonvalue::StringValue(payloads[0].Get("session_id")), "s");
  EXPECT_TRUE(buildInvokedSkillsCompactMessages("s", {blank}).empty());
}

TEST(MCPInstructionsReminderTest, DeltaTextAndAnnouncedNames) {
  auto payloads = buildMCPInstructionsDeltaMessages("s", {"## a\nuse a", "## b\nuse b"}, {"a", "b"}, {"gone"});
  ASSERT_EQ(payloads.size(), 1u);
  std::string text = jsonvalue::StringValue(payloads[0].Get("message").AsObject().Get("content"));
  EXPECT_TRUE(text.starts_with("<system-reminder>\n# MCP Server Instructions\n\nThe following MCP servers have"));
  EXPECT_NE(text.find(":\n\n## a\nuse a\n\n## b\nuse b\n\nThe following MCP servers have disconnected"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(":\ngone\n</system-reminder>"));
  EXPECT_TRUE(buildMCPInstructionsDeltaMessages("s", {}, {}, {}).empty());

  auto decode = [](std::string_view json) {
    auto m = protocol::DecodeMessage(testing::Obj(json));
    EXPECT_TRUE(m.has_value()) << json;
    return m ? *m : protocol::ReceivedMessage{};
  };
  std::vector<protocol::ReceivedMessage> messages = {
      decode(R"({"type":"user","is_meta":true,"source_attachment_type":"mcp_instructions_delta",
        "mcp_instructions_added_names":["a","b"],"mcp_instructions_removed_names":[],
        "message":{"role":"user","content":"x"}})"),
      decode(R"({"type":"user","is_meta":true,"source_attachment_type":" mcp_instructions_delta ",
        "removedNames":"a","message":{"role":"user","content":"y"}})"),
  };
  EXPECT_EQ(announcedMCPInstructionNames(messages), (std::set<std::string, std::less<>>{"b"}));
}

}  // namespace
}  // namespace quarn::runtime
