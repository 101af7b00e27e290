#include "platform/file/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/file/file.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

class ConfinedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quarn-confined-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "root");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "outside" / "secret") << "outside";
    std::ofstream(base_ / "root" / "inside") << "inside";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

TEST_F(ConfinedDirTest, EntriesBeneathAreReadAndCreated) {
  auto dir = ConfinedDir::Open((base_ / "root").string());
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  auto text = dir->ReadRegular("inside");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "inside");

  auto created = dir->OpenEntry("new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_EQ(::write(created->get(), "x", 1), 1);
  struct stat st{};
  ASSERT_EQ(::stat((base_ / "root" / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(dir->OpenEntry("new", O_WRONLY | O_CREAT | O_EXCL, 0600).has_value());
  ASSERT_TRUE(dir->RemoveEntry("new").has_value());
  EXPECT_FALSE(fs::exists(base_ / "root" / "new"));
  EXPECT_TRUE(dir->RemoveEntry("new").has_value());  // already gone
}

TEST_F(ConfinedDirTest, NothingLeadsOutside) {
  fs::create_symlink(base_ / "outside" / "secret", base_ / "root" / "link");
  fs::create_directory_symlink(base_ / "outside", base_ / "root" / "dirlink");
  auto dir = ConfinedDir::Open((base_ / "root").string());
  ASSERT_TRUE(dir.has_value());
  for (const char* name : {"link", "dirlink/secret", "../outside/secret", "/etc/hostname"}) {
    EXPECT_FALSE(dir->ReadRegular(name).has_value()) << name;
  }
  EXPECT_FALSE(dir->OpenEntry("link", O_WRONLY | O_CREAT | O_TRUNC, 0600).has_value());
  std::ifstream in(base_ / "outside" / "secret");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "outside");
}

TEST_F(ConfinedDirTest, TheRootItselfMayNotBeALinkAndEntriesMustBeFiles) {
  fs::create_directory_symlink(base_ / "outside", base_ / "rootlink");
  EXPECT_FALSE(ConfinedDir::Open((base_ / "rootlink").string()).has_value());
  fs::create_directory(base_ / "root" / "sub");
  auto dir = ConfinedDir::Open((base_ / "root").string());
  ASSERT_TRUE(dir.has_value());
  auto sub = dir->ReadRegular("sub");
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(RefusalOf(sub.error()), FileRefusal::kNotRegular);
  EXPECT_EQ(sub.error().message(), "read sub: not a regular file");
}

}  // namespace
}  // namespace quarn::platform
