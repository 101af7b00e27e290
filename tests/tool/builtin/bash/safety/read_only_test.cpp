/*
 * Pins down which bash commands count as read-only, working outwards from single pieces to whole
 * decisions. Flag values, the command tables, single segments and the per-command callbacks are
 * checked first through internal functions, then complete command lines as parsed text, and
 * finally commands tied to a real directory. That last group builds git repositories,
 * configuration files and symbolic links on disk, because there the same text can be accepted or
 * refused depending on what surrounds it. Most tests are tables of input and expected answer whose
 * loops print the failing input, so a new rule is usually covered by adding a row.
 */
#include "tool/builtin/bash/safety/read_only.h"

#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/command_parse_internal.h"
#include "tool/builtin/bash/safety/read_only_internal.h"
#include "platform/path/path.h"
#include "support/temp_dir.h"

namespace quarn::bash {
namespace {

using Words = std::vector<std::string>;
using enum readOnlyFlagType;

// As the executor parses a command that arrives in |workingDirectory|: its
// programs looked up from there, the writable places the process's.
bool readOnlySafeIn(std::string_view command, std::string_view workingDirectory) {
  // Only an absolute path replaces the scope's directory; for a relative or empty one the
  // process's own stays in place. The checker still receives the caller's path unchanged, which is
  // how the tests below can show it a relative, missing or empty directory.
  ProgramScope scope = ProcessProgramScope();
  if (workingDirectory.starts_with("/")) scope.WorkingDirectory = platform::Clean(workingDirectory);
  return IsReadOnlyCommandSafeForAutoAllow(ParsedCommand(command, std::move(scope)), workingDirectory);
}

TEST(ReadOnlySpecTest, FlagValueRules) {
  // A number is plain decimal digits that fit in 64 unsigned bits: 18446744073709551615 is the
  // largest accepted, and one more is refused, as are signs, fractions and hex. A character may be
  // one UTF-8 sequence of several bytes (\xc3\xa9) or a lone byte that is not valid UTF-8 (\xff).
  // A string may be empty, while a switch takes no value, not even an empty one. A kind outside
  // the named ones is refused.
  struct Case {
    std::string value;
    readOnlyFlagType kind;
    bool want;
  } cases[] = {
      {"0", readOnlyFlagNumber, true},
      {"42", readOnlyFlagNumber, true},
      {"18446744073709551615", readOnlyFlagNumber, true},
      {"18446744073709551616", readOnlyFlagNumber, false},
      {"", readOnlyFlagNumber, false},
      {"+1", readOnlyFlagNumber, false},
      {"-1", readOnlyFlagNumber, false},
      {"1.5", readOnlyFlagNumber, false},
      {"0x10", readOnlyFlagNumber, false},
      {"\xc3\xa9", readOnlyFlagChar, true},
      {"\xff", readOnlyFlagChar, true},
      {"-", readOnlyFlagChar, true},
      {"ab", readOnlyFlagChar, false},
      {"", readOnlyFlagChar, false},
      {"", readOnlyFlagString, true},
      {"{}", readOnlyFlagBraces, true},
      {"{", readOnlyFlagBraces, false},
      {"EOF", readOnlyFlagEOF, true},
      {"eof", readOnlyFlagEOF, false},
      {"", readOnlyFlagSwitch, false},
      {"x", readOnlyFlagSwitch, false},
      {"x", static_cast<readOnlyFlagType>(7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateReadOnlyFlagValue(c.value, c.kind), c.want) << c.value << " " << int(c.kind);
  }
}

TEST(ReadOnlyTablesTest, RowsAndKinds) {
  // The sizes are exact on purpose: adding or dropping a row fails here, so a change to what is
  // accepted cannot slip in unnoticed and these numbers must be updated with it.
  EXPECT_EQ(readOnlySimpleSpecs().size(), 38u);
  EXPECT_EQ(commonReadOnlySpecs().size(), 53u);
  EXPECT_EQ(gitReadOnlySubcommandCount(), 24u);
  const auto& common = commonReadOnlySpecs();
  const auto& simple = readOnlySimpleSpecs();
  // A flag in two lists keeps the value-taking kind; a switch stays one.
  EXPECT_EQ(common.at("tac").flags->at("-t"), readOnlyFlagString);
  EXPECT_EQ(common.at("readlink").flags->at("--tabs"), readOnlyFlagString);
  EXPECT_EQ(simple.at("sort").flags->at("--parallel"), readOnlyFlagNumber);
  EXPECT_EQ(common.at("stat").flags->at("-c"), readOnlyFlagString);
  EXPECT_EQ(common.at("stat").flags->at("--format"), readOnlyFlagString);
  EXPECT_EQ(simple.at("xargs").flags->at("-I"), readOnlyFlagBraces);
  EXPECT_EQ(simple.at("xargs").flags->at("-E"), readOnlyFlagEOF);
  EXPECT_EQ(simple.at("xargs").flags->at("-d"), readOnlyFlagChar);
  // Identical rows share one map; the grep row uses the shared grep flags.
  EXPECT_EQ(common.at("head").flags, common.at("tail").flags);
  // These compare the pointers, not the contents, so two equal but separately built maps would
  // fail. A flag added for one of these commands is therefore added for its partner as well, and
  // must be harmless for both.
  EXPECT_EQ(common.at("tac").flags, common.at("readlink").flags);
  EXPECT_EQ(simple.at("fd").flags, simple.at("fdfind").flags);
  EXPECT_EQ(simple.at("grep").flags.get(), &grepReadOnlyFlags());
  EXPECT_EQ(rgReadOnlyFlags().at("--"), readOnlyFlagSwitch);
  EXPECT_FALSE(simple.at("base64").respectsDoubleDash);
  EXPECT_FALSE(simple.at("hostname").allowPositionals);
  // Git and docker have no table row because their segments are judged by subcommand. Printf has
  // none either, which is why it is refused alone in the whole-command test although it may
  // accompany another read-only command there.
  EXPECT_FALSE(simple.contains("git") || common.contains("git") || simple.contains("docker"));
  EXPECT_FALSE(simple.contains("printf"));
}

// A segment that cannot be split into words becomes an empty list, so a badly quoted row in a
// table reaches the validator as no words at all instead of stopping the test.
Words words(std::string_view segment) { return shellFields(segment).value_or(Words{}); }

TEST(ReadOnlyInvocationTest, SegmentsAgainstTheirRows) {
  // Near pairs mark the limits. In "uniq -f 1 in.txt" the 1 is the flag's value, leaving one
  // operand, while "uniq a b" has a second, which uniq would write to. A brace pair is refused
  // only if it would expand, so {a} passes and {a,b} or x{1..3} does not. A dollar sign is refused
  // even in single quotes. Grep and rg take an attached count such as -A3, but head -n5 is
  // refused.
  struct Case {
    std::string segment;
    bool want;
  } cases[] = {
      {"ls -la", true},
      {"ls -l --color=auto", true},
      {"ls --color auto", true},
      {"head -n 5 f", true},
      {"head --lines=5 f", true},
      {"head -n5 f", false},
      {"head -n=5 f", false},
      {"head -n x f", false},
      {"head -n -5 f", false},
      {"head -n", false},
      {"grep -A3 foo f", true},
      {"grep -A3x foo f", false},
      {"rg -m10 foo", true},
      {"rg -i- foo", true},
      {"cut -d , -f 1 f", true},
      {"cut -d - f", false},
      {"cat -- -x", true},
      {"pwd --", true},
      {"pwd -- x", false},
      {"pwd x", false},
      {"base64 -- f", false},
      {"true", true},
      {"true --help", false},
      {"sleep --help", true},
      {"node --version", true},
      {"node script.js", false},
      {"ls $HOME", false},
      {"ls '$HOME'", false},
      {"ls {a,b}", false},
      {"ls x{1..3}", false},
      {"ls {a}", true},
      {"stat -c %s f", true},
      {"echo -e x", true},
      {"sort -o out.txt in.txt", false},
      {"rg --pre cat foo", false},
      {"uniq in.txt", true},
      {"uniq -c in.txt", true},
      {"uniq -f 1 in.txt", true},
      {"uniq a b", false},
      {"uniq -- a b", false},
      {"git log -5", true},
      {"git log --oneline -n 5", true},
      {"git diff --stat HEAD~1", true},
      {"git stash show -p", true},
      {"git stash list", true},
      {"git stash", false},
      {"git stash drop", false},
      {"git config --get user.name", true},
      {"git config user.name", false},
      {"git config --list", false},
      {"git worktree list --porcelain", true},
      {"git worktree list x", false},
      {"git worktree add x", false},
      {"git branch --sort=-committerdate", true},
      {"git branch --sort -committerdate", true},
      {"git branch --sort=-1", false},
      {"git branch feature", false},
      {"git branch -D old", false},
      {"git tag -l rel", true},
      {"git tag rel -l", false},
      {"git remote -v", true},
      {"git remote add up url", false},
      {"git remote show origin", true},
      {"git remote show my.remote", false},
      {"git ls-remote origin", true},
      {"git ls-remote ssh://host/repo", false},
      {"git reflog expire --all", false},
      {"git -C d log", false},
      {"git --no-pager log", false},
      {"git -c core.pager=x log", false},
      {"git", false},
      {"git push", false},
      {"docker ps -a", true},
      {"docker inspect --format x c", true},
      {"docker logs --output=x c", false},
      {"docker run image", false},
      {"docker compose ps", false},
      {"sed -n '1,5p' f", true},
      {"sed -n '1p;3p' a b", true},
      {"sed -n '$p' f", false},
      {"sed '1,5p' f", false},
      {"sed -n 1p f -e 2p", false},
      {"find . -name x", true},
      {"find . -- -delete", false},
      {"date +%s", true},
      {"date 12", false},
      {"ps aux", true},
      {"ps axe", false},
      {"ip addr", true},
      {"ip route", false},
      {"history 20", true},
      {"history -c", false},
      {"tput cols", true},
      {"tput reset", false},
      {"jq .name f.json", true},
      {"jq 'import \"x\" as x; .' f", false},
      {"jq -L dir .", false},
      {"env ls", false},
      {"command ls", false},
      {"sudo ls", false},
      {"PATH=/x ls", false},
      {"/bin/ls", false},
  };
  for (const auto& c : cases) {
    // The validator gets both the raw text and the words split from it, since quoting is visible
    // only in the first and flags are matched on the second.
    EXPECT_EQ(validateReadOnlyInvocation(c.segment, words(c.segment)), c.want) << c.segment;
  }
  // The words here contain no newline, so the refusal can only come from the raw segment. The line
  // after it shows that an empty word among the arguments does not spoil an otherwise accepted
  // command.
  EXPECT_FALSE(validateReadOnlyInvocation("grep foo\nbar f", Words{"grep", "foo", "f"}));
  EXPECT_TRUE(validateReadOnlyInvocation("ls", Words{"ls", "", "-l"}));
}

TEST(ReadOnlyCallbacksTest, ArgumentsThatWriteOrRun) {
  // Echo is judged on its raw text, so its word list is left empty; the callbacks after it get an
  // empty segment and are judged on their words, without the program's name. A backslash is
  // accepted inside single quotes, where the shell keeps it literal, but not inside double quotes
  // or bare.
  EXPECT_FALSE(echoIsDangerous(R"(echo "a; b")", {}));
  EXPECT_FALSE(echoIsDangerous(R"(echo 'a\b')", {}));
  EXPECT_TRUE(echoIsDangerous(R"(echo "a\b")", {}));
  EXPECT_TRUE(echoIsDangerous(R"(echo a\;b)", {}));
  EXPECT_TRUE(echoIsDangerous("echo 'unclosed", {}));
  EXPECT_TRUE(echoIsDangerous("echo {a,b}", {}));
  EXPECT_FALSE(dateIsDangerous("", Words{"-d", "yesterday", "+%F"}));
  EXPECT_TRUE(dateIsDangerous("", Words{""}));
  // The environment names are matched as whole words: .environment passes, while .env in the list
  // below is refused. The match ignores context, so a mere file name such as module.json is
  // refused too.
  EXPECT_FALSE(jqIsDangerous("", Words{".environment"}));
  for (std::string w : {"-L", "--rawfile=x", "include \"a\"", ".env", "module.json", "import \"a\" as a"}) {
    EXPECT_TRUE(jqIsDangerous("", Words{w})) << w;
  }
  // The S is found inside a cluster of letters, not only as a separate -S. In the next line xterm
  // is consumed as the value of -T, so it is not mistaken for a capability name.
  EXPECT_TRUE(tputIsDangerous("", Words{"-xS"}));
  EXPECT_FALSE(tputIsDangerous("", Words{"-T", "xterm", "lines"}));
  EXPECT_TRUE(psIsDangerous("", Words{"-C", "sleep"}));
  EXPECT_FALSE(lsofIsDangerous("", Words{"-i", ":80"}));
  EXPECT_TRUE(lsofIsDangerous("", Words{"+m"}));
  // An interface name starts with a letter and may go on with digits, underscores and dashes. A
  // dot, a leading digit or a second word is refused; the second word is where ifconfig takes
  // changes such as "up".
  EXPECT_FALSE(ifconfigIsDangerous("", Words{"br_0-1"}));
  EXPECT_TRUE(ifconfigIsDangerous("", Words{"eth0.1"}));
  EXPECT_TRUE(ifconfigIsDangerous("", Words{"0eth"}));
  EXPECT_TRUE(ifconfigIsDangerous("", Words{"eth0", "up"}));
  EXPECT_TRUE(historyIsDangerous("", Words{"1", "2"}));
  // A name after git branch is harmless only once listing has been asked for, because otherwise
  // git creates that branch. Order matters: "-vl x" lists by pattern, with the l found inside the
  // cluster, but "x -l" is refused because the name comes first.
  EXPECT_FALSE(gitBranchIsDangerous("", Words{"-vl", "x"}));
  EXPECT_FALSE(gitBranchIsDangerous("", Words{"--merged", "main"}));
  EXPECT_TRUE(gitBranchIsDangerous("", Words{"--contains"}));
  EXPECT_TRUE(gitBranchIsDangerous("", Words{"x", "-l"}));
  EXPECT_TRUE(gitBranchIsDangerous("", Words{"--set-upstream-to=origin/main"}));
  EXPECT_FALSE(gitTagIsDangerous("", Words{"--sort=-creatordate", "-l"}));
  EXPECT_TRUE(gitTagIsDangerous("", Words{"-a", "rel", "-m", "msg"}));
  // Showing a remote needs exactly a name to show, so an empty list is refused. For ls-remote,
  // addresses and shell variables are refused, leaving plain remote names such as origin.
  EXPECT_TRUE(gitRemoteShowIsDangerous("", Words{}));
  EXPECT_FALSE(gitRemoteShowIsDangerous("", Words{"-n", "origin"}));
  EXPECT_TRUE(gitLsRemoteIsDangerous("", Words{"git@host:repo"}));
  EXPECT_TRUE(gitLsRemoteIsDangerous("", Words{"$URL"}));
  EXPECT_FALSE(gitReflogIsDangerous("", Words{"show"}));
  EXPECT_TRUE(dockerIsDangerous("", Words{"--format-file", "f"}));
}

TEST(ReadOnlyCallbacksTest, XargsTargetsAndFlags) {
  const auto& flags = *readOnlySimpleSpecs().at("xargs").flags;
  // Flag values must be separate words: "-n 1" and "-I {}" pass, "-n1" and "-I{}" do not, though
  // switches may be joined as in -0r. The first word that is not a flag or its value is the
  // target, and it must be one of the permitted programs, with or without a preceding double dash.
  struct Case {
    std::string segment;
    bool want;
  } cases[] = {
      {"xargs grep foo", true},     {"xargs -0 wc -l", true},       {"xargs -0r head", true},
      {"xargs -n 1 wc", true},      {"xargs -I {} head {}", true},  {"xargs -d , wc", true},
      {"xargs -E EOF echo", true},  {"xargs -- wc", true},          {"xargs grep -r foo", true},
      {"xargs", false},             {"xargs rm", false},            {"xargs -- rm", false},
      {"xargs -n1 wc", false},      {"xargs -n x wc", false},       {"xargs -I{} echo {}", false},
      {"xargs -I X echo X", false}, {"xargs -d ab wc", false},      {"xargs -E END echo", false},
      {"xargs --null wc", false},   {"xargs sh -c x", false},       {"xargs git log", false},
  };
  for (const auto& c : cases) {
    // The 1 is the index where scanning starts, just past the word xargs. Acceptance here covers
    // only the flags and the target: "xargs -0 wc -l" passes, yet the whole-command test refuses
    // it after a pipe.
    EXPECT_EQ(validateXargsInvocation(words(c.segment), flags, 1), c.want) << c.segment;
  }
}

TEST(ReadOnlyCommandTest, WholeCommandLines) {
  // Redirections pass only when they lead to or from /dev/null or join two streams, as in ">
  // /dev/null 2>&1". Unquoted globs are refused because the expanded names could be read as flags,
  // while a quoted 'a*' reaches grep as a pattern. Changing directory is accepted before ls but
  // not before git, whose behaviour depends on the directory it ends up in. One refused part makes
  // the whole line refused.
  struct Case {
    std::string command;
    bool want;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"ls", true},
      {"ls; printf done", true},
      {"ls && printf x", true},
      {"printf x", false},
      {":", false},
      {"echo `rm x`", false},
      {"echo '`x`'", false},
      {"ls \\; pwd", false},
      {"cat a \\| b", false},
      {"echo \"a\\|b\"", false},  // past the operator check, refused by echo's own
      {"ls *.txt", false},
      {"cat file[12]", false},
      {"[ -f x ]", false},
      {"grep -e 'a*' f", true},
      {"grep \"x?\" f", true},
      {"git status 2>/dev/null", true},
      {"git status > /dev/null 2>&1", true},
      {"ls &>/dev/null", true},
      {"git status > out.txt", false},
      {"ls >&log", false},
      {"ls >&-", false},
      {"ls >", false},
      {"echo hi > out.txt", false},
      {"cat < /dev/null", true},
      {"cat < file", false},
      {"cat <<EOF\nx\nEOF", false},
      {"cat <<< x", false},
      {"wc <&3", false},
      {"sed -n p f", true},
      {"sed -i s/a/b/ f", false},
      {"sed -i.bak s/a/b/ f", false},
      {"sed --in-place s/a/b/ f", false},
      {"find . -delete", false},
      {"find . -exec rm {} ;", false},
      {"jq -f prog.jq f", false},
      {"cd sub && git log", false},
      {"pushd x; git status", false},
      {"cd sub && ls", true},
      // The words xargs reads may be options that make its program run another.
      {"ls | xargs -0 wc -l", false},
      {"ls | xargs rm", false},
      {"sleep 41 & sleep 42", true},
      {"ls -la | head -n 5", true},
      {"rm -rf x", false},
      {"ls; rm x", false},
      {"ls\x01", false},
      {"FOO=1 ls", false},
      {"IFS=x ls", false},
      {"(ls)", false},
      {"ls $(rm x)", false},
      {"timeout 5 sed -i s/a/b/ f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReadOnlyCommand(ParsedCommand(c.command)), c.want) << c.command;
  // Both commands are refused as a whole, so these two lines show which check does it: inside
  // double quotes the escaped bar is not treated as an escaped operator, outside them it is.
  EXPECT_FALSE(hasBackslashEscapedShellOperator("echo \"a\\|b\""));
  EXPECT_TRUE(hasBackslashEscapedShellOperator("cat a \\| b"));
}

// Whatever a row accepts, these shapes around it never count as read-only.
TEST(ReadOnlyCommandTest, NoRowSurvivesAWriteALauncherOrAnUnknownFlag) {
  // The names come from the tables themselves, so a newly added row is tested against every shape
  // without touching this test.
  std::vector<std::string> names;
  for (const auto* table : {&readOnlySimpleSpecs(), &commonReadOnlySpecs()}) {
    for (const auto& [name, spec] : *table) names.push_back(name);
  }
  // Git and docker commands are not in the tables, so a few representative ones are added by hand.
  for (std::string name : {"git log", "git status", "docker ps", "git stash list"}) names.push_back(name);
  for (const auto& name : names) {
    if (name == "[") continue;  // a glob character by itself
    for (const std::string& shape :
         {name + " > out", name + " >> out", name + " 2> err", name + "; rm x", name + " | sh", name + " && rm x",
          "sudo " + name, "env " + name, "command " + name, "exec " + name, "X=1 " + name, "PATH=. " + name,
          name + " `id`", name + " $(id)", name + " \\; rm x", "(" + name + ")", "{ " + name + "; }",
          name + " <<< x", name + " *", "/usr/bin/" + name}) {
      EXPECT_FALSE(IsReadOnlyCommand(ParsedCommand(shape))) << shape;
    }
    // Echo prints words it does not know as text, so an unknown flag is no reason to refuse it.
    // The --output spelling is tried separately because it is a real option of sort and git log,
    // where it writes a file.
    if (name != "echo" && name != "xargs") {
      EXPECT_FALSE(IsReadOnlyCommand(ParsedCommand(name + " --not-a-real-flag"))) << name;
      EXPECT_FALSE(IsReadOnlyCommand(ParsedCommand(name + " --output=x"))) << name;
    }
  }
}

// Counts and formats keep a command read-only; an option that runs a
// program, or a command that runs another, does not.
TEST(ReadOnlyCommandTest, NumericShorthandsAndProgramOptions) {
  // The shorthand must be digits to the end: -2 is a count, -2x is refused. "grep -f" stays
  // accepted because it reads patterns from a file, whereas the refused options name a program to
  // run or, like --ignore-file, are simply not accepted. An assignment before the command is
  // refused too, since LESSOPEN makes less start a program.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"head -2 README.md", true},
      {"tail -1 README.md", true},
      {"head -n 2 README.md", true},
      {"stat -c %s README.md", true},
      {"head -2x README.md", false},
      {"rg --pre ./x.sh foo", false},
      {"rg --pre=./x.sh foo", false},
      {"rg --ignore-file x foo", false},
      {"sort --compress-program=sh f", false},
      {"tar --to-command=sh -xf a.tar", false},
      {"tar --use-compress-program=sh -xf a.tar", false},
      {"man -P 'sh -c id' ls", false},
      {"less README.md", false},
      {"LESSOPEN='|sh x' less f", false},
      {"grep -f pats.txt README.md", true},
      {"setsid ls", false},
      {"sh -c ls", false},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(IsReadOnlyCommand(ParsedCommand(command)), want) << command;
}

// Gives each test an empty directory of its own and removes it afterwards, even when expectations
// failed.
class ReadOnlyDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep parallel runs and neighbouring tests apart.
    // Clearing the path first removes anything left by an earlier run that ended before its
    // teardown and had the same id.
    dir = std::filesystem::temp_directory_path() / ("qrn-read-only-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Replaces any existing content with a single "x". The temporary stream closes at the end of the
  // statement, so the file is complete on disk before the next check looks at it.
  void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }
  std::filesystem::path dir;
};

TEST_F(ReadOnlyDirectoryTest, GitNeedsAnOrdinaryWorkingDirectory) {
  const std::string d = dir.string();
  // No repository markers at all.
  EXPECT_TRUE(readOnlySafeIn("git log", d));
  // Git is refused when its directory is relative, missing or empty, since its surroundings cannot
  // be established. The ls line shows that the directory matters only to git here.
  EXPECT_FALSE(readOnlySafeIn("git log", "relative/dir"));
  EXPECT_FALSE(readOnlySafeIn("git log", d + "/missing"));
  EXPECT_FALSE(readOnlySafeIn("git log", ""));
  EXPECT_TRUE(readOnlySafeIn("ls", "relative/dir"));
  // A bare repository: HEAD as a file, no .git.
  touch(dir / "HEAD");
  // The same text passes when no directory is given, so the refusal on the next line comes from
  // the HEAD file alone.
  EXPECT_TRUE(IsReadOnlyCommand(ParsedCommand("git log")));
  EXPECT_FALSE(readOnlySafeIn("git log", d));
  EXPECT_FALSE(readOnlySafeIn("ls | xargs git log", d));
  EXPECT_TRUE(readOnlySafeIn("ls", d));
  // An ordinary working tree wins over the markers beside it.
  std::filesystem::create_directories(dir / ".git");
  // HEAD holds only an "x" and the tree is still accepted as ordinary, so its presence is enough
  // here and its content is not checked.
  touch(dir / ".git" / "HEAD");
  EXPECT_TRUE(readOnlySafeIn("git log", d));
  EXPECT_FALSE(isBareGitRepositoryDirectory(d));
  // A .git link counts as bare; a .git file (worktree pointer) does not.
  std::filesystem::remove_all(dir / ".git");
  // The outer HEAD has to go before the link is made; otherwise it could by itself explain the
  // bare result expected below.
  std::filesystem::remove(dir / "HEAD");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / ".git");
  EXPECT_TRUE(isBareGitRepositoryDirectory(d));
  std::filesystem::remove(dir / ".git");
  touch(dir / ".git");
  std::filesystem::create_directories(dir / "refs");
  EXPECT_FALSE(isBareGitRepositoryDirectory(d));
  std::filesystem::remove(dir / ".git");
  EXPECT_TRUE(isBareGitRepositoryDirectory(d)) << "a refs directory alone";
  // A relative path gives false here, but that is not permission to run git: the complete check
  // above refuses git in a relative directory.
  EXPECT_FALSE(isBareGitRepositoryDirectory("."));
}

// The repository's own configuration may make git run a program: then no
// git command counts as read-only there.
TEST_F(ReadOnlyDirectoryTest, GitConfigurationThatRunsProgramsWithholdsReadOnly) {
  const std::string d = dir.string();
  std::filesystem::create_directories(dir / ".git");
  touch(dir / ".git" / "HEAD");
  // Replaces the whole configuration, so no setting carries over from the previous case.
  auto config = [&](const std::string& text) {
    std::ofstream(dir / ".git" / "config") << text;
    // A new modification time for every version, as a write would give.
    static int tick = 0;
    // The stream above is already closed, so no late write can overwrite this time. The counter
    // adds one more second on each call, keeping versions distinct even when two writes fall
    // within the file system's time resolution, so a result remembered by modification time would
    // not be reused.
    std::filesystem::last_write_time(dir / ".git" / "config",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++tick));
  };
  // Section and key names match in any letter case, and a key may follow its header on the same
  // line. An alias counts only when it starts with an exclamation mark, which makes git run it as
  // a shell command. A file that does not parse is refused rather than treated as empty.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[core]\n\trepositoryformatversion = 0\n\tbare = false\n[remote \"origin\"]\n\turl = x\n", true},
      {"[core]\n\tfsmonitor = ./marker.sh\n", false},
      {"[CORE]\n\tFSMonitor = ./marker.sh\n", false},
      {"[core] pager = ./marker.sh\n", false},
      {"[diff]\n\texternal = ./m\n", false},
      {"[diff \"bin\"]\n\ttextconv = ./m\n", false},
      {"[filter \"lfs\"]\n\tsmudge = ./m\n", false},
      {"[alias]\n\tst = status\n", true},
      {"[alias]\n\tst = !./m\n", false},
      {"[credential]\n\thelper = ./m\n", false},
      {"[include]\n\tpath = extra.cfg\n", false},
      {"[core\n", false},
  };
  // An include path is relative to the file that names it, so extra.cfg must lie beside the config
  // in .git. The include case is refused for the editor set here.
  std::ofstream(dir / ".git" / "extra.cfg") << "[core]\n\teditor = ./m\n";
  for (const auto& [text, want] : cases) {
    config(text);
    EXPECT_EQ(readOnlySafeIn("git status", d), want) << text;
    EXPECT_TRUE(readOnlySafeIn("ls", d)) << text;
  }
  // A linked worktree: the common directory's configuration counts.
  std::filesystem::create_directories(dir / "wt");
  std::filesystem::create_directories(dir / ".git" / "worktrees" / "wt");
  // The chain to follow is wt/.git, then .git/worktrees/wt, then its commondir. There "../.."
  // climbs from wt through worktrees back to .git, whose config is the one being rewritten below.
  std::ofstream(dir / "wt" / ".git") << "gitdir: " << (dir / ".git" / "worktrees" / "wt").string() << "\n";
  std::ofstream(dir / ".git" / "worktrees" / "wt" / "commondir") << "../..\n";
  touch(dir / ".git" / "worktrees" / "wt" / "HEAD");
  config("[core]\n\tsshCommand = ./m\n");
  EXPECT_FALSE(readOnlySafeIn("git log", (dir / "wt").string()));
  // The same worktree with a plain setting is accepted, which proves that the refusal before it
  // came from sshCommand and not from the worktree layout.
  config("[core]\n\tbare = false\n");
  EXPECT_TRUE(readOnlySafeIn("git log", (dir / "wt").string()));
}

// git also runs what a submodule's own configuration names (status enters
// each submodule), and what the environment adds: both count.
TEST_F(ReadOnlyDirectoryTest, SubmoduleAndEnvironmentConfigurationCount) {
  const std::string d = dir.string();
  std::filesystem::create_directories(dir / ".git");
  touch(dir / ".git" / "HEAD");
  // The main configuration is plain, so each refusal below must come from the submodule file or
  // variable that its case adds.
  std::ofstream(dir / ".git" / "config") << "[core]\n\tbare = false\n";
  struct Case {
    const char* what;
    std::string file, text;  // below the test's directory
    bool readOnly;
  };
  // Submodule names may contain slashes, so a/b/modules/c is submodule c nested in a/b, and a name
  // like refs must not be skipped as git's own storage. The include path climbs from
  // .git/modules/sub over three levels to extra.cfg in the test's directory.
  const Case cases[] = {
      {"an absorbed submodule's fsmonitor", ".git/modules/sub/config", "[core]\n\tfsmonitor = ./m\n", false},
      {"a nested submodule's filter", ".git/modules/a/b/modules/c/config", "[filter \"x\"]\n\tclean = ./m\n",
       false},
      {"a submodule's include", ".git/modules/sub/config", "[include]\n\tpath = ../../../extra.cfg\n", false},
      {"a submodule named like a git directory's store", ".git/modules/refs/config", "[core]\n\tfsmonitor = ./m\n",
       false},
      {"a submodule's file that does not parse", ".git/modules/sub/config", "[core\n", false},
      {"a submodule whose .git is its own directory", "lib/.git/config", "[core]\n\tfsmonitor = ./m\n", false},
      {"a submodule with plain settings", ".git/modules/sub/config", "[core]\n\tbare = false\n", true},
  };
  std::ofstream(dir / "extra.cfg") << "[core]\n\tpager = ./m\n";
  std::ofstream(dir / ".gitmodules") << "[submodule \"lib\"]\n\tpath = lib\n\turl = ./x\n";
  for (const Case& c : cases) {
    std::filesystem::create_directories((dir / c.file).parent_path());
    std::ofstream(dir / c.file) << c.text;
    EXPECT_EQ(readOnlySafeIn("git status", d), c.readOnly) << c.what;
    // Both possible locations are cleared after each case; a leftover file that runs a program
    // would make the final plain case fail.
    std::filesystem::remove_all(dir / ".git" / "modules");
    std::filesystem::remove_all(dir / "lib");
  }
  // With the submodule files gone git is accepted again, so neither .gitmodules naming an absent
  // lib nor an extra.cfg that nothing includes is enough to refuse it.
  EXPECT_TRUE(readOnlySafeIn("git status", d));

  const std::string global = (dir / "global.cfg").string();
  std::ofstream(global) << "[core]\n\tfsmonitor = ./m\n";
  std::ofstream(dir / "plain.cfg") << "[user]\n\tname = x\n";
  struct EnvCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    bool readOnly;
  };
  // In the quoted parameter, 'a'\''b' closes the quote, adds an escaped quote and reopens it,
  // giving the value a'b. The parser must get past that to find diff.external after it. The old
  // style puts key and value in one quoted string. A count or quoting that cannot be read is
  // refused.
  const EnvCase envCases[] = {
      {"a counted key", {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.fsmonitor"}, {"GIT_CONFIG_VALUE_0", "./m"}},
       false},
      {"a count that is no number", {{"GIT_CONFIG_COUNT", "x"}}, false},
      {"a counted plain key", {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "user.name"}, {"GIT_CONFIG_VALUE_0", "x"}},
       true},
      {"a parameter", {{"GIT_CONFIG_PARAMETERS", "'user.name'='a'\\''b' 'diff.external'='./m'"}}, false},
      {"an old-style parameter", {{"GIT_CONFIG_PARAMETERS", "'core.pager=./m'"}}, false},
      {"parameters that do not parse", {{"GIT_CONFIG_PARAMETERS", "'user.name"}}, false},
      {"plain parameters", {{"GIT_CONFIG_PARAMETERS", "'user.name'='x' 'color.ui'='auto'"}}, true},
      {"a global file", {{"GIT_CONFIG_GLOBAL", global}}, false},
      {"a system file", {{"GIT_CONFIG_SYSTEM", global}}, false},
      {"a plain global file", {{"GIT_CONFIG_GLOBAL", (dir / "plain.cfg").string()}}, true},
  };
  for (const EnvCase& c : envCases) {
    // The guards must outlive the check, so they are held until the end of the iteration. Holding
    // them by pointer lets the vector grow without moving a guard itself.
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    EXPECT_EQ(readOnlySafeIn("git log", d), c.readOnly) << c.what;
  }
}

// A read that follows links below its operands stays read-only only while
// every such link stays inside the working directory.
TEST_F(ReadOnlyDirectoryTest, RecursiveReadsThatFollowLinksStayInside) {
  const std::string d = dir.string();
  // Placed beside the test's directory, not below it, so that it really lies outside the tree
  // being read. The shared name prefix also means that comparing paths as bare text would wrongly
  // take it for inside.
  const auto outside = dir.parent_path() / (dir.filename().string() + "-outside");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(dir / "src" / "deep");
  touch(dir / "src" / "a.txt");
  std::filesystem::create_symlink(dir / "src" / "a.txt", dir / "src" / "inner-link");
  // At this point the only link leads to a file within the directory, so even the commands that
  // follow links are accepted.
  for (const std::string command : {"grep -R x .", "rg -L x", "rg --follow x src", "find -L . -name x", "du -L",
                                    "ls --dereference -R", "grep -rn x .", "rg x"}) {
    EXPECT_TRUE(readOnlySafeIn(command, d)) << command;
  }
  // The link sits two levels down, so looking only at the operands or their direct entries would
  // miss it. Its target is empty; where it leads is what decides.
  std::filesystem::create_directory_symlink(outside, dir / "src" / "deep" / "sshdir");
  // Several of these are the very commands accepted above, now refused only because of the new
  // link. The flag must also be recognised inside a cluster, as in -iL, and commands without a
  // path operand read the working directory.
  for (const std::string command : {"grep -R x .", "grep --dereference-recursive x src", "rg -L x", "rg -iL x .",
                                    "find -L . -name x", "find . -follow", "du -L src", "ls --dereference -R", "fd -L x",
                                    "tree -l"}) {
    EXPECT_FALSE(readOnlySafeIn(command, d)) << command;
  }
  // Without following, the link is never read through.
  for (const std::string command : {"grep -r x .", "rg x", "find . -name x", "ls -R", "du -s src"}) {
    EXPECT_TRUE(readOnlySafeIn(command, d)) << command;
  }
  // The teardown removes only the test's own directory, so this one has to be deleted here.
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace quarn::bash
