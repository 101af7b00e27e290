// Glob and Grep along the executor's road, on the real `rg`: the session's
// Read deny rules keep denied files out of both.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/json.h"
#include "support/temp_dir.h"
#include "tool/executor/executor_harness.h"

namespace quarn::executor {
namespace {

// The deny rule is tested against an exact listing: secret/s.txt would match both searches, so a
// leak would add a line to either output and fail the comparison.
TEST(SearchRoadTest, DeniedFilesStayOutOfResults) {
  testing::TempDir dir;
  dir.WriteFile("src/a.txt", "one\ntwo\nneedle\n");
  dir.WriteFile("src/b.txt", "hay\n");
  dir.WriteFile("secret/s.txt", "needle\n");
  auto now = std::filesystem::file_time_type::clock::now();
  // Times set an hour apart leave no tie between files written in the same instant; the expected
  // Glob listing has the older a.txt first.
  std::filesystem::last_write_time(dir.Join("src/a.txt"), now - std::chrono::hours(2));
  std::filesystem::last_write_time(dir.Join("src/b.txt"), now - std::chrono::hours(1));
  Config config;
  config.Workspace.WorkingDirectory = dir.str();
  config.Permission.DisallowedTools = {"Read(secret/**)"};
  Harness h(config);
  // Even in this mode the deny rule from the config must hold.
  h.rt->permissions().SetPermissionMode("bypassPermissions");

  auto grep = h.run("Grep", testing::Obj(R"({"pattern":"needle","path":".","output_mode":"content"})"));
  EXPECT_FALSE(grep.Result.IsError) << text(grep);
  EXPECT_EQ(text(grep), "src/a.txt:3:needle");
  auto glob = h.run("Glob", testing::Obj(R"({"pattern":"**/*.txt","path":"."})"));
  EXPECT_FALSE(glob.Result.IsError) << text(glob);
  EXPECT_EQ(text(glob), "src/a.txt\nsrc/b.txt");
  // Three .txt files exist, so a count of 2 shows that the denied one is not counted either.
  EXPECT_EQ(testing::Json(glob.Result.StructuredOutput.Get("numFiles")), "2");
}

}  // namespace
}  // namespace quarn::executor
