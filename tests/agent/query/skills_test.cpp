/*
 * Checks two kinds of skill text: the full content of skills already invoked, and a list of skills
 * that may suit the task. Both leave out incomplete entries, but by different rules.
 */
#include "agent/query/skills.h"

#include <gtest/gtest.h>

#include "attachment_fixture.h"

namespace quarn::query {
namespace {

using fixture::DecodedAttachment;

TEST(InvokedSkills, NamePathAndContent) {
  // The path line is optional, whereas a skill without content, here "c", is dropped.
  EXPECT_EQ(InvokedSkills(DecodedAttachment(R"({"type":"invoked_skills","skills":[
                {"name":"a","path":"/s/a","content":"A"},{"name":"b","content":"B"},{"name":"c"}]})")),
            (std::vector<std::string>{"### Skill: a\nPath: /s/a\n\nA", "### Skill: b\n\nB"}));
  EXPECT_TRUE(InvokedSkills(DecodedAttachment(R"({"type":"invoked_skills"})")).empty());
}

TEST(SkillDiscovery, ListAndNames) {
  const auto attachment = DecodedAttachment(R"({"type":"skill_discovery","skills":[
      {"name":"a","description":"does a"},{"description":"nameless"},{"name":"b"},{"name":"a"},{"name":" "}]})");
  EXPECT_EQ(SkillDiscovery(attachment),
            "Skills relevant to your task:\n\n- a: does a\n\nThese skills encode project-specific "
            "conventions. Invoke via Skill(\"<name>\") for complete instructions.");
  // Names need no description, so "b" is here though the list above omits it; the repeated "a" and
  // the blank name are removed.
  EXPECT_EQ(ExtractSkillDiscoveryNames(attachment), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SkillDiscovery(DecodedAttachment(R"({"type":"skill_discovery","content":[{"name":"x"}]})")), "");
}

}  // namespace
}  // namespace quarn::query
