// The parts that find a worktree's repository agree with each other and
// with git: the sandbox (what it makes writable), the read-only judge (which
// configuration it scans), the instruction loader (which checkout it skips)
// and the system prompt (which configuration it trusts).

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "agent/runtime/prompt_sections_internal.h"
#include "environment/git/locate.h"
#include "platform/context/context.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "prompt/internal.h"
#include "support/temp_dir.h"
#include "tool/builtin/bash/safety/read_only_internal.h"
#include "tool/builtin/bash/sandboxexec/deny_write_paths.h"

namespace quarn {
namespace {

std::string runGitIn(const std::string& dir, std::initializer_list<std::string> args) {
  platform::Command cmd;
  cmd.args = {"git", "-C", dir};
  cmd.args.insert(cmd.args.end(), args);
  auto out = platform::Run(platform::Context::Background(), cmd);
  EXPECT_TRUE(out && out->status.Success()) << (out ? out->std_err : out.error().message());
  return out ? platform::TrimSpace(out->std_out) : "";
}

TEST(GitLocationAgreementTest, OneWorktreeReadsAlike) {
  testing::TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  const std::string main = root + "/main";
  const std::string tree = main + "/wt/tree";
  dir.MakeDir("main");
  runGitIn(main, {"init", "-q"});
  runGitIn(main, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "x"});
  runGitIn(main, {"worktree", "add", "-q", tree});

  // git's own answer, and the one reader's.
  auto location = git::Locate(tree + "/sub/..");
  ASSERT_TRUE(location) << location.error().message();
  EXPECT_EQ(location->Top, runGitIn(tree, {"rev-parse", "--show-toplevel"}));
  EXPECT_EQ(location->GitDir, runGitIn(tree, {"rev-parse", "--absolute-git-dir"}));
  EXPECT_EQ(location->CommonDir,
            std::filesystem::canonical(runGitIn(tree, {"rev-parse", "--path-format=absolute", "--git-common-dir"}))
                .string());
  EXPECT_EQ(git::MainWorkTree(*location), main);

  EXPECT_EQ(sandboxexec::sandboxWorktreeMainRepository(tree), main);
  const prompt::ProjectInstructionScope scope = prompt::resolveProjectInstructionScope(tree);
  EXPECT_TRUE(scope.active);
  EXPECT_EQ(scope.mainRoot, main);
  EXPECT_EQ(scope.worktreeRoot, tree);

  // A program in the shared configuration is seen from the worktree by both judges.
  EXPECT_FALSE(bash::repositoryConfigRunsPrograms(tree));
  EXPECT_FALSE(runtime::gitConfigRunsStartupProgram(tree));
  dir.WriteFile("main/.git/config", "[filter \"x\"]\n\tclean = ./m\n");
  EXPECT_TRUE(bash::repositoryConfigRunsPrograms(tree));
  EXPECT_TRUE(runtime::gitConfigRunsStartupProgram(tree));

  // A pointer file that claims the worktree's git directory: git follows it,
  // so the judges read the same configuration; nothing takes the main
  // repository's directory from it.
  dir.WriteFile("claim/.git", "gitdir: " + location->GitDir + "\n");
  const std::string claim = root + "/claim";
  EXPECT_EQ(runGitIn(claim, {"rev-parse", "--absolute-git-dir"}), location->GitDir);
  EXPECT_TRUE(bash::repositoryConfigRunsPrograms(claim));
  EXPECT_TRUE(runtime::gitConfigRunsStartupProgram(claim));
  EXPECT_EQ(sandboxexec::sandboxWorktreeMainRepository(claim), "");
  EXPECT_FALSE(prompt::resolveProjectInstructionScope(claim).active);
}

}  // namespace
}  // namespace quarn
