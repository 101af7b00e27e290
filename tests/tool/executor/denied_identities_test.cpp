// A second name (hard link) of a denied file is the denied file.

#include "tool/executor/permission/denied_identities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quarn::executor {
namespace {

TEST(DeniedIdentitiesTest, BareNamesAreDeniedAtEveryDepth) {
  EXPECT_EQ(deniedRuleNames({"Edit(protected.txt)", "Read(.env)", "Write(protected.txt)", "Read(*.pem)",
                             "Edit(./anchored.txt)", "Bash(rm:*)", "Edit(dir/)"},
                            "/p")
                .Names,
            (std::vector<std::string>{"protected.txt", ".env"}));

  testing::TempDir dir;
  dir.WriteFile("protected.txt", "p");
  dir.WriteFile("deep/down/.env", "secret");
  dir.WriteFile("plain.txt", "x");
  dir.WriteFile("single.txt", "x");
  const std::string root = std::filesystem::canonical(dir.path()).string();
  for (auto [from, to] : {std::pair{"/protected.txt", "/phard"}, std::pair{"/deep/down/.env", "/envlink"},
                          std::pair{"/plain.txt", "/plainlink"}}) {
    ASSERT_EQ(::link((root + from).c_str(), (root + to).c_str()), 0) << to;
  }
  const DeniedNames names = deniedRuleNames({"Edit(protected.txt)", "Read(.env)"}, root);
  struct Case {
    std::string path;
    LinkedIdentity want;
  } cases[] = {
      {"/phard", LinkedIdentity::denied},
      {"/envlink", LinkedIdentity::denied},
      {"/protected.txt", LinkedIdentity::denied},  // itself, by its own name too
      {"/plainlink", LinkedIdentity::distinct},
      {"/single.txt", LinkedIdentity::distinct},  // one link: nothing to look for
      {"/missing", LinkedIdentity::distinct},
  };
  for (const auto& c : cases) EXPECT_EQ(linkedToDeniedFile(root + c.path, {}, names), c.want) << c.path;

  // A name added after the first search is seen: the listing follows the
  // directories' changes.
  dir.WriteFile("later/protected.txt", "q");
  ASSERT_EQ(::link((root + "/later/protected.txt").c_str(), (root + "/qhard").c_str()), 0);
  EXPECT_EQ(linkedToDeniedFile(root + "/qhard", {}, names), LinkedIdentity::denied);
}

}  // namespace
}  // namespace quarn::executor
