/*
 * Checks that the With... builders of Options return a changed copy and leave the object they were
 * called on alone, which is what makes chaining them and reusing a base possible. Container
 * arguments are altered after the call to show that the result holds its own data. Other cases
 * cover values worked out from several fields and the session's sentinel errors, which are matched
 * by identity through wrapping.
 */
#include "quarn/client/options.h"

#include <gtest/gtest.h>

#include "quarn/client/session.h"

namespace quarn::client {
namespace {

// The base gets non-default values in the fields that builders might overwrite by mistake, so a
// stray write shows up.
TEST(OptionsTest, BuildersChangeACopyOnly) {
  Options base;
  base.Model = "m0";
  // Append and the static and dynamic parts are alternatives, and setting one side clears the
  // other. The base fills both sides by direct assignment so that each clearing can be observed.
  base.System.Append = "old append";
  base.System.AppendStatic = "old static";
  base.Env = {{"A", "1"}};

  struct Case {
    std::string name;
    std::function<Options(const Options&)> build;
    std::function<bool(const Options&)> check;
  };
  // Some rows also check a neighbouring field: a new fallback keeps the model "m0", and a new
  // system prompt keeps the old append. WithEnv replaces the whole map, so "A" is gone once "B" is
  // given.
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
         // The old append text must vanish here, or the prompt would carry both forms.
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
  // The base is compared again after every row, so a builder that writes through to it is reported
  // under its own name.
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
  // Changing the caller's schema afterwards must not reach the options, which still print
  // "object".
  schema.Set("type", jsonvalue::Value("array"));
  ASSERT_TRUE(o.OutputFormat.has_value());
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(o.OutputFormat->Schema)), R"({"type":"object"})");
  // An empty schema removes a format set earlier instead of storing an empty one.
  EXPECT_FALSE(o.WithOutputFormat(jsonvalue::Object()).OutputFormat.has_value());
}

TEST(OptionsTest, SkillsAndAgentsAreNormalisedAndCopied) {
  // Blank names are dropped, the rest trimmed, and duplicates ignore case with the first spelling
  // kept: " review " and "Review" leave one "review".
  Options only = Options{}.WithSkills({" review ", "", "Review", "deploy"});
  EXPECT_EQ(only.Skills.Mode, "only");
  EXPECT_EQ(only.Skills.Names, (std::vector<std::string>{"review", "deploy"}));
  // A list with nothing but blanks turns skills off: the mode is "none", not the empty mode of
  // untouched options.
  Options none = Options{}.WithSkills({" ", ""});
  EXPECT_EQ(none.Skills.Mode, "none");
  EXPECT_TRUE(none.Skills.Names.empty());
  EXPECT_EQ(Options{}.WithDisabledSkills({"a", "A", " b"}).Skills.DisabledNames,
            (std::vector<std::string>{"a", "b"}));

  agent::Definitions agents;
  agents["reviewer"].Description = "reads code";
  // Filling a nested JSON list gives the copied definition more than plain strings to carry.
  agents["reviewer"].MCPServers.Append(jsonvalue::Value(jsonvalue::Object{{"name", jsonvalue::Value("x")}}));
  Options withAgents = Options{}.WithAgents(agents);
  // Edited after the call, so the old description below proves that the map was copied.
  agents["reviewer"].Description = "changed";
  ASSERT_EQ(withAgents.Agents.size(), 1u);
  EXPECT_EQ(withAgents.Agents.at("reviewer").Description, "reads code");
  EXPECT_TRUE(Options{}.WithAgents({}).Agents.empty());
}

TEST(SessionErrorsTest, SentinelsMatchThroughWrapping) {
  // Wrapping puts a prefix before the text, yet Is() still finds the sentinel inside.
  const platform::Error wrapped = platform::Error::Wrap("qrn: ", ErrStreamClosedBeforeResult());
  EXPECT_TRUE(wrapped.Is(ErrStreamClosedBeforeResult()));
  // A fresh error with the sentinel's wording does not match, so callers must test with Is()
  // against the sentinel and not compare messages.
  EXPECT_FALSE(platform::Error("client: stream closed before result message").Is(ErrStreamClosedBeforeResult()))
      << "identity, not text";
  EXPECT_EQ(ErrSessionClosed().message(), "client: session is closed");
  EXPECT_EQ(EndOfStream().message(), "EOF");
}

TEST(OptionsTest, RemainingBuildersChangeOnlyTheirField) {
  Options base;
  base.AdditionalDirectories = {"/a"};
  // Each call works on the temporary returned by the one before, so every builder has to carry
  // over all fields set earlier in the chain.
  Options o = base.WithCWD("/w")
                  .WithBetas({"b"})
                  .WithAgent("main")
                  .WithTools({"Read"})
                  .WithAllowedTools({"Bash(ls)"})
                  .WithDisallowedTools({"Write"})
                  .WithSystemPromptFile("p.md")
                  .WithContinueConversation(true)
                  .WithResume("r")
                  .WithResumeSessionAt("u")
                  .WithSessionID("s")
                  .WithTitle("t")
                  .WithPersistSession(false)
                  .WithForkSession(true)
                  .WithAllowDangerouslySkipPermissions(true)
                  .WithPermissionPromptToolName("stdio")
                  .WithMaxTurns(3)
                  .WithMaxBudgetUSD(1.5)
                  .WithTaskBudget(1000)
                  .WithThinking({"enabled", 2048, "omitted"})
                  .WithEffort("high")
                  .WithSettings("{}")
                  .WithSettingSources({"user"})
                  .AddDirectory("/b")
                  .WithMCPConfig("mcp.json")
                  .WithStrictMCPConfig(true)
                  .WithIncludeHookEvents(true)
                  .WithIncludePartialMessages(true);
  EXPECT_EQ(o.CWD, "/w");
  EXPECT_EQ(o.Betas, std::vector<std::string>{"b"});
  EXPECT_EQ(o.Agent, "main");
  EXPECT_EQ(o.Tools.Available, std::optional<std::vector<std::string>>({"Read"}));
  EXPECT_EQ(o.Tools.Allow, std::optional<std::vector<std::string>>({"Bash(ls)"}));
  EXPECT_EQ(o.Tools.Deny, std::optional<std::vector<std::string>>({"Write"}));
  EXPECT_EQ(o.System.File, "p.md");
  EXPECT_TRUE(o.Session.ContinueLatest && o.Session.Fork);
  // The four one-letter values join to "rust" only if each landed in its own field. Swapping any
  // two would change the word.
  EXPECT_EQ(o.Session.ResumeID + o.Session.ResumeAt + o.Session.ID + o.Session.Title, "rust");
  EXPECT_EQ(o.Session.Persist, std::optional<bool>(false));
  EXPECT_TRUE(o.Runtime.AllowDangerouslySkipPermissions);
  EXPECT_EQ(o.Runtime.PermissionPromptToolName, "stdio");
  EXPECT_EQ(o.Runtime.MaxTurns, 3);
  EXPECT_EQ(o.Runtime.MaxBudgetUSD, 1.5);
  ASSERT_TRUE(o.Runtime.TaskBudget.has_value());
  EXPECT_EQ(o.Runtime.TaskBudget->Total, 1000);
  // WithTaskBudget sets the total only. The remaining amount stays unset rather than starting at
  // the total.
  EXPECT_FALSE(o.Runtime.TaskBudget->Remaining.has_value());
  EXPECT_EQ(o.Runtime.Thinking->BudgetTokens, 2048);
  EXPECT_EQ(o.Runtime.Effort, "high");
  EXPECT_EQ(o.Settings, "{}");
  EXPECT_EQ(o.SettingSources, std::optional<std::vector<std::string>>({"user"}));
  // AddDirectory appends, unlike the list builders that replace: "/a" from the base is followed by
  // "/b", and the base keeps its single entry.
  EXPECT_EQ(o.AdditionalDirectories, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(base.AdditionalDirectories, std::vector<std::string>{"/a"});
  EXPECT_EQ(o.MCP.Config, "mcp.json");
  EXPECT_TRUE(o.MCP.StrictConfig && o.Hooks.IncludeEvents && o.IncludePartialMessages);
  EXPECT_TRUE(base.CWD.empty() && !base.Runtime.TaskBudget && !base.MCP.StrictConfig);
}

TEST(OptionsTest, DerivedAnswers) {
  Options o;
  EXPECT_FALSE(o.allowsDangerouslySkipPermissions());
  // Either source is enough: the bypass mode without the flag, or the flag without the mode.
  EXPECT_TRUE(o.WithPermissionMode("bypassPermissions").allowsDangerouslySkipPermissions());
  EXPECT_TRUE(o.WithAllowDangerouslySkipPermissions(true).allowsDangerouslySkipPermissions());
  EXPECT_TRUE(o.outputSchema().IsNull());
  // An empty schema answers the same as no format at all, so callers have a single null case to
  // handle.
  EXPECT_TRUE(o.WithOutputFormat(jsonvalue::Object::New()).outputSchema().IsNull());
  jsonvalue::Object schema{{"type", jsonvalue::Value("object")}};
  EXPECT_EQ(jsonvalue::Stringify(jsonvalue::Value(o.WithOutputFormat(schema).outputSchema())), R"({"type":"object"})");
}

}  // namespace
}  // namespace quarn::client
