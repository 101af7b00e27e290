// Skill discovery over real directory trees: the roots and their order,
// links, the git root, the session's options and name lookup.

#include "skill/discovery.h"
#include "skill/internal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace quarn::skill {
namespace {

namespace fs = std::filesystem;

std::string skillFile(std::string_view description) {
  return "---\ndescription: " + std::string(description) + "\n---\nbody of " + std::string(description);
}

// A home with its config directory, a repository below it and a working
// directory inside the repository.
struct Tree {
  // Must stay ahead of the two paths: members are initialised in the order of declaration, and
  // both paths start from home.path().
  testing::ScopedHome home;
  fs::path repo = home.path() / "work" / "repo";
  fs::path cwd = repo / "pkg" / "app";

  Tree() {
    fs::create_directories(cwd);
    // An empty .git directory is enough to mark the git root for these tests; no real repository
    // is needed.
    fs::create_directories(repo / ".git");
  }
  // Creates the skill's directory as needed. A second call with the same directory and name
  // replaces the earlier SKILL.md.
  void write(const fs::path& dir, std::string_view name, std::string_view description) const {
    fs::create_directories(dir / name);
    std::FILE* f = std::fopen((dir / name / "SKILL.md").c_str(), "w");
    std::string text = skillFile(description);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  fs::path configSkills() const { return home.path() / ".quarn" / "skills"; }
  fs::path userSkills() const { return home.path() / ".agents" / "skills"; }
  DiscoverConfig config() const {
    DiscoverConfig c;
    c.WorkingDirectory = cwd.string();
    c.Env = env::Map{};
    return c;
  }
};

// The skills of directories (the built-in skills left out).
std::vector<LocalSkill> fromDirectories(std::vector<LocalSkill> skills) {
  // Filters on LoadedFrom and not on Source, because skills of the config directory have the
  // Source "bundled" too and would be lost.
  std::erase_if(skills, [](const LocalSkill& s) { return s.LoadedFrom == "bundled"; });
  return skills;
}

// Joins name, source and description, so that two skills of one name, such as the two "alpha", can
// be told apart in the expected list.
std::vector<std::string> namesSources(const std::vector<LocalSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : fromDirectories(skills)) out.push_back(s.Name + ":" + s.Source + ":" + s.Description);
  return out;
}

TEST(SkillDiscoveryTest, RootsInOrderSortedAndLoadedOnce) {
  Tree t;
  // Written with "zeta" first, so the expected "alpha" before "zeta" shows sorting inside a root
  // and not the order of creation.
  t.write(t.configSkills(), "zeta", "config");
  t.write(t.configSkills(), "alpha", "config");
  t.write(t.userSkills(), "alpha", "user");
  t.write(t.cwd / ".agents" / "skills", "near", "cwd");
  t.write(t.repo / ".agents" / "skills", "top", "repo");
  // Above the git root: not a project root.
  t.write(t.home.path() / "work" / ".agents" / "skills", "outside", "outside");
  // Reached twice: through a link in the repository root to the user's skill.
  fs::create_directory_symlink(t.userSkills() / "alpha", t.repo / ".agents" / "skills" / "linked");
  // Entries that are no skill: a file, and a directory without SKILL.md.
  std::FILE* f = std::fopen((t.repo / ".agents" / "skills" / "README").c_str(), "w");
  std::fclose(f);
  fs::create_directories(t.repo / ".agents" / "skills" / "empty");

  auto d = New();
  // Roots come in the order config, user, then project from the working directory up to the git
  // root. Duplicates are judged by the file and not by the name: both "alpha" skills stay, while
  // "linked" disappears because it leads to the user's "alpha", already loaded.
  EXPECT_EQ(namesSources(d->Skills(t.config())),
            (std::vector<std::string>{"alpha:bundled:config", "zeta:bundled:config", "alpha:user:user",
                                      "near:project:cwd", "top:project:repo"}));
  // The first of a name wins, in any case.
  auto r = d->ResolveInvocation("//ALPHA", t.config());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Skill.Description, "config");
  // Only one slash is taken off for Name, and Invocation keeps the text as typed. The lookup still
  // finds "alpha" behind the remaining slash.
  EXPECT_EQ(r->Name, "/ALPHA");
  EXPECT_EQ(r->Invocation, "//ALPHA");
  EXPECT_FALSE(d->ResolveInvocation("outside", t.config()));
  EXPECT_FALSE(d->ResolveInvocation(" / ", t.config()));
}

// The home's .agents/skills is the user root and, with .git in the home, also the project root at
// the top of the chain. The user root is read first, so the single skill keeps the Source "user".
TEST(SkillDiscoveryTest, ARepositoryAtTheHomeIsScannedOnce) {
  testing::ScopedHome home;
  fs::create_directories(home.path() / ".git");
  fs::create_directories(home.path() / "sub");
  fs::create_directories(home.path() / ".agents" / "skills" / "mine");
  std::FILE* f = std::fopen((home.path() / ".agents" / "skills" / "mine" / "SKILL.md").c_str(), "w");
  std::fputs("mine", f);
  std::fclose(f);
  DiscoverConfig c;
  c.WorkingDirectory = (home.path() / "sub").string();
  auto dirs = projectSkillDirectories(c.WorkingDirectory);
  // Nothing creates sub/.agents/skills, yet it is counted: the chain names candidate directories
  // whether or not they exist.
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs.back(), (home.path() / ".agents" / "skills").string());
  auto skills = fromDirectories(New()->Skills(c));
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].Source, "user");

  // Outside any repository the chain stops below the home directory.
  fs::remove_all(home.path() / ".git");
  EXPECT_EQ(projectSkillDirectories(c.WorkingDirectory),
            std::vector<std::string>{(home.path() / "sub" / ".agents" / "skills").string()});
}

TEST(SkillDiscoveryTest, SessionOptions) {
  Tree t;
  t.write(t.userSkills(), "lint", "user lint");
  t.write(t.userSkills(), "review", "user review");
  t.write(t.repo / ".agents" / "skills", "deploy", "project deploy");
  fs::path extra = t.home.path() / "extra";
  t.write(extra / ".agents" / "skills", "more", "additional");
  auto d = New();
  auto names = [&](const std::vector<LocalSkill>& skills) {
    std::vector<std::string> out;
    for (const auto& s : fromDirectories(skills)) out.push_back(s.Name);
    return out;
  };
  // Each row changes a basic config and gives two results, since explicit skills ignore Disabled,
  // Mode and the name lists. "lint" and "review" belong to the user, "deploy" to the project and
  // "more" to the additional directory. In mode "only", "deploy" stays without being allowed, but
  // "more" does not. Leaving out a settings source removes its skills from both results, whereas
  // "more" survives. Simple mode keeps "more" alone and leaves nothing explicit.
  struct Case {
    std::string name;
    std::function<void(DiscoverConfig&)> change;
    std::vector<std::string> skills, explicitSkills;
  } cases[] = {
      {"all", [](DiscoverConfig&) {}, {"lint", "review", "deploy", "more"}, {"lint", "review", "deploy", "more"}},
      {"none", [](DiscoverConfig& c) { c.Disabled = true; c.Mode = "none"; }, {},
       {"lint", "review", "deploy", "more"}},
      {"only review: project and dynamic skills stay",
       [](DiscoverConfig& c) { c.Mode = "only"; c.AllowedNames = {"Review"}; }, {"review", "deploy"},
       {"lint", "review", "deploy", "more"}},
      {"disabled wherever it comes from",
       [](DiscoverConfig& c) { c.Mode = "only"; c.AllowedNames = {"review"}; c.DisabledNames = {"DEPLOY"}; },
       {"review"}, {"lint", "review", "deploy", "more"}},
      {"simple mode", [](DiscoverConfig& c) { c.Env = env::Map{{"QUARN_SIMPLE", "1"}}; }, {"more"}, {}},
      {"no user settings", [](DiscoverConfig& c) { c.SettingSources = {"project"}; }, {"deploy", "more"},
       {"deploy", "more"}},
      {"no project settings", [](DiscoverConfig& c) { c.SettingSources = {"userSettings"}; },
       {"lint", "review", "more"}, {"lint", "review", "more"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for each row keeps one row's changes out of the next, while the discoverer is
    // shared by all rows.
    DiscoverConfig config = t.config();
    // Blanks and the closing slash around the directory are tolerated, and the blank second entry
    // adds nothing.
    config.AdditionalDirectories = {" " + extra.string() + "/ ", "  "};
    c.change(config);
    EXPECT_EQ(names(d->Skills(config)), c.skills);
    EXPECT_EQ(names(d->ExplicitSkills(config)), c.explicitSkills);
  }
}

TEST(SkillDiscoveryTest, ConditionalSkillsStayHiddenAndFilesStayInTheirDirectory) {
  Tree t;
  fs::path root = t.repo / ".agents" / "skills";
  fs::create_directories(root / "cond");
  {
    std::FILE* f = std::fopen((root / "cond" / "SKILL.md").c_str(), "w");
    // The paths key makes this skill conditional: it stays out of the ordinary result until a
    // matching file is touched, and nothing is touched here.
    std::fputs("---\npaths: src/*.cc\n---\nconditional", f);
    std::fclose(f);
  }
  // A SKILL.md that is a link to a file outside its directory is no skill.
  t.home.dir().WriteFile("secret.txt", "token=abc");
  fs::create_directories(root / "leak");
  fs::create_symlink(t.home.path() / "secret.txt", root / "leak" / "SKILL.md");
  // A pipe would block a reader: it is skipped.
  fs::create_directories(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo" / "SKILL.md").c_str(), 0600), 0);
  t.write(root, "plain", "plain");
  auto d = New();
  std::vector<std::string> got;
  for (const auto& s : fromDirectories(d->Skills(t.config()))) got.push_back(s.Name);
  EXPECT_EQ(got, std::vector<std::string>{"plain"});
  LoadOptions all;
  // Lifts the condition only. "cond" now appears, but "leak" and "fifo" are still left out, as
  // they are rejected for the kind of file they hold.
  all.IncludeConditional = true;
  all.Env = env::Map{};
  got.clear();
  for (const auto& s : fromDirectories(discoverLocalSkills(t.cwd.string(), all))) got.push_back(s.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"cond", "plain"}));
}

TEST(SkillDiscoveryTest, HookMatchersOfAResolvedSkill) {
  ResolvedSkill r;
  r.Skill.Name = "guard";
  r.Skill.BaseDir = "/skills/guard";
  // A blank event name drops its whole group, even though the matcher inside has a hook.
  r.Skill.Hooks["  "] = {SkillHookMatcher{"x", {jsonvalue::Object{{"type", "command"}}}}};
  // Of these two matchers only the first survives: blanks around "Bash" are trimmed, and "Read"
  // has no hooks to run. The skill's name and base directory go along with the surviving matcher
  // as its source.
  r.Skill.Hooks["PreToolUse"] = {SkillHookMatcher{" Bash ", {jsonvalue::Object{{"command", "check"}}}},
                                 SkillHookMatcher{"Read", {}}};
  auto m = HookMatchers(r);
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m["PreToolUse"].size(), 1u);
  EXPECT_EQ(m["PreToolUse"][0].Matcher, "Bash");
  EXPECT_EQ(m["PreToolUse"][0].SourceName, "guard");
  EXPECT_EQ(m["PreToolUse"][0].SourceRoot, "/skills/guard");
}

}  // namespace
}  // namespace quarn::skill
