// The other names of protected files inside the writable paths.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"
#include "tool/builtin/bash/sandboxexec/protected_links.h"

namespace quarn::sandboxexec {
namespace {

using testing::TempDir;

class ProtectedLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("w/.git/config", "[core]\n");
    dir_.WriteFile("w/.git/hooks/pre-commit", "#!/bin/sh\n");
    dir_.WriteFile("w/.quarn/settings.json", "{}");
    dir_.WriteFile("w/plain.txt", "x");
    dir_.MakeDir("w/.quarn/sandbox-tmp");
    dir_.WriteFile("w/.quarn/agents/team/reviewer.md", "agent");
    dir_.MakeDir("w/deep/er/still");
    dir_.MakeDir("outside");
    w_ = std::filesystem::canonical(dir_.Join("w")).string();
    outside_ = std::filesystem::canonical(dir_.Join("outside")).string();
    protectedPaths_ = {w_ + "/.git/config", w_ + "/.git/hooks", w_ + "/.quarn", "/nonexistent/protected"};
  }
  void link(const std::string& from, const std::string& to) { ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to; }
  TempDir dir_;
  std::string w_, outside_;
  std::vector<std::string> protectedPaths_;
};

TEST_F(ProtectedLinksTest, OtherNamesInsideTheWritablePaths) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // existing name, new name
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing linked", {}, {}},
      {"a plain file linked", {{"/plain.txt", "/plain2.txt"}}, {}},
      {"the git config beside the repository",
       {{"/.git/config", "/gclink"}},
       {"/gclink"}},
      {"a hook script and a settings file, deep down",
       {{"/.git/hooks/pre-commit", "/deep/er/still/hook"}, {"/.quarn/settings.json", "/deep/s.json"}},
       {"/deep/s.json", "/deep/er/still/hook"}},
      {"a file in a folder of a protected folder",
       {{"/.quarn/agents/team/reviewer.md", "/reviewer.md"}},
       {"/reviewer.md"}},
      {"three names of one file",
       {{"/.git/config", "/a"}, {"/.git/config", "/deep/b"}},
       {"/a", "/deep/b"}},
      // Already read-only where it lies.
      {"a second name inside a protected folder", {{"/.git/config", "/.git/hooks/cfg"}}, {}},
      // The temporary folder in ".quarn" is writable again.
      {"a second name in a writable folder inside a protected one",
       {{"/.git/config", "/.quarn/sandbox-tmp/cfg"}},
       {"/.quarn/sandbox-tmp/cfg"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.Join("case"));
    std::filesystem::copy(w_, dir_.Join("case"), std::filesystem::copy_options::recursive);
    const std::string root = std::filesystem::canonical(dir_.Join("case")).string();
    std::vector<std::string> protect;
    for (const auto& p : protectedPaths_) protect.push_back(p.starts_with(w_) ? root + p.substr(w_.size()) : p);
    for (const auto& [from, to] : c.links) link(root + from, root + to);
    auto found = sandboxProtectedFileLinks(protect, {root, root + "/.quarn/sandbox-tmp", "/dev/null"});
    ASSERT_TRUE(found) << c.name << ": " << found.error().message();
    std::vector<std::string> want;
    for (const auto& p : c.want) want.push_back(root + p);
    std::vector<std::string> got = *found;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST_F(ProtectedLinksTest, NamesOutsideTheWritablePathsAndProtectionsOutsideThem) {
  // The other name lies where the sandbox cannot write: nothing to bind,
  // and the search of the whole writable tree does not refuse.
  link(w_ + "/.git/config", outside_ + "/gc-backup");
  auto found = sandboxProtectedFileLinks(protectedPaths_, {w_});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
  // A protected file outside the writable paths is read-only anyway.
  link(outside_ + "/gc-backup", w_ + "/gclink");
  found = sandboxProtectedFileLinks({outside_ + "/gc-backup"}, {w_});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // The same root given twice, and a root inside another, are walked once.
  found = sandboxProtectedFileLinks(protectedPaths_, {w_, w_, w_ + "/deep"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<std::string>{w_ + "/gclink"});
}

// What cannot be searched within its bound refuses the command; a writable
// folder inside a protected one is not searched.
TEST_F(ProtectedLinksTest, SearchesPastTheirBoundRefuse) {
  for (int i = 0; i < 20; ++i) dir_.WriteFile("w/.git/hooks/h" + std::to_string(i), "");
  auto found = sandboxProtectedFileLinks(protectedPaths_, {w_}, {.ProtectedEntries = 10});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "Bash sandbox: " + w_ +
                                         "/.git/hooks holds more than 10 entries, too many to look for other "
                                         "names (hard links) of its files");
  for (int i = 0; i < 20; ++i) dir_.WriteFile("w/.quarn/sandbox-tmp/t" + std::to_string(i), "");
  EXPECT_TRUE(sandboxProtectedFileLinks({w_ + "/.quarn"}, {w_, w_ + "/.quarn/sandbox-tmp"}, {.ProtectedEntries = 10}));

  // The other name of a linked file lies outside: the writable tree is
  // searched to its end, and past the bound that is a refusal.
  link(w_ + "/.git/config", outside_ + "/gc-backup");
  found = sandboxProtectedFileLinks({w_ + "/.git/config"}, {w_}, {.WritableEntries = 10});
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with("Bash sandbox: " + w_ +
                                                  "/.git/config has other names (hard links) that could not all be "
                                                  "found inside the writable paths"))
      << found.error().message();
  EXPECT_TRUE(sandboxProtectedFileLinks({w_ + "/.git/config"}, {w_}));
}

}  // namespace
}  // namespace quarn::sandboxexec
