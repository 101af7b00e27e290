// The DiscoverSkills tool over a scripted list of skills.

#include <gtest/gtest.h>

#include "tool/builtin/discoverskills/definition.h"
#include "tool/builtin/discoverskills/run.h"

namespace quarn::discoverskills {
namespace {

// The config argument is ignored, so a run sees whatever Offered holds at that moment. The test
// relies on this when it reassigns Offered between runs.
class OfferedSkills final : public skill::Discovery {
 public:
  std::vector<skill::LocalSkill> Offered;
  std::vector<skill::LocalSkill> Skills(const skill::DiscoverConfig&) override { return Offered; }
};

skill::LocalSkill named(std::string name, std::string description = "", std::string content = "") {
  skill::LocalSkill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Content = std::move(content);
  return s;
}

std::string textOf(const tool::Result& r) { return r.Content.empty() ? "" : r.Content[0].Text; }

TEST(DiscoverSkillsTest, Ranking) {
  auto d = std::make_shared<OfferedSkills>();
  skill::LocalSkill hidden = named("deploy-hidden", "deploy");
  hidden.DisableModelInvocation = true;
  skill::LocalSkill when = named("ops");
  when.WhenToUse = "when you deploy";
  // Each visible match for "deploy" comes from a different field: deploy-prod from its name, ops
  // from WhenToUse, notes from its content. The expected order therefore ranks a name hit above a
  // when-to-use hit, and that above a body hit. The hidden skill matches by name and description
  // too, yet must stay out.
  d->Offered = {named("notes", "", "how to deploy the app"), named("deploy-prod", "Ships it"), hidden, when,
                named("Zeta", "x"), named("alpha", "x")};
  // The result is dereferenced unchecked, so this helper suits only inputs for which Run yields a
  // value, error results included.
  auto run = [&](jsonvalue::Object input) {
    tool::Request r;
    r.Input = std::move(input);
    return *discoverskills::Run(d, r, {});
  };
  // Matching ignores the padding and the capital, while the structured output echoes the query
  // exactly as it was given.
  tool::Result deploy = run(jsonvalue::Object{{"query", " Deploy "}});
  EXPECT_EQ(textOf(deploy), "- deploy-prod: Ships it\n- ops\n- notes");
  EXPECT_FALSE(deploy.IsError);
  EXPECT_EQ(deploy.StructuredOutput.Get("query").AsString(), " Deploy ");
  ASSERT_EQ(deploy.StructuredOutput.Get("skills").AsList().size(), 3u);
  EXPECT_FALSE(deploy.StructuredOutput.Get("skills").AsList()[0].AsObject().Has("content"));

  // Equal scores by name bytes: "Zeta" before "alpha".
  EXPECT_EQ(textOf(run(jsonvalue::Object{{"query", "x"}})), "- Zeta: x\n- alpha: x");
  tool::Result none = run(jsonvalue::Object{{"query", "zzz"}});
  EXPECT_EQ(textOf(none), "No matching skills found.");
  EXPECT_TRUE(none.StructuredOutput.Get("skills").AsList().empty());
  // No query: discovery order, the hidden skill left out.
  EXPECT_EQ(textOf(run(jsonvalue::Object::New())), "- notes\n- deploy-prod: Ships it\n- ops\n- Zeta: x\n- alpha: x");
  // Two body terms add up.
  EXPECT_EQ(filterSkills(d->Offered, "how app", 20).size(), 1u);
  // A number is searched as its text.
  d->Offered = {named("v42")};
  EXPECT_EQ(textOf(run(jsonvalue::Object{{"query", 42}})), "- v42");

  // All 25 skills match, but without a limit in the input the list stops at 20.
  std::vector<skill::LocalSkill> many;
  for (int i = 0; i < 25; ++i) many.push_back(named("s" + std::to_string(100 + i), "match"));
  d->Offered = many;
  EXPECT_EQ(run(jsonvalue::Object{{"query", "match"}}).StructuredOutput.Get("skills").AsList().size(), 20u);

  tool::Request r;
  // A null discovery gives a readable error result, not a failed Run, so dereferencing it here is
  // valid.
  auto missing = discoverskills::Run(nullptr, r, {});
  EXPECT_TRUE(missing->IsError);
  EXPECT_EQ(textOf(*missing), "Skill discovery is not initialized.");

  tool::Definition def = Definition();
  EXPECT_TRUE(def.ConcurrencySafe);
  EXPECT_FALSE(def.RequiresPermission);
}

}  // namespace
}  // namespace quarn::discoverskills
