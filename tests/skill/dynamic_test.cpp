// Skills near touched files: dynamic roots found with real git, and
// path-conditional skills activated by their patterns.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/process.h"
#include "skill/discovery.h"
#include "skill/internal.h"
#include "support/temp_dir.h"

namespace quarn::skill {
namespace {

namespace fs = std::filesystem;

// Follows the state that a discoverer gathers as files are touched. Recording a path can reveal a
// skill root in a directory between the file and the working directory, and can activate
// conditional skills whose patterns match; later calls to Skills on the same object include both.
// The pattern rules are tested first on their own, then the whole path runs in a repository made
// by git.
std::vector<std::string> namesOf(const std::vector<LocalSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) {
    if (s.Source != "bundled") out.push_back(s.Name);
  }
  return out;
}

// Returns void because the ASSERT macros require it. A failed command ends this helper, not the
// test that called it.
void git(const fs::path& dir, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.args = {"git", "-C", dir.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto ran = platform::Run(platform::Context::Background(), std::move(cmd));
  ASSERT_TRUE(ran && ran->status.Success()) << (ran ? ran->std_err : ran.error().message());
}

TEST(SkillPathPatternTest, Matching) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool want;
  } cases[] = {
      {{"*.md"}, "docs/notes.md", true},
      {{"*.md", "!README.md"}, "README.md", false},
      {{"*.md", "!README.md"}, "notes.md", true},
      {{"src/**/*.cc"}, "src/a/b/c.cc", true},
      {{"src/**/*.cc"}, "src/c.cc", true},
      {{"src/*.cc"}, "src/a/c.cc", false},
      {{"api"}, "pkg/api/handler.go", true},
      {{"pkg/api"}, "pkg/api/handler.go", true},
      {{"pkg/ap"}, "pkg/api/handler.go", false},
      {{"./docs/"}, "./docs/x", true},
      {{"file?.txt"}, "file1.txt", true},
      {{"[!a]*.txt"}, "b.txt", true},
      {{"[!a]*.txt"}, "a.txt", false},
      {{"[unclosed"}, "[unclosed", true},
      {{"  "}, "x", false},
  };
  // A pattern without a slash may match at any depth and also a directory above the file, so "api"
  // covers pkg/api/handler.go. Matches end at a whole path segment, hence "pkg/ap" fails there. A
  // later "!" pattern takes back an earlier match.
  for (const auto& c : cases) EXPECT_EQ(skillPathsMatch(c.patterns, c.path), c.want) << c.patterns[0] << " " << c.path;
  EXPECT_EQ(skillGlobToRegexp("**/a*.?"), "(?:.*/)?a[^/]*\\.[^/]");
}

TEST(SkillDynamicRootsTest, TouchedFilesRevealRootsAndActivateSkills) {
  testing::ScopedHome home;
  testing::TempDir repo;
  // Needs a real repository, as .gitignore decides that the root under "ignored" is not taken up.
  git(repo.path(), {"init", "-q"});
  repo.WriteFile(".gitignore", "ignored\n");
  repo.WriteFile("pkg/api/.agents/skills/api-helper/SKILL.md", "---\ndescription: helps the api\n---\nx");
  repo.WriteFile("pkg/api/handler.txt", "h");
  repo.WriteFile("ignored/.agents/skills/secret/SKILL.md", "---\ndescription: hidden\n---\nx");
  repo.WriteFile("ignored/file.txt", "f");
  repo.WriteFile(".agents/skills/notes/SKILL.md", "---\ndescription: notes\npaths: [\"*.md\", \"!README.md\"]\n---\nx");
  DiscoverConfig c;
  c.WorkingDirectory = repo.str();
  c.Env = env::Map{};
  auto d = New();
  // Still empty: "notes" waits for a matching path, and "api-helper" lies below the working
  // directory, where discovery doesn't look unprompted.
  EXPECT_EQ(namesOf(d->Skills(c)), std::vector<std::string>{});

  d->RecordFilePath(repo.Join("ignored/file.txt").string(), c);
  d->RecordFilePath(repo.Join("pkg/api/handler.txt").string(), c);
  EXPECT_EQ(d->DynamicDirectories(), std::vector<std::string>{repo.Join("pkg/api/.agents/skills").string()});
  EXPECT_EQ(namesOf(d->Skills(c)), std::vector<std::string>{"api-helper"});

  // Neither README.md nor notes.md is ever written: activation goes by the path alone.
  d->RecordFilePath(repo.Join("README.md").string(), c);
  EXPECT_TRUE(d->ActivatedConditionalNames().empty());
  d->RecordFilePath(repo.Join("notes.md").string(), c);
  EXPECT_EQ(d->ActivatedConditionalNames(), std::vector<std::string>{"notes"});
  EXPECT_EQ(namesOf(d->Skills(c)), (std::vector<std::string>{"api-helper", "notes"}));

  // Outside the working directory, relative, or in simple mode: nothing.
  auto other = New();
  other->RecordFilePath("/etc/passwd", c);
  other->RecordFilePath("pkg/api/handler.txt", c);
  DiscoverConfig simple = c;
  simple.Env = env::Map{{"QUARN_SIMPLE", "1"}};
  other->RecordFilePath(repo.Join("pkg/api/handler.txt").string(), simple);
  EXPECT_TRUE(other->DynamicDirectories().empty());

  // A candidate is examined once: a root made after the first look is not found.
  repo.WriteFile("late/.agents/skills/l/SKILL.md", "x");
  // Leaves the directory "late" in place without a skill root, so the first look finds nothing
  // there.
  fs::remove_all(repo.Join("late/.agents"));
  d->RecordFilePath(repo.Join("late/a.txt").string(), c);
  repo.WriteFile("late/.agents/skills/l/SKILL.md", "x");
  d->RecordFilePath(repo.Join("late/b.txt").string(), c);
  EXPECT_EQ(d->DynamicDirectories().size(), 1u);
}

}  // namespace
}  // namespace quarn::skill
