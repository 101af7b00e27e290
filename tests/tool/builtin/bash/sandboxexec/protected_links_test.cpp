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
    dir.WriteFile("w/.git/config", "[core]\n");
    dir.WriteFile("w/.git/hooks/pre-commit", "#!/bin/sh\n");
    dir.WriteFile("w/.quarn/settings.json", "{}");
    dir.WriteFile("w/plain.txt", "x");
    dir.MakeDir("w/.quarn/sandbox-tmp");
    dir.WriteFile("w/.quarn/agents/team/reviewer.md", "agent");
    dir.MakeDir("w/deep/er/still");
    dir.MakeDir("outside");
    w = std::filesystem::canonical(dir.Join("w")).string();
    outside = std::filesystem::canonical(dir.Join("outside")).string();
    protectedPaths = {w + "/.git/config", w + "/.git/hooks", w + "/.quarn", "/nonexistent/protected"};
  }
  void link(const std::string& from, const std::string& to) { ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to; }
  TempDir dir;
  std::string w, outside;
  std::vector<std::string> protectedPaths;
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
    std::filesystem::remove_all(dir.Join("case"));
    std::filesystem::copy(w, dir.Join("case"), std::filesystem::copy_options::recursive);
    const std::string root = std::filesystem::canonical(dir.Join("case")).string();
    std::vector<std::string> protect;
    for (const auto& p : protectedPaths) protect.push_back(p.starts_with(w) ? root + p.substr(w.size()) : p);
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
  link(w + "/.git/config", outside + "/gc-backup");
  auto found = sandboxProtectedFileLinks(protectedPaths, {w});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
  // A protected file outside the writable paths is read-only anyway.
  link(outside + "/gc-backup", w + "/gclink");
  found = sandboxProtectedFileLinks({outside + "/gc-backup"}, {w});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // The same root given twice, and a root inside another, are walked once.
  found = sandboxProtectedFileLinks(protectedPaths, {w, w, w + "/deep"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<std::string>{w + "/gclink"});
}

// What cannot be searched within its bound refuses the command; a writable
// folder inside a protected one is not searched.
TEST_F(ProtectedLinksTest, SearchesPastTheirBoundRefuse) {
  for (int i = 0; i < 20; ++i) dir.WriteFile("w/.git/hooks/h" + std::to_string(i), "");
  auto found = sandboxProtectedFileLinks(protectedPaths, {w}, {.ProtectedEntries = 10});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "Bash sandbox: " + w +
                                         "/.git/hooks holds more than 10 entries, too many to look for other "
                                         "names (hard links) of its files");
  for (int i = 0; i < 20; ++i) dir.WriteFile("w/.quarn/sandbox-tmp/t" + std::to_string(i), "");
  EXPECT_TRUE(sandboxProtectedFileLinks({w + "/.quarn"}, {w, w + "/.quarn/sandbox-tmp"}, {.ProtectedEntries = 10}));

  // The other name of a linked file lies outside: the writable tree is
  // searched to its end, and past the bound that is a refusal.
  link(w + "/.git/config", outside + "/gc-backup");
  found = sandboxProtectedFileLinks({w + "/.git/config"}, {w}, {.WritableEntries = 10});
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message().starts_with("Bash sandbox: " + w +
                                                  "/.git/config has other names (hard links) that could not all be "
                                                  "found inside the writable paths"))
      << found.error().message();
  EXPECT_TRUE(sandboxProtectedFileLinks({w + "/.git/config"}, {w}));
}

}  // namespace
}  // namespace quarn::sandboxexec
