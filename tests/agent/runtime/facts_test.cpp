/*
 * Checks how facts about a run are derived from a Config: its project directory, session id, list
 * settings, fast mode flag and query source. Where several sources compete, the tests fill in the
 * fields one after another and assert which one wins, so the order of the assignments matters.
 * Blank text is expected to count as absent. ScopedEnv sets or clears process variables for one
 * block, while the rest of the input lives in local objects.
 */
#include "agent/runtime/facts.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarn::runtime {
namespace {

using quarn::testing::ScopedEnv;

TEST(FactsTest, ProjectRootTakesTheFirstNonBlankDirectoryCleaned) {
  Config config;
  EXPECT_EQ(RuntimeProjectRoot(config), "");
  // The weakest source is set first: Bootstrap.ProjectRoot then overrides this one, and
  // Project.CWD overrides both.
  config.Bootstrap.CWD = "/work/cwd";
  EXPECT_EQ(RuntimeProjectRoot(config), "/work/cwd");
  config.Bootstrap.ProjectRoot = "/work/root/";
  EXPECT_EQ(RuntimeProjectRoot(config), "/work/root");
  // Trimmed first, then cleaned as text: the double slash collapses, "a/.." cancels out and "."
  // drops, which leaves /work/b/c.
  config.Project.CWD = "  /work//a/../b/./c  ";
  EXPECT_EQ(RuntimeProjectRoot(config), "/work/b/c");
  config.Project.CWD = "   ";
  EXPECT_EQ(RuntimeProjectRoot(config), "/work/root");
}

TEST(FactsTest, TeleportedSessionIDReadsOnlyTheProcessEnvironment) {
  Config config;
  config.Session.Resume = " resumed ";
  // These entries sit in the config's own map. The first block clears the process variables and
  // expects an empty result in spite of them.
  config.Env = {{"QUARN_REMOTE_SESSION_ID", "from-session-env"}, {"QUARN_REMOTE", "1"}};
  {
    ScopedEnv id(std::string(kRemoteSessionIDEnv), std::nullopt);
    ScopedEnv remote(std::string(kRemoteEnv), std::nullopt);
    EXPECT_EQ(DetectTeleportedSessionID("given", config), "");
  }
  {
    ScopedEnv id(std::string(kRemoteSessionIDEnv), "  remote-1  ");
    EXPECT_EQ(DetectTeleportedSessionID("given", config), "remote-1");
  }
  {
    ScopedEnv id(std::string(kRemoteSessionIDEnv), "   ");  // blanks count as unset
    ScopedEnv remote(std::string(kRemoteEnv), "true");
    EXPECT_EQ(DetectTeleportedSessionID("given", config), "resumed");
    // With the remote flag on and no id in the environment, Bootstrap.SessionID beats
    // Session.Resume, and the argument comes last.
    config.Bootstrap.SessionID = "boot";
    EXPECT_EQ(DetectTeleportedSessionID("given", config), "boot");
    config.Bootstrap.SessionID = "";
    config.Session.Resume = "";
    EXPECT_EQ(DetectTeleportedSessionID(" given ", config), "given");
  }
}

TEST(FactsTest, StringArraySetting) {
  jsonvalue::List mixed = jsonvalue::List::New();
  mixed.Append(" Bash ");
  mixed.Append("");
  mixed.Append("Read");
  auto fromList = RuntimeStringArraySetting(jsonvalue::Value(mixed));
  ASSERT_TRUE(fromList);
  EXPECT_EQ(*fromList, (std::vector<std::string>{"Bash", "Read"}));

  auto fromTexts = RuntimeStringArraySetting(jsonvalue::Value::StringListOf({"a", "  ", " b"}));
  ASSERT_TRUE(fromTexts);
  EXPECT_EQ(*fromTexts, (std::vector<std::string>{"a", "b"}));

  // A lone string is not promoted to a list of one; it gives no value, just as a null does.
  EXPECT_FALSE(RuntimeStringArraySetting(jsonvalue::Value("Bash")));
  EXPECT_FALSE(RuntimeStringArraySetting(jsonvalue::Value()));
}

TEST(FactsTest, FlagSettingsFastModeFirstKeyPresentWins) {
  // Presence decides, not truth: a false fastMode hides a true fast_mode. The texts "yes" and "on"
  // count as true.
  struct Case {
    std::vector<std::pair<std::string, jsonvalue::Value>> entries;
    std::optional<bool> want;
  } cases[] = {
      {{{"fast_mode", "yes"}}, true},
      {{{"fastMode", false}, {"fast_mode", true}}, false},
      {{{"fastMode", "on"}}, true},
      {{{"other", true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    jsonvalue::Object settings = jsonvalue::Object::New();
    for (const auto& [key, value] : c.entries) settings.Set(key, value);
    EXPECT_EQ(FlagSettingsFastMode(settings), c.want);
  }
  EXPECT_EQ(FlagSettingsFastMode(jsonvalue::Object()), std::nullopt);
}

TEST(FactsTest, QuerySourceDefaultsAndCloneSharesNothing) {
  Config config;
  config.PromptCacheQuerySource = "  ";
  EXPECT_EQ(RuntimeQuerySource(config), "repl_main_thread");
  config.PromptCacheQuerySource = " auto_dream ";
  EXPECT_EQ(RuntimeQuerySource(config), "auto_dream");

  config.Env = {{"A", "1"}};
  config.Bootstrap.FlagSettingsInline = jsonvalue::Object::New();
  config.Bootstrap.FlagSettingsInline.Set("fastMode", true);
  agent::Definition reviewer;
  reviewer.Description = "reviews";
  config.AgentDefinitions.emplace("reviewer", reviewer);

  Config copy = CloneConfig(config);
  // The writes go through a map, a JSON object and a nested definition, so a clone that shared any
  // of them would change config and fail a check below.
  copy.Env["A"] = "2";
  copy.Bootstrap.FlagSettingsInline.Set("fastMode", false);
  copy.AgentDefinitions["reviewer"].Description = "changed";
  copy.AgentDefinitions.emplace("other", agent::Definition{});
  EXPECT_EQ(config.Env.at("A"), "1");
  EXPECT_TRUE(config.Bootstrap.FlagSettingsInline.Get("fastMode").AsBool());
  EXPECT_EQ(config.AgentDefinitions.at("reviewer").Description, "reviews");
  EXPECT_EQ(config.AgentDefinitions.size(), 1u);
}

}  // namespace
}  // namespace quarn::runtime
