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
    dir.MakeDir("home/.quarn");
    dir.WriteFile("w/src/a.txt", "a");
    dir.WriteFile("w/.git/config", "");
    dir.WriteFile("w/real/b.txt", "b");
    dir.WriteFile("w/.quarn/settings.json", R"({"sandbox":{"filesystem":{"denyWrite":["gen"]}}})");
    dir.MakeDir("w/gen/deep");
    w = std::filesystem::canonical(dir.Join("w")).string();
    std::filesystem::create_directory_symlink(w + "/real", w + "/link");
    ASSERT_EQ(::mkfifo((w + "/pipe").c_str(), 0600), 0);
    Options o;
    o.Environment = env::Map{{"HOME", dir.Join("home").string()},
                             {"QUARN_MANAGED_SETTINGS_PATH", dir.Join("managed").string()}};
    options.push_back(std::move(o));
  }
  bool allowed(const std::string& path) { return WorkspaceFileWriteAllowed(path, w, options); }

  TempDir dir;
  std::string w;
  std::vector<Options> options;
  ScopedEnv homeEnv{"HOME", dir.Join("home").string()};
  ScopedEnv configDir{"QUARN_CONFIG_DIR", std::nullopt};
  ScopedEnv managed{"QUARN_MANAGED_SETTINGS_PATH", dir.Join("managed").string()};
  ScopedEnv sandboxSwitch{"QUARN_BASH_SANDBOX", std::nullopt};
};

TEST_F(WorkspaceFileWriteTest, OnlyPlainFilesInsideTheWorkspaceAreWritable) {
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {w + "/src/a.txt", true},
      {w + "/src/new/b.txt", true},  // missing parents are fine
      {w + "/real/b.txt", true},
      {w + "/.env", false},
      {w + "/.git/config", false},
      {w + "/.quarn/settings.json", false},
      {w, false},
      {w + "/", false},
      {w + "/../x", false},
      {w + "/src/../../x", false},
      {w + "/link/b.txt", false},  // reached through a link
      {w + "/src", false},         // an existing directory
      {w + "/pipe", false},
      {w + "/gen", false},  // a deny-write directory and everything below it
      {w + "/gen/out.txt", false},
      {w + "/gen/deep/out.txt", false},
      {w + "/generated.txt", true},
      {"src/a.txt", false},  // relative
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.path), c.allowed) << c.path;
}

TEST_F(WorkspaceFileWriteTest, ARelativeOrMissingWorkingDirectoryRefuses) {
  EXPECT_FALSE(WorkspaceFileWriteAllowed(w + "/src/a.txt", "w", options));
  EXPECT_FALSE(WorkspaceFileWriteAllowed(w + "/src/a.txt", "", options));
  EXPECT_TRUE(WorkspaceFileWriteAllowed(w + "/src/a.txt", w + "/src", options));
}

TEST_F(WorkspaceFileWriteTest, AWorkingDirectoryReachedThroughALinkStillCounts) {
  // The link as given is the working directory: the file lies below it
  // without any detour.
  EXPECT_TRUE(WorkspaceFileWriteAllowed(w + "/link/b.txt", w + "/link", options));
}

}  // namespace
}  // namespace quarn::sandboxexec
