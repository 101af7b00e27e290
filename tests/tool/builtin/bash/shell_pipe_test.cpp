/*
 * Checks how a command string becomes a shell invocation: which shell is chosen, how the command
 * is quoted for eval, where standard input is cut off, and which variables the child gets. The
 * setup line either sources a saved snapshot or, with snapshots disabled, uses a login shell.
 * Environment variables steer much of this, so the tests set them through scoped guards that
 * restore them at the end of a block.
 */
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/shell_pipe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/env/env.h"
#include "platform/process/process.h"
#include "tool/builtin/bash/shell_snapshot.h"
#include "tool/builtin/bash/bash_test_support.h"

namespace quarn::bash {
namespace {

using quarn::testing::ScopedEnv;

TEST(ShellCommandTest, SnapshotFormForCat) {
  testing::ShellSandboxDirs dirs;
  auto cmd = shellCommandWithEnvironment("cat", nullptr);
  ASSERT_TRUE(cmd) << cmd.error().message();
  ASSERT_EQ(cmd->Args.size(), 2u);
  EXPECT_EQ(cmd->Args[0], "-c");
  // Asking again for the same shell and environment gives the path already embedded in the
  // command, so the two can be compared.
  const std::string snapshot = shellSnapshotPathWithEnvironment(cmd->Shell, nullptr);
  ASSERT_FALSE(snapshot.empty());
  EXPECT_TRUE(snapshot.starts_with(dirs.Tmp().str() + "/quarn-bash-snapshot-")) << snapshot;
  EXPECT_EQ(cmd->Args[1], "source '" + snapshot +
                              "' 2>/dev/null || true\nshopt -u extglob 2>/dev/null || true\neval 'cat' "
                              "< /dev/null");
  // Shutdown deletes the snapshot file, so it has to come after the checks that rely on it.
  ShutdownShellSnapshots();
  EXPECT_FALSE(std::filesystem::exists(snapshot));
}

TEST(ShellCommandTest, EvalArgument) {
  // Without input of its own, a command reads /dev/null so that it cannot wait for input. In a
  // plain pipeline the redirect goes inside the quotes, before the first single |, because only
  // the first stage needs it: "cat file | grep x" becomes 'cat file  < /dev/null | grep x'. A
  // here-document or a spaced "<" suppresses it, but the << in $((1 << 2)) is arithmetic and does
  // not.
  struct Case {
    std::string command, want;
  } cases[] = {
      {"cat", "'cat' < /dev/null"},
      {"it's", "'it'\\''s' < /dev/null"},
      {"cat <<'EOF'\nx\nEOF", "'cat <<'\\''EOF'\\''\nx\nEOF'"},
      {"echo $((1 << 2))", "'echo $((1 << 2))' < /dev/null"},
      {"sort < data.txt", "'sort < data.txt'"},
      {"cmd <&3", "'cmd <&3'"},
      {"cmd<in.txt", "'cmd<in.txt' < /dev/null"},
      {"diff <(a) b", "'diff <(a) b' < /dev/null"},
      {"ls $HOME | wc -l", "'ls $HOME | wc -l' < /dev/null"},
      {"cat file | grep x", "'cat file  < /dev/null | grep x'"},
      {"a && b | c | d", "'a && b  < /dev/null | c | d'"},
      {"a |& b | c", "'a |& b  < /dev/null | c'"},
      {"(a | b)", "'(a  < /dev/null | b)'"},
      {"a || b", "'a || b' < /dev/null"},
      {"a | (", "'a | (' < /dev/null"},
      {"for x in a; do b | c; done", "'for x in a; do b | c; done' < /dev/null"},
      {"   ", "'   '"},
  };
  // For "cmd<in.txt" the outer redirect does no harm: the one inside eval is applied later and
  // wins. Pipes inside a loop, or in text that does not parse such as "a | (", fall back to
  // redirecting the whole eval.
  for (const auto& c : cases) EXPECT_EQ(shellCommandForEval(c.command), c.want) << c.command;
}

TEST(ShellCommandTest, NullDeviceRewriteLeavesQuotedTextAlone) {
  // Only a whole word "nul", in any letter case, that is the target of an unquoted redirect is
  // replaced. In "echo 'a >nul' >nul" just the second one changes.
  struct Case {
    std::string command, want;
  } cases[] = {
      {"cmd 2>nul", "cmd 2>/dev/null"},
      {"cmd > NUL", "cmd > /dev/null"},
      {"cmd &>Nul; x", "cmd &>/dev/null; x"},
      {"echo nul", "echo nul"},
      {"cmd > nullfile", "cmd > nullfile"},
      {"git commit -m \"fix 2>nul bug\"", "git commit -m \"fix 2>nul bug\""},
      {"echo 'a >nul' >nul", "echo 'a >nul' >/dev/null"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteWindowsNullRedirect(c.command), c.want) << c.command;
}

TEST(ShellCommandTest, PrefixFormats) {
  // The prefix is split before its last " -": what stands before is quoted as one word, so a
  // program path may hold spaces, and the rest stays unquoted.
  EXPECT_EQ(formatShellPrefixCommand("/usr/bin/env -i", "S"), "'/usr/bin/env' -i 'S'");
  EXPECT_EQ(formatShellPrefixCommand("wrap", "S"), "'wrap' 'S'");
  EXPECT_EQ(formatShellPrefixCommand("my wrapper -a -b", "S"), "'my wrapper -a' -b 'S'");
}

TEST(ShellCommandTest, PrefixedZshLoginForm) {
  if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  testing::ShellSandboxDirs dirs;
  ScopedEnv shell("ZUDOZA_ZUZO_SHELL", "/usr/bin/zsh");
  ScopedEnv prefix("QUARN_SHELL_PREFIX", "/usr/bin/env -i");
  ScopedEnv off("QUARN_DISABLE_SHELL_SNAPSHOT", "1");
  auto cmd = shellCommandWithEnvironment("ls", nullptr);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->Shell, "/usr/bin/zsh");
  EXPECT_EQ(cmd->Args[0], "-lc");
  // The whole script is a single quoted argument to the prefix, so the quotes around ls are
  // escaped a second time as '\''.
  EXPECT_EQ(cmd->Args[1],
            "'/usr/bin/env' -i 'shopt -s expand_aliases 2>/dev/null || true\n{ shopt -u extglob || "
            "setopt NO_EXTENDED_GLOB; } >/dev/null 2>&1 || true\neval '\\''ls'\\'' < /dev/null'");
}

TEST(ShellCommandTest, ShellChoice) {
  testing::ShellSandboxDirs dirs;
  ScopedEnv off("QUARN_DISABLE_SHELL_SNAPSHOT", "1");
  {
    ScopedEnv shell("ZUDOZA_ZUZO_SHELL", "python3");
    EXPECT_EQ(preferredUserShellWithEnvironment(nullptr), "/bin/bash") << "python3 is no shell";
  }
  quarn::testing::TempDir bin;
  const auto fake = bin.WriteFile("zsh", "#!/bin/sh\n");
  // A PATH search accepts only executable files, so without this the fake zsh would be passed
  // over.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  env::Map environment{{"PATH", bin.str()}};
  ScopedEnv shell("ZUDOZA_ZUZO_SHELL", "zsh");
  EXPECT_EQ(preferredUserShellWithEnvironment(&environment), fake.string()) << "the map's PATH";
}

// Runs inside a mount namespace without /usr/bin and /usr/local/bin (see
// below), where no bash or zsh can be found.
TEST(ShellCommandTest, NoShellFoundInside) {
  if (!platform::Getenv("QUARN_BASH_TEST_NO_SHELL")) GTEST_SKIP() << "run by NoShellFound";
  // fish is a real shell but not a supported one, so naming it must not rescue the search.
  env::Map environment{{"SHELL", "/usr/bin/fish"}};
  auto found = shellCommandWithEnvironment("true", &environment);
  ASSERT_FALSE(found) << found->Shell;
  EXPECT_EQ(found.error().message(), kNoSuitableShell);
}

TEST(ShellCommandTest, NoShellFound) {
  if (platform::Getenv("QUARN_BASH_TEST_NO_SHELL")) GTEST_SKIP();
  auto bwrap = platform::LookPath("bwrap");
  if (!bwrap) GTEST_SKIP() << "bwrap is not installed";
  // readlink adds no terminating zero, so the string is later built from the returned length n.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  platform::Command cmd;
  // Mounts are applied in order: the whole root first, then empty file systems over the
  // directories that hold the shells. The variables that could name a shell are cleared as well.
  cmd.args = {*bwrap, "--dev-bind", "/", "/", "--tmpfs", "/usr/bin", "--tmpfs", "/usr/local/bin",
              "--setenv", "QUARN_BASH_TEST_NO_SHELL", "1", "--unsetenv", "ZUDOZA_ZUZO_SHELL",
              "--unsetenv", "QUARN_SHELL", std::string(self, static_cast<size_t>(n)),
              "--gtest_filter=ShellCommandTest.NoShellFoundInside"};
  auto out = platform::Run(platform::Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0) << out->std_out << out->std_err;
  // A skipped test also exits with 0, so the count of passed tests is what shows that the inner
  // test really ran.
  EXPECT_NE(out->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << out->std_out;
}

TEST(ShellCommandTest, ChildEnvironment) {
  ScopedEnv editor("GIT_EDITOR", "vim");
  // The entry with a blank name must be dropped, as it would otherwise reach the child as "
  // =blank".
  env::Map overrides{{"B_VAR", "2"}, {" ", "blank"}, {"A_VAR", "1"}};
  const auto list = ShellEnvironmentForShell("/bin/bash", &overrides);
  auto value = [&](std::string_view name) { return platform::LookupEnv(list, name).value_or("?"); };
  // The inherited vim is replaced by "true", a program that exits at once, so git cannot stop to
  // wait for an editor.
  EXPECT_EQ(value("GIT_EDITOR"), "true");
  EXPECT_EQ(value("RODAVAZORE"), "1");
  EXPECT_EQ(value("QUARN_AGENT"), "1");
  EXPECT_EQ(value("SHELL"), "/bin/bash");
  EXPECT_EQ(value("A_VAR"), "1");
  EXPECT_EQ(value("B_VAR"), "2");
  for (const auto& e : list) EXPECT_FALSE(e.starts_with(" =")) << e;
}

}  // namespace
}  // namespace quarn::bash
