/*
 * Checks how a registry gathers commands, skills, agents and settings hooks from a user
 * configuration directory and a project into one snapshot. The tests write files into temporary
 * directories, call Refresh with a Config, and compare the result of Snapshot with expected lists
 * and JSON text. They fix the sort order, which source wins for a repeated name, which settings
 * turn hooks off, and that a failed Refresh leaves the last good state in place. Refresh has to
 * come before Snapshot for there to be anything to see: a new registry gives an empty one.
 */
#include "environment/workspace/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fifo.h"
#include "support/temp_dir.h"

namespace quarn::workspace {
namespace {

using jsonvalue::Value;
using testing::PipeFeeder;
using testing::TempDir;

// Works on any list whose items have a Name, so commands and agents share it. The list's order and
// duplicates are kept, which lets callers check sorting as well as content.
std::vector<std::string> Names(const auto& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.Name);
  return out;
}

// Turns an object into JSON text for comparison. The expected strings in these tests list their
// keys in alphabetical order, so a new key has to be added at its sorted place.
std::string Text(const jsonvalue::Object& o) { return jsonvalue::Stringify(Value(o)); }

constexpr const char* kHook = R"({"command":"echo hi","type":"command"})";
// The same hook as a repository's file defines it: marked as the repository's.
constexpr const char* kRepositoryHook = R"({"command":"echo hi","quarnFromRepository":true,"type":"command"})";

// A user configuration directory and a project holding every kind of file.
struct Fixture {
  TempDir cfg;
  TempDir project;

  // The files overlap on purpose: "deploy" is both a user and a project command, and three agent
  // files share the name "reviewer". Others must not load, such as a nested command, one with the
  // ending .MD, a skill directory without SKILL.md and a loose file among the skills.
  Fixture() {
    cfg.WriteFile("commands/deploy.md", "---\ndescription: user deploy\n---\nDeploy it");
    cfg.WriteFile("commands/zeta.md", "Zeta");
    cfg.WriteFile("agents/reviewer.md", "---\nname: reviewer\ndescription: user one\n---\nU");
    cfg.WriteFile("settings.json", std::string(R"({"hooks":{"PreToolUse":[{"matcher":"Write","hooks":[)") +
                                       kHook + R"(]}]},"allowedHttpHookUrls":["https://u"]})");

    project.WriteFile(".quarn/commands/deploy.md",
                      "---\ndescription: project deploy\nallowed-tools: [Read, \"Bash(git diff, git log)\", Grep]\n"
                      "arguments: env, 2\nuser-invocable: TRUE\n---\nShip $env");
    project.WriteFile(".quarn/commands/alpha.md", "Alpha body");
    project.WriteFile(".quarn/commands/nested/skip.md", "not loaded");
    project.WriteFile(".quarn/commands/CAPS.MD", "not loaded");
    project.WriteFile(".quarn/agents/code-reviewer.md",
                      "---\ndescription: Reviews code\ntools: Read, Grep\nmaxTurns: 5\neffort: high\n"
                      "background: false\npermissionMode: plan\nisolation: worktree\n---\nReview carefully.");
    project.WriteFile(".quarn/agents/b-dup.md", "---\nname: reviewer\ndescription: project b\n---\nB");
    project.WriteFile(".quarn/agents/c-dup.md", "---\nname: reviewer\ndescription: project c\n---\nC");
    project.WriteFile(".agents/skills/pdf/SKILL.md", "---\nname: pdf-tools\ndescription: x\n---\nPDF");
    project.WriteFile(".agents/skills/hidden/SKILL.md",
                      "---\nuser-invocable: false\ndescription:  model only \nallowed-tools: Read\n"
                      "disable-model-invocation: true\n---\nHidden body");
    project.WriteFile(".agents/skills/empty/README.md", "no SKILL.md here");
    project.WriteFile(".agents/skills/loose.md", "a file, not a skill");
    // Of the PreToolUse entries, the Bash one is valid; the others have an empty hooks list, an
    // empty hook object, or are plain text. The blank event name holds a valid hook, so it is the
    // name that gets it dropped.
    project.WriteFile(".quarn/settings.json",
                      std::string(R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)") + kHook +
                          R"(]},{"matcher":"Empty","hooks":[]},{"hooks":[{}]},"junk"],"  ":[{"hooks":[)" +
                          kHook + R"(]}],"Stop":[{"hooks":[)" + kHook +
                          R"(]}]},"allowedHttpHookUrls":" https://p ","httpHookAllowedEnvVars":null})");
    project.WriteFile(".quarn/settings.local.json",
                      std::string(R"({"hooks":{"PreToolUse":[{"matcher":"Alpha","hooks":[)") + kHook +
                          R"(]}]},"allowedHttpHookUrls":[]})");
  }

  // With no sources given, the user, project and local files are all read.
  Config Make(std::vector<std::string> sources = {}) const {
    Config c;
    c.ConfigDir = cfg.str();
    // The spaces and the trailing slash are deliberate. Refresh has to find the project in spite
    // of them and report paths without them, while Config() gives the string back unchanged.
    c.CWD = "  " + project.str() + "/ ";
    c.LoadSettingsHooks = true;
    c.SettingSources = std::move(sources);
    return c;
  }
};

TEST(WorkspaceRegistry, FixtureSnapshotIsSorted) {
  Fixture f;
  Registry registry = NewRegistry();
  auto refreshed = registry.Refresh(f.Make());
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message();
  Snapshot s = registry.Snapshot();

  // Both "deploy" commands are kept, since the lists do not merge equal names. "pdf-tools" is
  // missing here but present in SlashCommands and Skills; "hidden", which sets user-invocable to
  // false, is in all three.
  EXPECT_EQ(Names(s.Commands), (std::vector<std::string>{"alpha", "deploy", "deploy", "hidden", "zeta"}));
  EXPECT_EQ(s.SlashCommands, (std::vector<std::string>{"alpha", "deploy", "deploy", "hidden", "pdf-tools", "zeta"}));
  // A skill is named by its front matter, as with "pdf-tools" in the directory pdf, or else by its
  // directory, as with "hidden".
  EXPECT_EQ(s.Skills, (std::vector<std::string>{"hidden", "pdf-tools"}));
  EXPECT_EQ(Names(s.Agents), (std::vector<std::string>{"code-reviewer", "reviewer", "reviewer", "reviewer"}));
  // Agents lists all four files, while AgentDefinitions holds one entry for each name. For
  // "reviewer" the user file gives way to the project's b-dup.md, and that to c-dup.md.
  ASSERT_EQ(s.AgentDefinitions.size(), 2u);
  EXPECT_EQ(s.AgentDefinitions.at("reviewer").Description, "project c");  // project, later file
  EXPECT_EQ(s.AgentDefinitions.at("reviewer").Source, "project");

  // This file sets no name, so the agent takes the file name without its ending.
  const agent::Definition& cr = s.AgentDefinitions.at("code-reviewer");
  EXPECT_EQ(cr.AgentType, "code-reviewer");
  EXPECT_EQ(cr.Prompt, "Review carefully.");
  EXPECT_EQ(cr.Tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_EQ(cr.MaxTurns, 5);
  EXPECT_EQ(cr.Effort, Value("high"));
  EXPECT_EQ(cr.Background, false);
  EXPECT_EQ(cr.PermissionMode, "plan");
  // The file says "worktree", which the isolation parser does not accept, so the field ends up
  // empty rather than failing the refresh.
  EXPECT_EQ(cr.Isolation, "");
  const std::string path = f.project.str() + "/.quarn/agents/code-reviewer.md";
  // Agents is sorted by name, so index 0 is code-reviewer. Lists the file does not set are written
  // as null, and unset text as an empty string.
  EXPECT_EQ(Text(s.Agents[0].Raw),
            R"({"background":false,"disallowedTools":null,"effort":"high","initialPrompt":"","isolation":"",)"
            R"("maxTurns":5,"mcpServers":null,"path":")" + path +
                R"(","permissionMode":"plan","requiredMcpServers":null,"skills":null,"source":"project",)"
                R"("tools":["Read","Grep"]})");

  // Commands: project deploy with its fields, user deploy, a bare one, and
  // the skill that only the model may invoke.
  const protocol::SlashCommandInfo* projectDeploy = nullptr;
  // Two commands are called "deploy", so the source is needed to pick the right one.
  for (const auto& c : s.Commands) {
    if (c.Name == "deploy" && c.Source == "project") projectDeploy = &c;
  }
  ASSERT_NE(projectDeploy, nullptr);
  EXPECT_EQ(projectDeploy->AllowedTools, (std::vector<std::string>{"Read", "Bash(git diff, git log)", "Grep"}));
  EXPECT_EQ(projectDeploy->LoadedFrom, "commands_DEPRECATED");
  EXPECT_EQ(projectDeploy->UserInvocable, std::nullopt);  // only in Raw
  EXPECT_EQ(projectDeploy->Raw.Get("userInvocable"), Value(true));
  // The file has "arguments: env, 2"; the number is dropped and "env" remains.
  EXPECT_EQ(Text(jsonvalue::Object{{"argNames", projectDeploy->Raw.Get("argNames")}}), R"({"argNames":["env"]})");

  const auto& alpha = s.Commands[0];
  EXPECT_EQ(alpha.Type, "prompt");
  EXPECT_EQ(Text(alpha.Raw),
            R"({"allowedTools":null,"argNames":null,"argumentHint":"","body":"Alpha body","context":"",)"
            R"("loadedFrom":"commands_DEPRECATED","model":"","path":")" +
                f.project.str() + R"(/.quarn/commands/alpha.md","source":"project","type":"prompt",)"
                R"("userInvocable":null})");

  const auto& hidden = s.Commands[3];
  EXPECT_EQ(hidden.Description, "model only");
  // For a skill the typed field is filled in, unlike for the "deploy" command above.
  EXPECT_EQ(hidden.UserInvocable, false);
  EXPECT_EQ(hidden.LoadedFrom, "skills");
  EXPECT_EQ(hidden.Raw.Get("disableModelInvocation"), Value(true));
  EXPECT_EQ(hidden.Raw.Get("body"), Value("Hidden body"));

  // Settings hooks from all three files, each list sorted by matcher; bad
  // entries and a blank event name dropped.
  ASSERT_EQ(s.SettingsHooks.size(), 2u);
  std::vector<std::string> matchers;
  // Alpha comes from the local file, Bash from the project file and Write from the user file.
  for (const HookMatcher& m : s.SettingsHooks.at("PreToolUse")) matchers.push_back(m.Matcher);
  EXPECT_EQ(matchers, (std::vector<std::string>{"Alpha", "Bash", "Write"}));
  const HookMatcher& stop = s.SettingsHooks.at("Stop").at(0);
  EXPECT_EQ(stop.Matcher, "");
  ASSERT_EQ(stop.Hooks.size(), 1u);
  EXPECT_EQ(Text(stop.Hooks[0]), kRepositoryHook);
  // The marker is added to the parsed hook alone; Raw keeps the entry as the file has it.
  EXPECT_EQ(Text(stop.Raw), std::string(R"({"hooks":[)") + kHook + "]}");

  // The HTTP-hook lists come from the user's file alone: a repository's
  // files cannot widen them.
  EXPECT_TRUE(s.HTTPHookAllowedURLsSet);
  EXPECT_EQ(s.HTTPHookAllowedURLs, (std::vector<std::string>{"https://u"}));
  EXPECT_FALSE(s.HTTPHookAllowedEnvVarsSet);
  EXPECT_TRUE(s.HTTPHookAllowedEnvVars.empty());
  EXPECT_EQ(registry.Config().CWD, "  " + f.project.str() + "/ ");
}

TEST(WorkspaceRegistry, SettingSources) {
  Fixture f;
  struct Case {
    std::vector<std::string> sources;
    std::vector<std::string> commands;
    std::vector<std::string> matchers;
  };
  // "project" brings the project's commands, skills and settings.json. "local" and "localSettings"
  // add settings.local.json and no commands, so the last case has a matcher but an empty command
  // list.
  const Case cases[] = {
      {{"project"}, {"alpha", "deploy", "hidden"}, {"Bash"}},
      {{"project", "local"}, {"alpha", "deploy", "hidden"}, {"Alpha", "Bash"}},
      {{"userSettings"}, {"deploy", "zeta"}, {"Write"}},
      {{"localSettings"}, {}, {"Alpha"}},
  };
  for (const Case& c : cases) {
    Registry r;
    ASSERT_TRUE(r.Refresh(f.Make(c.sources)).has_value());
    Snapshot s = r.Snapshot();
    EXPECT_EQ(Names(s.Commands), c.commands) << ::testing::PrintToString(c.sources);
    std::vector<std::string> matchers;
    // The index operator adds an empty entry when the event is missing, so a missing event reads
    // as no matchers instead of throwing as at() would. This is why s is not const.
    for (const HookMatcher& m : s.SettingsHooks["PreToolUse"]) matchers.push_back(m.Matcher);
    EXPECT_EQ(matchers, c.matchers) << ::testing::PrintToString(c.sources);
  }
  // Without LoadSettingsHooks, neither hooks nor the HTTP-hook policy are read.
  Config c = f.Make();
  c.LoadSettingsHooks = false;
  Registry r;
  ASSERT_TRUE(r.Refresh(c).has_value());
  EXPECT_TRUE(r.Snapshot().SettingsHooks.empty());
  EXPECT_FALSE(r.Snapshot().HTTPHookAllowedURLsSet);
}

TEST(WorkspaceRegistry, HookDisableRules) {
  const std::string hooks = std::string(R"("hooks":{"Stop":[{"hooks":[)") + kHook + "]}]}";
  struct Case {
    std::string user, local;
    bool enabled;
  };
  // The local file is applied after the user file, key by key. A local false therefore undoes the
  // user's true, while a local file without the key leaves it standing. A null also undoes an
  // earlier true, as the last case shows.
  const Case cases[] = {
      {R"({"disableAllHooks":true,)" + hooks + "}", R"({"disableAllHooks":false})", true},
      {R"({"disableAllHooks":"true",)" + hooks + "}", "", true},  // text is not a boolean
      {"{" + hooks + "}", R"({"disableAllHooks":true})", false},
      {R"({"disableAllHooks":true,)" + hooks + "}", R"({"other":1})", false},
      {"{" + hooks + R"(,"allowManagedHooksOnly":true})", R"({"allowedHttpHookUrls":"https://l"})", false},
      {R"({"allowManagedHooksOnly":true,)" + hooks + "}", R"({"allowManagedHooksOnly":null})", true},
  };
  for (const Case& c : cases) {
    TempDir cfg, project;
    cfg.WriteFile("settings.json", c.user);
    if (!c.local.empty()) project.WriteFile(".quarn/settings.local.json", c.local);
    Registry r;
    // The true switches on the reading of settings hooks; without it the cases that expect hooks
    // would find none.
    ASSERT_TRUE(r.Refresh(Config{cfg.str(), project.str(), {}, true, {}}).has_value());
    Snapshot s = r.Snapshot();
    EXPECT_EQ(!s.SettingsHooks.empty(), c.enabled) << c.user << " / " << c.local;
    // A local file's HTTP-hook policy is never gathered.
    EXPECT_FALSE(s.HTTPHookAllowedURLsSet);
  }
}

TEST(WorkspaceRegistry, FailedRefreshKeepsPreviousSnapshot) {
  Fixture f;
  Registry r;
  ASSERT_TRUE(r.Refresh(f.Make()).has_value());
  const Snapshot before = r.Snapshot();

  struct Case {
    std::string file, text, error;
  };
  // Each text opens a front matter block and does not close it properly. One such file, whether
  // skill, agent or command, makes the whole refresh fail.
  const Case cases[] = {
      {".agents/skills/broken/SKILL.md", "---\nname: broken\n",
       "project: markdown frontmatter missing terminator: "},
      {".quarn/agents/zz.md", "---\nname: zz\n---", "project: markdown frontmatter missing terminator: "},
      {".quarn/commands/zz.md", "---\n", "project: markdown frontmatter missing terminator: "},
  };
  for (const Case& c : cases) {
    Fixture g;
    g.project.WriteFile(c.file, c.text);
    Registry fresh;
    // The registry first loads the good fixture, so there is an earlier state to keep when the
    // second refresh fails.
    ASSERT_TRUE(fresh.Refresh(f.Make()).has_value());
    auto result = fresh.Refresh(g.Make());
    ASSERT_FALSE(result.has_value()) << c.file;
    EXPECT_EQ(result.error().message(), c.error + g.project.str() + "/" + c.file);
    EXPECT_EQ(Names(fresh.Snapshot().Commands), Names(before.Commands));
    // Both fixtures hold the same commands, but their directories differ, so the CWD shows which
    // state the registry holds.
    EXPECT_EQ(fresh.Config().CWD, f.Make().CWD);  // the configuration is kept too
  }
  // A skills path that is a file cannot be listed.
  TempDir project;
  // A missing skills directory is no error, but a path that exists and is not a directory is one.
  project.WriteFile(".agents/skills", "file");
  Config c = f.Make();
  c.CWD = project.str();
  auto result = r.Refresh(c);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("project: read skills directory failed: open "))
      << result.error().message();
  EXPECT_EQ(r.Snapshot().Skills, before.Skills);
}

TEST(WorkspaceRegistry, OnlyRegularMarkdownFilesAreRead) {
  const std::string doc = "---\nname: p\n---\nbody";
  // The checks look for the name "p", which the document sets itself and which its file or skill
  // directory also has.
  auto agent = [](const Snapshot& s) { return s.AgentDefinitions.count("p") == 1; };
  auto command = [](const Snapshot& s) { return Names(s.Commands) == std::vector<std::string>{"p"}; };
  auto skill = [](const Snapshot& s) { return s.Skills == std::vector<std::string>{"p"}; };
  auto noSkill = [](const Snapshot& s) { return s.Skills.empty() && s.Commands.empty(); };
  struct Case {
    std::string file;  // inside the project
    bool pipe;         // a named pipe, else a link to a regular file
    bool refused;      // the refresh fails
    std::function<bool(const Snapshot&)> loaded;
  };
  const Case cases[] = {
      {".quarn/agents/p.md", true, true, agent},
      {".quarn/commands/p.md", true, true, command},
      // A skill file that is no regular file is skipped: the session starts.
      {".agents/skills/p/SKILL.md", true, false, noSkill},
      {".quarn/agents/p.md", false, false, agent},
      {".quarn/commands/p.md", false, false, command},
      {".agents/skills/p/SKILL.md", false, false, skill},
  };
  for (const Case& c : cases) {
    TempDir cfg, project;
    const std::string path = project.str() + "/" + c.file;
    // Neither a named pipe nor a link can be created in a directory that does not exist, so the
    // parent is made first.
    project.MakeDir(std::filesystem::path(c.file).parent_path().string());
    // Declared after the temporary directories, so it is destroyed before they are. It stays empty
    // in the link cases.
    std::optional<PipeFeeder> pipe;
    if (c.pipe) {
      pipe.emplace(path, doc);
    } else {
      // The target lies outside .quarn and .agents, so the document can be reached there through
      // the link alone.
      project.WriteFile("real.md", doc);
      ASSERT_EQ(::symlink((project.str() + "/real.md").c_str(), path.c_str()), 0);
    }
    Registry r;
    auto result = r.Refresh(Config{cfg.str(), project.str(), {}, false, {}});
    if (c.refused) {
      // Refused at once: nothing blocks and nothing is read.
      ASSERT_FALSE(result.has_value()) << c.file;
      EXPECT_EQ(result.error().message(),
                "project: read markdown document failed: read " + path + ": not a regular file");
    } else {
      ASSERT_TRUE(result.has_value()) << c.file << ": " << result.error().message();
      EXPECT_TRUE(c.loaded(r.Snapshot())) << c.file;
    }
  }
}

TEST(WorkspaceRegistry, SnapshotCopiesAreIndependent) {
  Fixture f;
  Registry r;
  ASSERT_TRUE(r.Refresh(f.Make()).has_value());
  Snapshot a = r.Snapshot();
  // The edits touch plain vectors, JSON lists and nested JSON objects, because a copy could
  // separate one kind and still share another. A second snapshot has to show the loaded values for
  // each of them.
  a.AgentDefinitions.at("code-reviewer").Tools.push_back("Write");
  a.AgentDefinitions.at("code-reviewer").MCPServers.Append("x");
  a.Commands[0].AllowedTools.push_back("Edit");
  a.Commands[0].Raw.Set("body", "changed");
  a.SettingsHooks.at("Stop")[0].Hooks[0].Set("command", "rm");
  a.Skills.clear();
  Snapshot b = r.Snapshot();
  EXPECT_EQ(b.AgentDefinitions.at("code-reviewer").Tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_TRUE(b.AgentDefinitions.at("code-reviewer").MCPServers.empty());
  EXPECT_TRUE(b.Commands[0].AllowedTools.empty());
  EXPECT_EQ(b.Commands[0].Raw.Get("body"), Value("Alpha body"));
  EXPECT_EQ(Text(b.SettingsHooks.at("Stop")[0].Hooks[0]), kRepositoryHook);
  EXPECT_EQ(b.Skills.size(), 2u);
}

TEST(WorkspaceRegistry, EmptyAndMissingDirectories) {
  TempDir cfg, project;
  Registry r;
  // The configuration directory does not exist and the project is empty. Both count as nothing to
  // load, so the refresh succeeds.
  ASSERT_TRUE(r.Refresh(Config{cfg.str() + "/none", project.str(), {}, true, {}}).has_value());
  Snapshot s = r.Snapshot();
  EXPECT_TRUE(s.Commands.empty());
  EXPECT_TRUE(s.AgentDefinitions.empty());
  EXPECT_TRUE(s.SettingsHooks.empty());
  EXPECT_FALSE(s.HTTPHookAllowedURLsSet);
  EXPECT_TRUE(NewRegistry().Snapshot().SlashCommands.empty());
}

}  // namespace
}  // namespace quarn::workspace
