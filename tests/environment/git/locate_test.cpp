/*
 * Checks how the repository that a directory belongs to is found. Each row of the main table is a
 * small tree of files, links and pipes, built in its own temporary directory; Locate is then
 * called from Start and its result compared field by field with the paths expected. Contents and
 * expected paths are written with "@" and expanded by at() just before use, since the directory is
 * only known at run time. MainWorkTree is given the same result and must name the main work tree
 * or give an empty path.
 */
#include "environment/git/locate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::git {
namespace {

// "@" in a fixture stands for the test's own (real) directory.
std::string at(const std::string& root, std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += root;
    } else {
      out += c;
    }
  }
  return out;
}

// One tree and the answer expected for it. Start is relative to the test's directory. An empty
// Main means that no main work tree is reported, and rows with Found false leave out the paths
// because they are not compared.
struct LocateCase {
  const char* Name;
  std::vector<std::pair<std::string, std::string>> Files;  // path, content
  std::vector<std::pair<std::string, std::string>> Links;  // path, target
  std::vector<std::string> Fifos;
  std::string Start;
  bool Found;
  std::string Top, GitDir, CommonDir, Main;
};

// A registered linked worktree "w" of the repository "r".
const std::vector<std::pair<std::string, std::string>> kWorktree = {
    {"r/.git/HEAD", "ref: refs/heads/main\n"},
    {"r/.git/worktrees/w/commondir", "../..\n"},
    {"r/.git/worktrees/w/gitdir", "@/w/.git\n"},
    {"w/.git", "gitdir: @/r/.git/worktrees/w\n"},
};

// Works on a copy of kWorktree: a path already in it gets new content, and any other path is added
// as a further file.
std::vector<std::pair<std::string, std::string>> worktreeWith(std::string path, std::string content) {
  auto files = kWorktree;
  for (auto& [p, c] : files) {
    if (p == path) c = content;
  }
  if (std::none_of(files.begin(), files.end(), [&](const auto& f) { return f.first == path; })) {
    files.emplace_back(std::move(path), std::move(content));
  }
  return files;
}

TEST(GitLocateTest, Rules) {
  const std::string wt = "@/r/.git/worktrees/w";
  // The default commondir ../.. leads from r/.git/worktrees/w to r/.git, and the relative back
  // link climbs four levels from the same place to reach w/.git. In the row with l/../g the link l
  // leads to x/real/sub, so its parent is x/real and the result x/real/g; removing l/.. as text
  // would give w/g. Main stays empty when the back link names another worktree, or when the git
  // directory lies outside the repository its commondir names.
  const std::vector<LocateCase> cases = {
      {"a plain repository, found from below its top", {{"r/.git/HEAD", ""}, {"r/a/b/f", ""}}, {}, {}, "r/a/b", true,
       "@/r", "@/r/.git", "@/r/.git", ""},
      {"a linked worktree with an absolute gitdir", kWorktree, {}, {}, "w", true, "@/w", wt, "@/r/.git", "@/r"},
      {"a relative gitdir, from below the worktree's top",
       worktreeWith("w/.git", "gitdir: ../r/.git/worktrees/w"), {}, {}, "w", true, "@/w", wt, "@/r/.git", "@/r"},
      {"line ends of either kind", worktreeWith("w/.git", "gitdir: @/r/.git/worktrees/w\r\n"), {}, {}, "w", true,
       "@/w", wt, "@/r/.git", "@/r"},
      {"an absolute commondir", worktreeWith("r/.git/worktrees/w/commondir", "@/r/.git"), {}, {}, "w", true, "@/w",
       wt, "@/r/.git", "@/r"},
      {"a relative back link", worktreeWith("r/.git/worktrees/w/gitdir", "../../../../w/.git"), {}, {}, "w", true,
       "@/w", wt, "@/r/.git", "@/r"},
      {"a submodule's pointer has no main work tree",
       {{"r/.git/modules/s/HEAD", ""}, {"r/s/.git", "gitdir: ../.git/modules/s\n"}}, {}, {}, "r/s", true, "@/r/s",
       "@/r/.git/modules/s", "@/r/.git/modules/s", ""},
      {"a gitdir through a link goes where the kernel goes",
       {{"x/real/g/HEAD", ""}, {"x/real/sub/f", ""}, {"w/.git", "gitdir: l/../g"}}, {{"w/l", "@/x/real/sub"}}, {}, "w", true, "@/w",
       "@/x/real/g", "@/x/real/g", ""},
      {"a .git that is a link to a directory", {{"r/real/HEAD", ""}}, {{"w/.git", "@/r/real"}}, {}, "w", true, "@/w",
       "@/w/.git", "@/w/.git", ""},
      {"a dangling .git link is passed over", {{"r/.git/HEAD", ""}}, {{"r/s/.git", "@/nowhere"}}, {}, "r/s", true,
       "@/r", "@/r/.git", "@/r/.git", ""},
      {"a .git that is a pipe is passed over", {{"r/.git/HEAD", ""}, {"r/s/f", ""}}, {}, {"r/s/.git"}, "r/s", true,
       "@/r", "@/r/.git", "@/r/.git", ""},
      {"no repository", {{"d/f", ""}}, {}, {}, "d", false},
      // Pointers git refuses end the walk, also above a repository.
      {"another spelling of gitdir", {{"r/.git/HEAD", ""}, {"r/w/.git", "GITDIR: ../.git\n"}}, {}, {}, "r/w", false},
      {"no blank after the colon", {{"w/.git", "gitdir:@/r/.git"}, {"r/.git/HEAD", ""}}, {}, {}, "w", false},
      {"a blank before the key", {{"w/.git", " gitdir: @/r/.git"}, {"r/.git/HEAD", ""}}, {}, {}, "w", false},
      {"no path", {{"w/.git", "gitdir: \n"}}, {}, {}, "w", false},
      {"an empty pointer file", {{"w/.git", ""}}, {}, {}, "w", false},
      {"an empty commondir", worktreeWith("r/.git/worktrees/w/commondir", "\n"), {}, {}, "w", false},
      // Pointers git takes but that name no repository of this worktree.
      {"a gitdir that does not exist, shaped as a worktree's", {{"w/.git", "gitdir: @/etc/.git/worktrees/a"}}, {}, {},
       "w", true, "@/w", "@/etc/.git/worktrees/a", "@/etc/.git/worktrees/a", ""},
      {"another worktree's git directory", worktreeWith("v/.git", "gitdir: @/r/.git/worktrees/w"), {}, {}, "v", true,
       "@/v", wt, "@/r/.git", ""},
      {"a git directory shipped in the work tree that names another repository",
       {{"r/.git/HEAD", ""},
        {"w/fake/.git/worktrees/x/commondir", "@/r/.git"},
        {"w/fake/.git/worktrees/x/gitdir", "@/w/.git"},
        {"w/.git", "gitdir: fake/.git/worktrees/x"}},
       {}, {}, "w", true, "@/w", "@/w/fake/.git/worktrees/x", "@/r/.git", ""},
  };
  for (const LocateCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempDir dir;
    // Links are resolved in the root first, because the results are compared as strings and the
    // temporary directory may itself be reached through a link.
    const std::string root = std::filesystem::canonical(dir.path()).string();
    for (const auto& [path, content] : c.Files) dir.WriteFile(path, at(root, content));
    for (const auto& [path, target] : c.Links) {
      std::filesystem::create_directories(dir.Join(path).parent_path());
      std::filesystem::create_symlink(at(root, target), dir.Join(path));
    }
    // mkfifo does not create parents; the row with a pipe has a file in r/s so that the directory
    // exists by now.
    for (const std::string& path : c.Fifos) ASSERT_EQ(::mkfifo(dir.Join(path).c_str(), 0600), 0);
    dir.MakeDir(c.Start);
    auto got = Locate(root + "/" + c.Start);
    ASSERT_EQ(got.has_value(), c.Found) << (got ? got->GitDir : got.error().message());
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("git: ")) << got.error().message();
      continue;
    }
    EXPECT_EQ(got->Top, at(root, c.Top));
    EXPECT_EQ(got->GitDir, at(root, c.GitDir));
    EXPECT_EQ(got->CommonDir, at(root, c.CommonDir));
    // Pointer is expected just where the git directory is not Top/.git, so a .git that is a link
    // to a directory does not count as one.
    EXPECT_EQ(got->Pointer, c.GitDir != c.Top + "/.git");
    EXPECT_EQ(MainWorkTree(*got), at(root, c.Main));
  }
}

TEST(GitLocateTest, AtLooksOnlyAtTheDirectoryItself) {
  testing::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  dir.WriteFile("r/.git/HEAD", "");
  dir.MakeDir("r/sub");
  // Locate would walk up from r/sub and find r; LocateAt must not.
  EXPECT_FALSE(LocateAt(root + "/r/sub"));
  ASSERT_TRUE(LocateAt(root + "/r"));
  EXPECT_EQ(LocateAt(root + "/r")->GitDir, root + "/r/.git");
}

}  // namespace
}  // namespace quarn::git
