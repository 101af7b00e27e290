// Skills without a directory: the built-in ones with the auto-memory gate,
// and the prompts of MCP servers.

#include <gtest/gtest.h>

#include "skill/discovery.h"
#include "skill/internal.h"
#include "support/temp_dir.h"

namespace quarn::skill {
namespace {

// Loads skills that have no SKILL.md on disk and checks what becomes of them. The first test runs
// the built-in skills through the discovery modes, the second asks the auto-memory gate directly
// under different environments and settings, and the third turns MCP slash commands into skills.
// The helper here demands both Source and LoadedFrom, since a skill from the config directory also
// carries the Source "bundled".
std::vector<std::string> bundledNames(const std::vector<LocalSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) {
    if (s.Source == "bundled" && s.LoadedFrom == "bundled") out.push_back(s.Name);
  }
  return out;
}

// Leaves these variables unset while a test runs, so that values from the surrounding shell can't
// sway the expected results.
struct GateEnv {
  testing::ScopedEnv disable{"QUARN_DISABLE_AUTO_MEMORY", std::nullopt};
  testing::ScopedEnv simple{"QUARN_SIMPLE", std::nullopt};
  testing::ScopedEnv remote{"QUARN_REMOTE", std::nullopt};
};

TEST(BuiltinSkillsTest, SelectionByMode) {
  testing::ScopedHome home;
  GateEnv gate;
  testing::TempDir project;
  DiscoverConfig c;
  c.WorkingDirectory = project.str();
  c.Env = env::Map{};
  auto d = New();
  // The default mode yields three of the five built-in skills; "update-config" and "stuck" need
  // the mode "all" or a mention by name.
  EXPECT_EQ(bundledNames(d->Skills(c)), (std::vector<std::string>{"debug", "skillify", "remember"}));
  c.Mode = "all";
  EXPECT_EQ(bundledNames(d->Skills(c)),
            (std::vector<std::string>{"update-config", "debug", "skillify", "remember", "stuck"}));
  c.Mode = "only";
  // Allowed names match in any case: "Stuck" selects "stuck".
  c.AllowedNames = {"Stuck"};
  EXPECT_EQ(bundledNames(d->Skills(c)), std::vector<std::string>{"stuck"});
  c.Mode = "none";
  c.AllowedNames.clear();
  c.Disabled = true;
  EXPECT_TRUE(d->Skills(c).empty());
  // Disabling empties the ordinary set, yet all five remain reachable for explicit use.
  EXPECT_EQ(bundledNames(d->ExplicitSkills(c)).size(), 5u);
  auto all = bundledSkills();
  EXPECT_EQ(all[1].Path, "bundled:debug");
  EXPECT_TRUE(all[1].DisableModelInvocation);
  // Index 3 is "remember"; the order of bundledSkills() is the one that mode "all" shows above.
  EXPECT_EQ(all[5 - 2].AllowedTools, (std::vector<std::string>{"Read", "Bash(rg:*)"}));
  // The listing hides the two the model may not invoke.
  c = DiscoverConfig{};
  c.WorkingDirectory = project.str();
  c.Env = env::Map{};
  std::vector<std::string> listed;
  for (const auto& e : d->ListingEntries(c)) listed.push_back(e.Name);
  EXPECT_EQ(listed, std::vector<std::string>{"remember"});
}

TEST(BuiltinSkillsTest, AutoMemoryGate) {
  testing::ScopedHome home;
  GateEnv gate;
  testing::TempDir project;
  LoadOptions o;
  o.Env = env::Map{};
  EXPECT_TRUE(autoMemoryEnabled(project.str(), o));
  o.Env = env::Map{{"QUARN_SIMPLE", "1"}};
  EXPECT_FALSE(autoMemoryEnabled(project.str(), o));
  // An explicit false in the disable variable settles the matter before QUARN_SIMPLE is
  // considered, and the blanks around the 0 don't count.
  o.Env = env::Map{{"QUARN_SIMPLE", "1"}, {"QUARN_DISABLE_AUTO_MEMORY", " 0 "}};
  EXPECT_TRUE(autoMemoryEnabled(project.str(), o));
  // A remote session needs a memory directory. A blank one counts as none, even with remote memory
  // switched on.
  o.Env = env::Map{{"QUARN_REMOTE", "1"}, {"QUARN_ENABLE_REMOTE_MEMORY", "1"}, {"QUARN_REMOTE_MEMORY_DIR", " "}};
  EXPECT_FALSE(autoMemoryEnabled(project.str(), o));
  o.Env = env::Map{};
  home.dir().WriteFile(".quarn/settings.json", R"({"autoMemoryEnabled":true})");
  // The project's value overrides the one in the home directory.
  project.WriteFile(".quarn/settings.json", R"({"autoMemoryEnabled":false})");
  EXPECT_FALSE(autoMemoryEnabled(project.str(), o));
  // Within one file, memory.enabled outranks autoMemoryEnabled.
  project.WriteFile(".quarn/settings.json", R"({"autoMemoryEnabled":false,"memory":{"enabled":true}})");
  EXPECT_TRUE(autoMemoryEnabled(project.str(), o));
  // Settings passed in the options outrank both files.
  o.Settings = R"({"autoMemoryEnabled":false})";
  EXPECT_FALSE(autoMemoryEnabled(project.str(), o));
  // Text that yields no settings is passed over, so the project file's memory.enabled decides
  // again.
  o.Settings = "bareword";
  EXPECT_TRUE(autoMemoryEnabled(project.str(), o));
  o.SettingSources = {"userSettings"};
  o.Settings.clear();
  EXPECT_TRUE(autoMemoryEnabled(project.str(), o));
  // The gate closes "remember" alone.
  o.Env = env::Map{{"QUARN_DISABLE_AUTO_MEMORY", "yes"}};
  auto skills = bundledSkills();
  EXPECT_FALSE(bundledSkillEnabled(project.str(), skills[3], o));
  EXPECT_TRUE(bundledSkillEnabled(project.str(), skills[1], o));
}

TEST(MCPPromptSkillsTest, FromCommands) {
  auto command = [](std::string name, std::string type, jsonvalue::Object raw) {
    protocol::SlashCommandInfo c;
    c.Name = std::move(name);
    c.Type = std::move(type);
    c.LoadedFrom = "mcp";
    c.Raw = std::move(raw);
    return c;
  };
  // Only the first command becomes a skill. The last one has no name left once blanks and the
  // slash are removed.
  std::vector<protocol::SlashCommandInfo> commands = {
      command("/srv:review", "prompt",
              jsonvalue::Object{{"body", 3},
                                {"prompt", "Review !`id` $ARGUMENTS"},
                                {"description", "Reviews"},
                                {"allowedTools", "Read, Bash(git diff:*)"},
                                {"arguments", jsonvalue::List{"a b", "2"}},
                                {"userInvocable", " FALSE "},
                                {"model", "inherit"},
                                {"context", "fork"}}),
      command("other", "Prompt", jsonvalue::Object::New()),
      command(" / ", "prompt", jsonvalue::Object::New()),
  };
  // Several fields are normalised on the way: the numeric body gives way to the prompt text, "a b"
  // splits into two argument names while "2" is dropped, and the model "inherit" becomes empty.
  // WhenToUse takes the description because the command supplies no separate text.
  auto skills = mcpPromptSkillsFromCommands(commands);
  ASSERT_EQ(skills.size(), 1u);
  const LocalSkill& s = skills[0];
  EXPECT_EQ(s.Name, "srv:review");
  EXPECT_EQ(s.Content, "Review !`id` $ARGUMENTS");
  EXPECT_EQ(s.Description, "Reviews");
  EXPECT_EQ(s.WhenToUse, "Reviews");
  EXPECT_EQ(s.Path, "mcp://srv:review");
  EXPECT_EQ(s.AllowedTools, (std::vector<std::string>{"Read", "Bash(git diff:*)"}));
  EXPECT_EQ(s.ArgumentNames, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s.UserInvocable);
  EXPECT_EQ(s.Model, "");
  EXPECT_EQ(s.Context, "fork");
  EXPECT_EQ(s.Source, "mcp");
  EXPECT_EQ(s.LoadedFrom, "mcp");
}

}  // namespace
}  // namespace quarn::skill
