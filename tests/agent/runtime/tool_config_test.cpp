/*
 * Checks how BuildToolRuntimeConfig merges the session config, the executor settings inside it,
 * the workspace snapshot and settings.json into one executor config. Each test fills two or more
 * of these sources with overlapping values and reads the result to see which source wins, in what
 * order lists are joined, and that the inputs stay unchanged.
 */
#include "agent/runtime/tool_config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

// Both paths lie inside the temporary directory, so a settings file is found only if the test
// wrote one there.
Config isolatedToolConfig(const testing::TempDir& dir) {
  Config config;
  config.ConfigDir = dir.Join("config").string();
  config.Project.CWD = dir.Join("project").string();
  return config;
}

agent::Definition definition(std::string description, std::string model = "") {
  agent::Definition d;
  d.Description = std::move(description);
  d.Prompt = "prompt";
  d.Model = std::move(model);
  return d;
}

TEST(ToolConfigTest, EnvironmentExecutorWinsAndEmptyGivesNone) {
  testing::TempDir dir;
  Config config = isolatedToolConfig(dir);
  // With no variables from either side the result is an absent environment, not an empty map.
  EXPECT_FALSE(BuildToolRuntimeConfig(config, {}).Workspace.Env.has_value());
  config.Env = {{"SHARED", "config"}, {"ONLY_CONFIG", "c"}};
  config.Tools.Workspace.Env = env::Map{{"SHARED", "executor"}};
  executor::Config built = BuildToolRuntimeConfig(config, {});
  ASSERT_TRUE(built.Workspace.Env.has_value());
  EXPECT_EQ(*built.Workspace.Env, (env::Map{{"ONLY_CONFIG", "c"}, {"SHARED", "executor"}}));
}

TEST(ToolConfigTest, AgentDefinitionsLayerAndAliasesResolve) {
  testing::TempDir dir;
  Config config = isolatedToolConfig(dir);
  workspace::Snapshot snapshot;
  snapshot.AgentDefinitions["reviewer"] = definition("workspace");
  // The alias is matched without regard to case and its suffix survives: LARGE[1m] takes
  // large-model-x from the variable set below and becomes large-model-x[1m].
  snapshot.AgentDefinitions["big"] = definition("workspace big", "LARGE[1m]");
  config.Tools.Agent.Definitions["reviewer"] = definition("executor");
  config.AgentDefinitions["reviewer"] = definition("config");
  config.Env = {{"QUARN_DEFAULT_LARGE_MODEL", "large-model-x"}};
  executor::Config built = BuildToolRuntimeConfig(config, snapshot);
  EXPECT_EQ(built.Agent.Definitions.at("reviewer").Description, "config");
  EXPECT_EQ(built.Agent.Definitions.at("big").Model, "large-model-x[1m]");
  // The caller's definitions stay as they were.
  EXPECT_EQ(snapshot.AgentDefinitions.at("big").Model, "LARGE[1m]");
}

TEST(ToolConfigTest, SettingsRulesAppendUniquelyAndSwitchesOnlyTurnOn) {
  testing::TempDir dir;
  Config config = isolatedToolConfig(dir);
  // " Bash(ls) " is trimmed and then found to be in the executor's list already, the empty rule is
  // dropped, and Read is added after the existing entries.
  dir.WriteFile("config/settings.json",
                R"({"permissions": {"allow": ["Read", " Bash(ls) ", ""], "deny": ["Write"]}})");
  config.Tools.Permission.AllowedTools = {"Bash(ls)", "Grep"};
  // The executor's true outlasts the false on the next line, because the session switch can only
  // turn this on.
  config.Tools.Agent.ProgressSummaries = true;
  config.AgentProgressSummaries = false;
  workspace::Snapshot snapshot;
  // The flag travels separately from the list, so an allow list that is set but empty stays
  // distinct from one never set, as the environment variable list shows.
  snapshot.HTTPHookAllowedURLsSet = true;
  executor::Config built = BuildToolRuntimeConfig(config, snapshot);
  EXPECT_EQ(built.Permission.AllowedTools, (std::vector<std::string>{"Bash(ls)", "Grep", "Read"}));
  EXPECT_EQ(built.Permission.DisallowedTools, (std::vector<std::string>{"Write"}));
  EXPECT_TRUE(built.Hooks.HTTPAllowedURLsSet);
  EXPECT_TRUE(built.Hooks.HTTPAllowedURLs.empty());
  EXPECT_FALSE(built.Hooks.HTTPAllowedEnvVarsSet);
  EXPECT_TRUE(built.Agent.ProgressSummaries);
  // The executor settings name no working directory, so the project's is taken.
  EXPECT_EQ(built.Workspace.WorkingDirectory, config.Project.CWD);
  EXPECT_EQ(built.Workspace.ConfigDir, config.ConfigDir);
}

TEST(ToolConfigTest, SettingsHooksFollowTheExecutorsOwn) {
  testing::TempDir dir;
  Config config = isolatedToolConfig(dir);
  jsonvalue::Object own = jsonvalue::Object::New();
  own.Set("type", "command");
  own.Set("command", "own");
  config.Tools.Hooks.Session["PreToolUse"] = {hooks::CommandMatcher{.Matcher = "Bash", .Hooks = {own}}};
  jsonvalue::Object fromSettings = jsonvalue::Object::New();
  fromSettings.Set("type", "command");
  fromSettings.Set("command", "settings");
  workspace::Snapshot snapshot;
  snapshot.SettingsHooks["PreToolUse"] = {workspace::HookMatcher{.Matcher = "*", .Hooks = {fromSettings}}};
  snapshot.SettingsHooks["Stop"] = {workspace::HookMatcher{.Matcher = "", .Hooks = {fromSettings}}};
  executor::Config built = BuildToolRuntimeConfig(config, snapshot);
  const auto& pre = built.Hooks.Session.at("PreToolUse");
  // The hooks are joined, not replaced: the executor's Bash matcher stays first and the one from
  // settings follows.
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0].Matcher, "Bash");
  EXPECT_EQ(pre[1].Matcher, "*");
  EXPECT_EQ(jsonvalue::StringValue(pre[1].Hooks[0].Get("command")), "settings");
  EXPECT_EQ(built.Hooks.Session.at("Stop").size(), 1u);
  // Deep copies: changing the built hooks leaves the snapshot's alone.
  built.Hooks.Session.at("Stop")[0].Hooks[0].Set("command", "changed");
  EXPECT_EQ(jsonvalue::StringValue(snapshot.SettingsHooks.at("Stop")[0].Hooks[0].Get("command")),
            "settings");
}

}  // namespace
}  // namespace quarn::runtime
