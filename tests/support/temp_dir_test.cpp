/*
 * Checks the helpers through their effects on the real file system and process environment. The
 * tests put the objects in an inner block and look again after it closes, because the behaviour of
 * interest happens in the destructors. Values read inside the block, such as root or home_path,
 * are copied out for that later look.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/env/env.h"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> Env(const char* name) { return platform::Getenv(name); }

TEST(TempDirTest, HelpersWorkInsideAndDestructionRemovesTheWholeTree) {
  // Lives longer than dir, so its file can show whether removal followed a link.
  TempDir outside;
  const fs::path keep = outside.WriteFile("keep.txt", "kept");
  fs::path root;
  {
    TempDir dir;
    root = dir.path();
    ASSERT_TRUE(fs::is_directory(root));
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);

    // The explicit length 3 keeps the NUL byte in the string; a plain literal would stop at "x".
    const fs::path file = dir.WriteFile("a/b/c.txt", std::string("x\0y", 3));
    EXPECT_EQ(file, root / "a/b/c.txt");
    EXPECT_EQ(dir.ReadFile("a/b/c.txt"), std::string("x\0y", 3));
    dir.WriteFile("a/b/c.txt", "short");  // replaces, not appends
    EXPECT_EQ(dir.ReadFile("a/b/c.txt"), "short");
    EXPECT_EQ(dir.ReadFile("missing"), std::nullopt);
    EXPECT_TRUE(dir.Exists("a/b"));
    EXPECT_FALSE(dir.Exists("a/z"));

    // A locked-down subdirectory and a link to a file outside must not stop
    // removal, and the link target must survive it.
    dir.WriteFile("locked/inner/file", "data");
    ASSERT_EQ(::chmod(dir.Join("locked/inner").c_str(), 0500), 0);
    // Mode 0500 has no write bit, so an ordinary user cannot delete the entries and Remove has to
    // restore the modes first.
    ASSERT_EQ(::chmod(dir.Join("locked").c_str(), 0500), 0);
    fs::create_symlink(keep, dir.Join("link"));
    fs::create_directory_symlink(outside.path(), dir.MakeDir("d") / "outlink");
  }
  // symlink_status avoids following a link, so nothing at all may be left under that name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(outside.ReadFile("keep.txt"), "kept");
}

TEST(TempDirTest, FollowsTmpdirAndMovesOwnership) {
  TempDir base;
  fs::path moved_path;
  {
    ScopedEnv tmpdir("TMPDIR", base.str());
    TempDir a("custom-");
    EXPECT_EQ(a.path().parent_path(), base.path());
    EXPECT_EQ(a.path().filename().string().rfind("custom-", 0), 0u);

    TempDir b(std::move(a));
    // The moved-from object must be empty, or its destructor would delete the directory b now
    // owns.
    EXPECT_TRUE(a.path().empty());
    moved_path = b.path();
    TempDir c;
    const fs::path replaced = c.path();
    c = std::move(b);  // the directory c held is removed now
    EXPECT_FALSE(fs::exists(replaced));
    EXPECT_TRUE(fs::is_directory(moved_path));
  }
  EXPECT_FALSE(fs::exists(moved_path));
  // An empty base shows that neither the moved directory nor the replaced one was left behind.
  EXPECT_TRUE(fs::is_empty(base.path()));
}

TEST(ScopedEnvTest, RestoresPresentAndAbsentValues) {
  // The outer pair fixes a known starting state, so the result does not depend on the environment
  // the test was started in.
  ScopedEnv absent("QUARN_SUPPORT_TEST_ABSENT", std::nullopt);
  ScopedEnv present("QUARN_SUPPORT_TEST_PRESENT", "before");
  {
    ScopedEnv set_absent("QUARN_SUPPORT_TEST_ABSENT", "now");
    ScopedEnv unset_present("QUARN_SUPPORT_TEST_PRESENT", std::nullopt);
    EXPECT_EQ(Env("QUARN_SUPPORT_TEST_ABSENT"), "now");
    EXPECT_EQ(Env("QUARN_SUPPORT_TEST_PRESENT"), std::nullopt);
  }
  EXPECT_EQ(Env("QUARN_SUPPORT_TEST_ABSENT"), std::nullopt);
  EXPECT_EQ(Env("QUARN_SUPPORT_TEST_PRESENT"), "before");
}

TEST(ScopedHomeTest, PointsHomeAtFreshDirectoryAndRestores) {
  const std::optional<std::string> home_before = Env("HOME");
  // Set beforehand so that the unsetting by ScopedHome, and the later restoring, can be observed.
  ScopedEnv config("QUARN_CONFIG_DIR", "/somewhere/else");
  fs::path home_path;
  {
    ScopedHome home;
    home_path = home.path();
    EXPECT_EQ(Env("HOME"), home.path().string());
    EXPECT_EQ(Env("QUARN_CONFIG_DIR"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(home.path()));
    // Leaves the home non-empty, so its removal has to cover nested content.
    home.dir().WriteFile(".quarn/settings.json", "{}");
  }
  EXPECT_EQ(Env("HOME"), home_before);
  EXPECT_EQ(Env("QUARN_CONFIG_DIR"), "/somewhere/else");
  EXPECT_FALSE(fs::exists(home_path));
}

}  // namespace
}  // namespace quarn::testing
