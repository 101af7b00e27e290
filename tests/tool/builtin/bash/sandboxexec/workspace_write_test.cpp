#include "tool/builtin/bash/sandboxexec/workspace_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/temp_dir.h"

namespace quarn::sandboxexec {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A project /w with a source directory, a hidden directory, a link out of
// the way to a real directory, a pipe and a denied build directory.
class WorkspaceFileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("home/.quarn");
    dir_.WriteFile("w/src/a.txt", "a");
    dir_.WriteFile("w/.git/config", "");
    dir_.WriteFile("w/real/b.txt", "b");
    dir_.WriteFile("w/.quarn/settings.json", R"({"sandbox":{"filesystem":{"denyWrite":["gen"]}}})");
    dir_.MakeDir("w/gen/deep");
    w_ = std::filesystem::canonical(dir_.Join("w")).string();
    std::filesystem::create_directory_symlink(w_ + "/real", w_ + "/link");
    ASSERT_EQ(::mkfifo((w_ + "/pipe").c_str(), 0600), 0);
    options_.Environment = env::Map{{"HOME", dir_.Join("home").string()},
                                    {"QUARN_MANAGED_SETTINGS_PATH", dir_.Join("managed").string()}};
  }
  bool allowed(const std::string& path) { return WorkspaceFileWriteAllowed(path, w_, options_); }

  TempDir dir_;
  std::string w_;
  Options options_;
  ScopedEnv homeEnv_{"HOME", dir_.Join("home").string()};
  ScopedEnv configDir_{"QUARN_CONFIG_DIR", std::nullopt};
  ScopedEnv managed_{"QUARN_MANAGED_SETTINGS_PATH", dir_.Join("managed").string()};
  ScopedEnv sandboxSwitch_{"QUARN_BASH_SANDBOX", std::nullopt};
};

TEST_F(WorkspaceFileWriteTest, OnlyPlainFilesInsideTheWorkspaceAreWritable) {
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {w_ + "/src/a.txt", true},
      {w_ + "/src/new/b.txt", true},  // missing parents are fine
      {w_ + "/real/b.txt", true},
      {w_ + "/.env", false},
      {w_ + "/.git/config", false},
      {w_ + "/.quarn/settings.json", false},
      {w_, false},
      {w_ + "/", false},
      {w_ + "/../x", false},
      {w_ + "/src/../../x", false},
      {w_ + "/link/b.txt", false},  // reached through a link
      {w_ + "/src", false},         // an existing directory
      {w_ + "/pipe", false},
      {w_ + "/gen", false},  // a deny-write directory and everything below it
      {w_ + "/gen/out.txt", false},
      {w_ + "/gen/deep/out.txt", false},
      {w_ + "/generated.txt", true},
      {"src/a.txt", false},  // relative
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.path), c.allowed) << c.path;
}

TEST_F(WorkspaceFileWriteTest, ARelativeOrMissingWorkingDirectoryRefuses) {
  EXPECT_FALSE(WorkspaceFileWriteAllowed(w_ + "/src/a.txt", "w", options_));
  EXPECT_FALSE(WorkspaceFileWriteAllowed(w_ + "/src/a.txt", "", options_));
  EXPECT_TRUE(WorkspaceFileWriteAllowed(w_ + "/src/a.txt", w_ + "/src", options_));
}

TEST_F(WorkspaceFileWriteTest, AWorkingDirectoryReachedThroughALinkStillCounts) {
  // The link as given is the working directory: the file lies below it
  // without any detour.
  EXPECT_TRUE(WorkspaceFileWriteAllowed(w_ + "/link/b.txt", w_ + "/link", options_));
}

}  // namespace
}  // namespace quarn::sandboxexec
