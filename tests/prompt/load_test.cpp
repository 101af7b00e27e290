#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/process/process.h"
#include "prompt/internal.h"
#include "support/fifo.h"
#include "support/temp_dir.h"
#include "prompt/instruction_tree.h"

namespace quarn::prompt {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using Tree = InstructionTree;

Strings paths(const Instructions& in) {
  Strings out;
  for (const auto& f : in.Files) out.push_back(f.Path);
  return out;
}

TEST(InstructionLoadTest, ScopesInOrderWithNotes) {
  Tree t;
  t.write("managed/AGENTS.md", "managed");
  t.write("managed/.quarn/rules/m.md", "managed rule");
  t.write("config/AGENTS.md", "user");
  t.write("config/rules/u.md", "user rule");
  t.write("anc/AGENTS.md", "ancestor");
  t.write("anc/proj/AGENTS.md", "<!-- hidden -->\nproject @inc/one.md");
  t.write("anc/proj/inc/one.md", "one");
  t.write("anc/proj/.quarn/AGENTS.md", "dot");
  t.write("anc/proj/.quarn/rules/b/style.md", "style");
  t.write("anc/proj/.quarn/rules/ts.md", "---\npaths: src/**/*.ts\n---\nts only");
  t.write("anc/proj/.quarn/rules/all.md", "---\npaths: \"**\"\n---\nall");
  t.write("anc/proj/.quarn/rules/blank.md", "<!-- only a comment -->\n  \n");
  t.write("anc/proj/AGENTS.local.md", "local");

  Instructions in = Load(t.options());
  EXPECT_EQ(paths(in), (Strings{t.p("managed/AGENTS.md"), t.p("managed/.quarn/rules/m.md"),
                                t.p("config/AGENTS.md"), t.p("config/rules/u.md"), t.p("anc/AGENTS.md"),
                                t.p("anc/proj/AGENTS.md"), t.p("anc/proj/inc/one.md"),
                                t.p("anc/proj/.quarn/AGENTS.md"), t.p("anc/proj/.quarn/rules/all.md"),
                                t.p("anc/proj/.quarn/rules/b/style.md"), t.p("anc/proj/AGENTS.local.md")}));
  ASSERT_GE(in.Files.size(), 7u);
  EXPECT_EQ(in.Files[6].LoadReason, "include");
  EXPECT_EQ(in.Files[6].ParentPath, t.p("anc/proj/AGENTS.md"));
  EXPECT_TRUE(in.Files[5].ContentDiffersFromDisk);
  EXPECT_TRUE(in.Content.starts_with("Codebase and user instructions are shown below."));
  EXPECT_NE(in.Content.find("OVERRIDE"), std::string::npos);
  EXPECT_NE(in.Content.find("\n\nContents of " + t.p("managed/AGENTS.md") +
                            " (user's private global instructions for all projects):\n\nmanaged\n\n"),
            std::string::npos);
  EXPECT_NE(in.Content.find("Contents of " + t.p("config/AGENTS.md") +
                            " (user's private global instructions for all projects):\n\nuser"),
            std::string::npos);
  EXPECT_NE(in.Content.find("Contents of " + t.p("anc/proj/AGENTS.md") +
                            " (project instructions, checked into the codebase):\n\nproject @inc/one.md"),
            std::string::npos);
  EXPECT_TRUE(in.Content.ends_with("Contents of " + t.p("anc/proj/AGENTS.local.md") +
                                   " (user's private project instructions, not checked in):\n\nlocal"));
  EXPECT_EQ(in.Content.find("ts only"), std::string::npos);

  // Only project settings: no user file, no local file; managed still.
  LoadOptions o = t.options();
  o.AllowedSettingSources = {"projectSettings"};
  Strings onlyProject = paths(Load(o));
  EXPECT_EQ(onlyProject.front(), t.p("managed/AGENTS.md"));
  EXPECT_EQ(std::count(onlyProject.begin(), onlyProject.end(), t.p("config/AGENTS.md")), 0);
  EXPECT_EQ(std::count(onlyProject.begin(), onlyProject.end(), t.p("anc/proj/AGENTS.local.md")), 0);

  {
    testing::ScopedEnv off("QUARN_DISABLE_ZADIVO_MDS", "yes");
    EXPECT_TRUE(Load(t.options()).Files.empty());
    EXPECT_TRUE(Load(t.options()).Content.empty());
  }
  o = t.options();
  o.ProjectRoot = " ";
  o.WorkingDirectory.clear();
  EXPECT_EQ(Load(o).Files.size(), 4u);  // managed and user only
}

TEST(InstructionLoadTest, IncludesLinksAndDepth) {
  Tree t;
  t.write("outside.md", "outside");
  t.write("config/AGENTS.md", "user @" + t.p("outside.md"));
  t.write("anc/proj/AGENTS.md", "p @d1.md @" + t.p("outside.md"));
  for (int i = 1; i <= 5; ++i) {
    t.write("anc/proj/d" + std::to_string(i) + ".md",
            "level " + std::to_string(i) + " @d" + std::to_string(i + 1) + ".md");
  }
  t.dir.MakeDir("anc/proj/.quarn");
  fs::create_symlink(t.p("anc/proj/AGENTS.md"), t.p("anc/proj/.quarn/AGENTS.md"));

  // Project includes outside the project are ignored; the user's are followed.
  LoadOptions o = t.options();
  Instructions in = Load(o);
  Strings got = paths(in);
  EXPECT_EQ(got, (Strings{t.p("config/AGENTS.md"), t.p("outside.md"), t.p("anc/proj/AGENTS.md"),
                          t.p("anc/proj/d1.md"), t.p("anc/proj/d2.md"), t.p("anc/proj/d3.md"),
                          t.p("anc/proj/d4.md")}));
  EXPECT_EQ(in.Content.find("level 5"), std::string::npos);

  // Without the user scope, the project's outside include still is not read.
  o.AllowedSettingSources = {"projectSettings"};
  Strings projectOnly = paths(Load(o));
  EXPECT_EQ(std::count(projectOnly.begin(), projectOnly.end(), t.p("outside.md")), 0);
}

TEST(InstructionLoadTest, HostileFilesLoadNothingAndDelayNothing) {
  Tree t;
  t.write("secret.txt", "id_rsa contents");
  t.write("anc/proj/.quarn/rules/ok.md", "still loaded");
  t.write("anc/proj/AGENTS.local.md", "local ok");
  testing::PipeFeeder fifo(t.p("anc/proj/AGENTS.md"), "from the pipe");
  fs::create_directories(t.p("anc/proj/.quarn"));
  fs::create_symlink("/dev/zero", t.p("anc/proj/.quarn/AGENTS.md"));
  fs::create_symlink(t.p("secret.txt"), t.p("anc/proj/.quarn/rules/secret.md"));
  t.write("anc/proj/.quarn/rules/big.md", std::string(5 << 20, 'x'));

  Instructions in = Load(t.options());
  EXPECT_EQ(paths(in), (Strings{t.p("anc/proj/.quarn/rules/ok.md"), t.p("anc/proj/AGENTS.local.md")}));
  EXPECT_EQ(in.Content.find("id_rsa"), std::string::npos);

  // The user's own files may be links anywhere.
  fs::create_directories(t.p("config"));
  fs::create_symlink(t.p("secret.txt"), t.p("config/AGENTS.md"));
  EXPECT_EQ(paths(Load(t.options())).front(), t.p("config/AGENTS.md"));
}

TEST(InstructionLoadTest, SimpleModeAndAdditionalDirectories) {
  Tree t;
  t.write("config/AGENTS.md", "user");
  t.write("anc/proj/AGENTS.md", "project");
  t.write("extra/AGENTS.md", "extra");
  LoadOptions o = t.options();
  o.AdditionalDirectories = {t.p("extra")};
  EXPECT_EQ(paths(Load(o)), (Strings{t.p("config/AGENTS.md"), t.p("anc/proj/AGENTS.md")}));
  testing::ScopedEnv on("QUARN_ADDITIONAL_DIRECTORIES_ZADIVO_MD", "1");
  testing::ScopedEnv simple("QUARN_SIMPLE", "true");
  Instructions in = Load(o);
  EXPECT_EQ(paths(in), (Strings{t.p("extra/AGENTS.md")}));
  EXPECT_NE(in.Content.find("(project instructions, checked into the codebase)"), std::string::npos);
}

TEST(InstructionLoadTest, ExcludesFromSettings) {
  Tree t;
  t.write("anc/proj/AGENTS.md", "project");
  t.write("anc/proj/AGENTS.local.md", "local");
  t.write("anc/proj/.quarn/settings.json", R"({"agentsMdExcludes":["*.local.md"]})");
  EXPECT_EQ(paths(Load(t.options())), (Strings{t.p("anc/proj/AGENTS.md")}));
}

std::string git(const std::string& dir, std::initializer_list<std::string> args) {
  platform::Command cmd;
  cmd.args = {"git", "-C", dir};
  cmd.args.insert(cmd.args.end(), args);
  auto out = platform::Run(platform::Context::Background(), cmd);
  EXPECT_TRUE(out && out->status.Success()) << (out ? out->std_err : out.error().message());
  return out ? out->std_out : "";
}

TEST(InstructionLoadTest, NestedWorktreeSkipsMainCheckoutFiles) {
  Tree t;
  std::string main = t.p("anc/main");
  fs::create_directories(main);
  git(main, {"init", "-q"});
  git(main, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "x"});
  git(main, {"worktree", "add", "-q", main + "/wt/tree"});
  t.write("anc/main/AGENTS.md", "main project");
  t.write("anc/main/AGENTS.local.md", "main local");
  t.write("anc/main/wt/tree/AGENTS.md", "worktree project");
  t.write("anc/AGENTS.md", "above");
  LoadOptions o = t.options();
  o.ProjectRoot = main + "/wt/tree";
  o.WorkingDirectory = o.ProjectRoot;
  EXPECT_EQ(paths(Load(o)),
            (Strings{t.p("anc/AGENTS.md"), t.p("anc/main/AGENTS.local.md"), t.p("anc/main/wt/tree/AGENTS.md")}));
}

}  // namespace
}  // namespace quarn::prompt
