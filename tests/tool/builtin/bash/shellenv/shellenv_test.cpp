/*
 * Tests the helpers that open files inside a workspace, resolve paths, quote words, find programs
 * and edit environment lists. The file system tests build small temporary trees with links,
 * special files and permission bits, then compare the exact result or error text, so a reworded
 * message has to be changed here too. Results hold either a value or an error, and value_or("?")
 * turns an unexpected error into a string that cannot match.
 */
#include "tool/builtin/bash/shellenv/shellenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarn::shellenv {
namespace {

// An unexpected success appears as "ok: " plus the opened path, so the failed comparison shows
// which file was let through.
std::string errorOf(const platform::Result<WorkspaceArtifact>& r) {
  return r ? std::string("ok: ") + r->Path : r.error().message();
}

TEST(WorkspaceArtifactTest, RefusesEscapesLinksAndSpecialFiles) {
  testing::TempDir dir;
  testing::TempDir outside;
  const std::string root = dir.str();
  dir.MakeDir("inside");
  // Two directory links with opposite outcomes: "out" leads outside the root and is refused,
  // "alias" stays inside and is followed. "leaf-link" also points inside but is refused, because
  // the last component may not be a link at all.
  std::filesystem::create_directory_symlink(outside.path(), dir.Join("out"));
  std::filesystem::create_directory_symlink(dir.Join("inside"), dir.Join("alias"));
  dir.WriteFile("inside/real.txt", "x");
  std::filesystem::create_symlink(dir.Join("inside/real.txt"), dir.Join("leaf-link"));
  // The directory and the fifo are leaves that exist without being regular files. A plain
  // read-only open of a fifo waits for a writer, so a helper that did that would hang the test
  // here.
  dir.MakeDir("sub");
  ::mkfifo(dir.Join("fifo").c_str(), 0600);
  const std::string rootFile = dir.WriteFile("plain", "x").string();

  // The second case pairs a missing root with "..": the traversal error has to win, so that check
  // comes before the root is looked at. "." names the root itself and fails as a directory, while
  // "/" fails for naming no file.
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {root, "a/../b", "workspace artifact path contains parent traversal"},
      {"/nonexistent-root-xyz", "a/../b", "workspace artifact path contains parent traversal"},
      {root, "/etc/x", "workspace artifact path \"/etc/x\" escapes the working directory"},
      {root, "out/x.txt", "workspace artifact path \"" + root + "/out/x.txt\" escapes the working directory"},
      {root, "leaf-link", "workspace artifact leaf is a symlink"},
      {root, "sub", "workspace artifact leaf is not a regular file"},
      {root, "fifo", "workspace artifact leaf is not a regular file"},
      {root, ".", "workspace artifact leaf is not a regular file"},
      {root, "/", "workspace artifact path must name a file"},
      {rootFile, "x", "workspace artifact root is unsafe: workspace root is not a directory"},
      {"", "x", "workspace artifact root is unsafe: path is empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(OpenWorkspaceArtifact(c.root, c.path, O_RDONLY, 0)), c.want) << c.path;
  }
  auto viaAlias = OpenWorkspaceArtifact(root, "alias/real.txt", O_RDONLY, 0);
  ASSERT_TRUE(viaAlias) << viaAlias.error().message();
  // The reported path is the resolved one: alias/real.txt comes back as inside/real.txt.
  EXPECT_EQ(viaAlias->Path, std::filesystem::canonical(dir.Join("inside/real.txt")).string());
}

TEST(WorkspaceArtifactTest, CreatesParentsWithPrivateModes) {
  testing::TempDir dir;
  for (const bool managed : {false, true}) {
    // The padding and the capital letter are deliberate: the switch is read with its spaces
    // trimmed and its case ignored.
    testing::ScopedEnv isolation("QUARN_RUNTIME_ISOLATION", managed ? " Enforced " : "");
    // Each round has its own top directory, so its parents are new. Existing directories would
    // keep the modes of the first round.
    const std::string rel = managed ? "m/deep/out.txt" : "p/deep/out.txt";
    auto art = OpenWorkspaceArtifact(dir.str(), rel, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(art) << art.error().message();
    struct stat st {};
    ASSERT_EQ(::fstat(art->File.get(), &st), 0);
    // The caller asks for 0600 both times. With isolation on, the file becomes 0660 and its parent
    // 0770, giving the group the owner's access. The mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, managed ? 0660u : 0600u);
    ASSERT_EQ(::stat(dir.Join(rel).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, managed ? 0770u : 0700u);
  }
}

TEST(CanonicalPathTest, Cases) {
  testing::TempDir dir;
  std::filesystem::create_directory_symlink(dir.path(), dir.Join("link"));
  // The temporary directory may itself lie behind a link, so expected values start from its
  // canonical form.
  const std::string real = std::filesystem::canonical(dir.path()).string();
  // Nothing named a/b exists under the link. The existing part is resolved and the missing tail is
  // appended, after the outer spaces are trimmed.
  EXPECT_EQ(CanonicalPathWithExistingParent("  " + dir.str() + "/link/a/b  ").value_or("?"),
            real + "/a/b");
  // ".." after a missing directory cannot be resolved, since that component might have been a
  // link. UNC paths are refused with either kind of slash.
  struct Case {
    std::string path, want;
  } failures[] = {
      {"/nonexistent-xyz/../x", "path contains unresolved parent traversal"},
      {"//server/share", "UNC paths require manual approval"},
      {"\\\\server", "UNC paths require manual approval"},
      {"rel/path", "path must be absolute"},
      {"   ", "path is empty"},
  };
  for (const auto& c : failures) {
    auto r = CanonicalPathWithExistingParent(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(RealPathOrClean(dir.str() + "/link/x/y"), real + "/x/y");
  // This helper returns a plain string even when it cannot resolve. A relative path is only tidied
  // as text: double slashes and "." go.
  EXPECT_EQ(RealPathOrClean("rel//a/./b"), "rel/a/b");
}

TEST(PathWithinDirectoryTest, Cases) {
  // The comparison goes by component, not by text: "..b" is an ordinary name, and "/ab" merely
  // shares letters with "/a". "/a/../b" is really "/b" and so lies outside. An empty directory
  // contains nothing.
  EXPECT_TRUE(PathWithinDirectory("/a", "/a"));
  EXPECT_TRUE(PathWithinDirectory("/a/..b", "/a"));
  EXPECT_FALSE(PathWithinDirectory("/ab", "/a"));
  EXPECT_FALSE(PathWithinDirectory("/a", ""));
  EXPECT_FALSE(PathWithinDirectory("a/b", "/a"));
  EXPECT_FALSE(PathWithinDirectory("/a/../b", "/a"));
}

TEST(ShellQuoteArgsTest, QuotesOnlySpecialWords) {
  const std::vector<std::string> words{"ls", "-la", "my file", "", "it's"};
  // The empty word must become '' or the argument would vanish. The quote in it's closes the
  // string, adds an escaped quote and opens it again.
  EXPECT_EQ(ShellQuoteArgs(words), "ls -la 'my file' '' 'it'\\''s'");
  EXPECT_EQ(ShellQuoteArgs(std::vector<std::string>{"a=b", "x!%^,:"}), "a=b x!%^,:");
  EXPECT_EQ(ShellQuoteArgs(std::vector<std::string>{}), "");
}

TEST(LookPathTest, UsesTheMapsPathFirst) {
  testing::TempDir dir;
  const auto tool = dir.WriteFile("bin/mytool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  dir.WriteFile("bin/plain", "x");
  // The map's key is matched after trimming. The first element does not exist, so the search has
  // to go on to the second.
  env::Map withPath{{" PATH ", "/nonexistent:" + dir.str() + "/bin"}};
  EXPECT_EQ(LookPathWithEnvironment("mytool", &withPath).value_or("?"), tool.string());
  // The lookup must fail even on a machine where the process PATH has rg.
  env::Map emptyPath{{"PATH", ""}};
  auto missing = LookPathWithEnvironment("rg", &emptyPath);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "executable \"rg\" was not found in PATH");
  EXPECT_TRUE(LookPathWithEnvironment("sh", nullptr)) << "no map: the process PATH";
  // A name with a slash is checked as a path and not searched for, hence the other message.
  // "plain" exists but has no execute bit.
  auto plain = LookPathWithEnvironment(dir.str() + "/bin/plain", nullptr);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "executable \"" + dir.str() + "/bin/plain\" is not available");
  // Directories usually carry execute bits too, so the bit alone is not enough.
  EXPECT_FALSE(IsExecutableFile(dir.str() + "/bin"));
}

// An empty or relative PATH element never finds a program planted in the
// current directory (the project the command works in).
TEST(LookPathTest, RelativeElementsAreSkipped) {
  testing::TempDir dir;
  for (std::string name : {"bwrap", "bin/bwrap"}) ::chmod(dir.WriteFile(name, "#!/bin/sh\n").c_str(), 0755);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The list holds two empty elements, "bin" and a missing directory. Read the usual shell way, an
  // empty element means the current directory, so both planted files would be found.
  env::Map planted{{"PATH", "::bin:/nonexistent"}};
  auto found = LookPathWithEnvironment("bwrap", &planted);
  // The working directory belongs to the whole process, so it is restored before the check and
  // before |dir| is deleted.
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(found) << found.value_or("");
}

TEST(EnvironmentListTest, WithEnvVarAndDedupe) {
  const std::vector<std::string> list{"A=1", "B=2", "A=3", "C"};
  // The new value takes the place of the first A and the later A=3 is dropped. A bare "C" without
  // "=" is not a setting of C, so in the next line C=9 is appended and the duplicates of A stay.
  EXPECT_EQ(WithEnvVar(list, "A", "9"), (std::vector<std::string>{"A=9", "B=2", "C"}));
  EXPECT_EQ(WithEnvVar(list, "C", "9"), (std::vector<std::string>{"A=1", "B=2", "A=3", "C", "C=9"}));
  // Entries are trimmed before they are compared, empty ones are dropped, and the first occurrence
  // sets the order.
  EXPECT_EQ(DedupeStrings(std::vector<std::string>{" a", "a", "", "b "}),
            (std::vector<std::string>{"a", "b"}));
  env::Map m{{" K ", "v "}};
  // Only the key is trimmed. The value keeps its trailing space.
  EXPECT_EQ(EnvironmentMapValue(&m, "K").value_or("?"), "v ");
  EXPECT_FALSE(EnvironmentMapValue(nullptr, "K"));
}

}  // namespace
}  // namespace quarn::shellenv
