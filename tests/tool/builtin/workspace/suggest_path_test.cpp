#include "tool/builtin/workspace/suggest_path.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quarn::workspace {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(SuggestPathTest, SiblingOfTheWorkingDirectory) {
  TempDir dir;
  dir.MakeDir("proj/src");
  std::string u = dir.str(), proj = dir.Join("proj").string();
  struct Case {
    std::string path, wd, want;
  } cases[] = {
      {u + "/src", proj, proj + "/src"},
      {u + "/src", proj + "/ ", proj + "/src"},   // the directory is trimmed and cleaned
      {u + "/other", proj, ""},                   // nothing there under the working directory
      {proj + "/src/x", proj, ""},                // already inside
      {"/elsewhere/src", proj, ""},               // not below the parent
      {u + "/proj", proj, ""},                    // the directory itself
  };
  for (const auto& c : cases) EXPECT_EQ(SuggestPathUnderWorkingDirectory(c.path, c.wd), c.want) << c.path;
}

TEST(SuggestPathTest, ResolvedThroughLinks) {
  TempDir dir;
  dir.MakeDir("real/proj/src");
  std::filesystem::create_directory_symlink(dir.Join("real"), dir.Join("link"));
  // The path names the real tree, the working directory its linked name:
  // only the resolved forms relate them, and the suggestion keeps the
  // working directory as given.
  std::string wd = dir.Join("link/proj").string();
  EXPECT_EQ(SuggestPathUnderWorkingDirectory(dir.Join("real/src").string(), wd), wd + "/src");
}

TEST(SuggestPathTest, EnvBoolDefault) {
  ScopedEnv a("QRN_TEST_BOOL_A", "maybe"), b("QRN_TEST_BOOL_B", " Off ");
  EXPECT_FALSE(EnvBoolDefault(true, {"QRN_TEST_BOOL_A", "QRN_TEST_BOOL_B"}));
  ScopedEnv c("QRN_TEST_BOOL_C", "YES"), d("QRN_TEST_BOOL_D", "  ");
  EXPECT_TRUE(EnvBoolDefault(false, {"QRN_TEST_BOOL_D", "QRN_TEST_BOOL_C"}));
  EXPECT_TRUE(EnvBoolDefault(true, {"QRN_TEST_BOOL_UNSET"}));
  EXPECT_FALSE(EnvBoolDefault(false, {}));
}

}  // namespace
}  // namespace quarn::workspace
