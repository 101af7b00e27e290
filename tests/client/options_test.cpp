#include "quarn/client/options.h"

#include <gtest/gtest.h>

#include "quarn/client/session.h"

namespace quarn::client {
namespace {

TEST(OptionsTest, BuildersChangeACopyOnly) {
  Options base;
  base.Model = "m0";
  base.System.Append = "old append";
  base.System.AppendStatic = "old static";
  base.Env = {{"A", "1"}};

  struct Case {
    std::string name;
    std::function<Options(const Options&)> build;
    std::function<bool(const Options&)> check;
  };
  const Case cases[] = {
      {"model", [](const Options& o) { return o.WithModel("m1"); }, [](const Options& o) { return o.Model == "m1"; }},
      {"fallback", [](const Options& o) { return o.WithFallbackModel("f"); },
       [](const Options& o) { return o.FallbackModel == "f" && o.Model == "m0"; }},
      {"permission mode", [](const Options& o) { return o.WithPermissionMode("plan"); },
       [](const Options& o) { return o.Runtime.PermissionMode == "plan"; }},
      {"thinking tokens", [](const Options& o) { return o.WithMaxThinkingTokens(2048); },
       [](const Options& o) { return o.Runtime.MaxThinkingTokens == 2048; }},
      {"system prompt", [](const Options& o) { return o.WithSystemPrompt("be brief"); },
       [](const Options& o) { return o.System.Text == "be brief" && o.System.Append == "old append"; }},
      {"append parts clear append", [](const Options& o) { return o.WithAppendSystemPromptParts("s", "d"); },
       [](const Options& o) {
         return o.System.Append.empty() && o.System.AppendStatic == "s" && o.System.AppendDynamic == "d";
       }},
      {"append clears parts", [](const Options& o) { return o.WithAppendSystemPrompt("a"); },
       [](const Options& o) {
         return o.System.Append == "a" && o.System.AppendStatic.empty() && o.System.AppendDynamic.empty();
       }},
      {"exclude dynamic", [](const Options& o) { return o.WithExcludeDynamicSections(false); },
       [](const Options& o) { return o.System.ExcludeDynamicSections == std::optional<bool>(false); }},
      {"progress summaries", [](const Options& o) { return o.WithAgentProgressSummaries(true); },
       [](const Options& o) { return o.System.AgentProgressSummaries == std::optional<bool>(true); }},
      {"env replaced", [](const Options& o) { return o.WithEnv({{"B", "2"}}); },
       [](const Options& o) { return o.Env == jsonvalue::StringMap{{"B", "2"}}; }},
  };
  for (const Case& c : cases) {
    Options changed = c.build(base);
    EXPECT_TRUE(c.check(changed)) << c.name;
    EXPECT_EQ(base.Model, "m0") << c.name;
    EXPECT_EQ(base.System.Append, "old append") << c.name;
    EXPECT_EQ(base.System.AppendStatic, "old static") << c.name;
    EXPECT_EQ(base.Env, (jsonvalue::StringMap{{"A", "1"}})) << c.name;
  }
}

TEST(OptionsTest, OutputFormatHoldsItsOwnCopy) {
  jsonvalue::Object schema{{"type", jsonvalue::Value("object")}};
  Options o = Options{}.WithOutputFormat(schema);
  schema.Set("type", jsonvalue::Value("array"));
  ASSERT_TRUE(o.OutputFormat.has_value());
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(o.OutputFormat->Schema)), R"({"type":"object"})");
  EXPECT_FALSE(o.WithOutputFormat(jsonvalue::Object()).OutputFormat.has_value());
}

TEST(OptionsTest, SkillsAndAgentsAreNormalisedAndCopied) {
  Options only = Options{}.WithSkills({" review ", "", "Review", "deploy"});
  EXPECT_EQ(only.Skills.Mode, "only");
  EXPECT_EQ(only.Skills.Names, (std::vector<std::string>{"review", "deploy"}));
  Options none = Options{}.WithSkills({" ", ""});
  EXPECT_EQ(none.Skills.Mode, "none");
  EXPECT_TRUE(none.Skills.Names.empty());
  EXPECT_EQ(Options{}.WithDisabledSkills({"a", "A", " b"}).Skills.DisabledNames,
            (std::vector<std::string>{"a", "b"}));

  agent::Definitions agents;
  agents["reviewer"].Description = "reads code";
  agents["reviewer"].MCPServers.Append(jsonvalue::Value(jsonvalue::Object{{"name", jsonvalue::Value("x")}}));
  Options withAgents = Options{}.WithAgents(agents);
  agents["reviewer"].Description = "changed";
  ASSERT_EQ(withAgents.Agents.size(), 1u);
  EXPECT_EQ(withAgents.Agents.at("reviewer").Description, "reads code");
  EXPECT_TRUE(Options{}.WithAgents({}).Agents.empty());
}

TEST(SessionErrorsTest, SentinelsMatchThroughWrapping) {
  const platform::Error wrapped = platform::Error::Wrap("qrn: ", ErrStreamClosedBeforeResult());
  EXPECT_TRUE(wrapped.Is(ErrStreamClosedBeforeResult()));
  EXPECT_FALSE(platform::Error("client: stream closed before result message").Is(ErrStreamClosedBeforeResult()))
      << "identity, not text";
  EXPECT_EQ(ErrSessionClosed().message(), "client: session is closed");
  EXPECT_EQ(EndOfStream().message(), "EOF");
}

}  // namespace
}  // namespace quarn::client
