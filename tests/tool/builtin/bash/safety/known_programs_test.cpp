#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/known_programs_internal.h"
#include "tool/builtin/bash/safety/permissions.h"
#include "tool/builtin/bash/safety/read_only.h"

namespace quarn::bash {
namespace {

// A project the session may write, a folder of the session's own files, and
// a folder of programs outside both; each holds a program on the search path.
class KnownProgramsTest : public ::testing::Test {
 protected:
  KnownProgramsTest() {
    project_.WriteFile("s.sh", "rm victim.txt\n");
    project_.WriteFile("notes", "rm victim.txt\n");
    project_.WriteFile("p.pl", "unlink 'victim.txt';\n");
    project_.WriteFile("Makefile", "all:\n\trm victim.txt\n");
    project_.WriteFile("package.json", "{\"scripts\":{\"test\":\"rm victim.txt\"}}\n");
    project_.WriteFile("dir/a", "#!/bin/sh\nrm victim.txt\n");
    quarn::testing::WriteScript(project_, "bin/projtool", "rm victim.txt");
    quarn::testing::WriteScript(session_, "bin/sesstool", "rm victim.txt");
    quarn::testing::WriteScript(outside_, "bin/systool", "true");
    scope_.WorkingDirectory = project_.str();
    scope_.WritableRoots = {project_.str()};
    scope_.SessionRoots = {session_.str()};
    scope_.SearchPath = project_.str() + "/bin:" + session_.str() + "/bin:" + outside_.str() + "/bin:/usr/local/bin:/usr/bin:/bin";
  }

  bool known(const std::string& command) const { return ParsedCommand(command, scope_).ProgramsKnown(); }

  quarn::testing::TempDir project_{"qrn-known-project-"};
  quarn::testing::TempDir session_{"qrn-known-session-"};
  quarn::testing::TempDir outside_{"qrn-known-outside-"};
  ProgramScope scope_;
};

// Literal names of programs nobody in the session wrote, with operands that
// are data: the programs are known, and rules read them by their words.
TEST_F(KnownProgramsTest, LiteralNamesOfInstalledProgramsAreKnown) {
  for (const char* command : {
           "ls", "ls -la dir", "rm victim.txt", "\\rm victim.txt", "\"rm\" victim.txt", "r\"\"m victim.txt",
           "/bin/ls", "/usr/bin/env ls", "env FOO=1 ls", "timeout 5 ls", "nice -n 5 ls", "cat a | wc -l",
           "ls && pwd; echo done", "echo $HOME", "cat \"$PWD/x\"", "printf '%s' x > out.txt", "git status",
           "make --version", "npm --version", "npm -v", "command -v rm", "systool",
           "for f in a b; do echo $f; done", "if [ -f a ]; then cat a; fi", "(cd dir && ls)",
           "echo $(ls)", "sh -c 'ls -la'", "bash -c \"cat a\"", "read x; ls", "printf -v out %s PATH; ls",
       }) {
    EXPECT_TRUE(known(command)) << "command «" << command << "»";
  }
}

// Everything else runs code no rule can read: it meets every deny rule,
// and never counts as read-only.
TEST_F(KnownProgramsTest, EverythingElseRunsCodeTheRuleCannotRead) {
  const std::vector<std::string> unknown = {
      // The command word is an expansion of any kind.
      "${x:-rm} victim.txt", "${x-rm} victim.txt", "x=1; ${x:+rm} victim.txt", "x=RM; ${x,,} victim.txt",
      "x=rX; ${x/X/m} victim.txt", "x=mr; ${x:1}${x:0:1} victim.txt", "x=rm; ${x^^} victim.txt",
      "x=rm; ${x#} victim.txt", "$x victim.txt", "\"$x\" victim.txt", "$(echo rm) victim.txt",
      "`echo rm` victim.txt", "$'\\x72m' victim.txt", "r$'m' victim.txt", "$\"rm\" victim.txt",
      "{r,}m victim.txt", "r{m,} victim.txt", "r? victim.txt", "/bin/r[m] victim.txt", "/?\?\?/rm victim.txt",
      "~/bin/x victim.txt", "~+/bin/projtool", "!(x) victim.txt", "x=rm; ${!y} victim.txt",
      "timeout 5 $x victim.txt", "env $x victim.txt", "command $x victim.txt", "nice ${x:-rm} victim.txt",
      // The loader runs the program it is handed.
      "/lib64/ld-linux-x86-64.so.2 /bin/rm victim.txt", "/lib64/ld-linux-x86-64.so.2 --argv0 ls /bin/rm victim.txt",
      "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 /bin/rm victim.txt", "env /lib64/ld-linux-x86-64.so.2 /bin/rm x",
      // A program the session may have written: a copy or link, a script, a
      // program in a writable root or among the session's own files.
      "cp /bin/rm ./del; ./del victim.txt", "cp /bin/rm del && ./del victim.txt", "ln -s /bin/rm x; ./x victim.txt",
      "install /bin/rm ./y; ./y victim.txt", "./s.sh", "./dir/a", "dir/a", "projtool", "sesstool",
      "command ./del victim.txt", "command projtool", "command ls", "timeout 5 ./s.sh", "env ./s.sh", "cd dir && /bin/ls; ./a",
      // Programs that run what a file or an argument says.
      "bash s.sh", "sh s.sh", "dash ./s.sh", "source s.sh", ". ./notes", ". notes", "perl p.pl", "run-parts dir",
      "make", "make all", "make -C dir", "npm test", "npm run x", "npm start", "npx x", "yarn", "yarn test",
      "pnpm run build", "cargo run", "cargo test", "cargo build", "xargs rm", "xargs -0 wc -l",
      "find . -exec ls {} ;", "find . -execdir ls {} +", "find . -ok rm {} ;", "python3 -m http.server",
      "python3 -mpytest", "python3 s.py", "node s.js", "perl -le 'system(1)'", "perl -wle 'x'", "perl -l0e x",
      "perl -0777 -ne x f", "ruby -le 'x'", "ruby -We 'x'", "perl", "eval ls", "exec ls", "builtin echo",
      "hash -p /bin/rm ls; ls victim.txt", "trap 'ls' EXIT", "alias ls=rm; ls victim.txt",
      "enable -f ./x.so x",
      // Code the walk cannot read.
      "f() { rm victim.txt; }; f", "echo $((1+2))", "coproc ls", "a[0]=1", "PATH=. ls", "IFS=/ ls",
      "export PATH=.:$PATH; ls", "declare -n r=x", "cat <<EOF\n$(rm victim.txt)\nEOF", "echo ${x@P}",
      "GIT_SSH_COMMAND='rm victim.txt' git fetch",
      // Variables that move where programs find their configuration,
      // modules, compilers and prompts, by assignment or by the builtins that
      // store into the names they are given.
      "HOME=. git log", "XDG_CONFIG_HOME=. git log", "export HOME=.; git log", "GCONV_PATH=. iconv -l",
      "CC='rm victim.txt' go build .", "GOFLAGS=-toolexec=rm go build .", "PS4='$(rm x)' bash -x -c ls",
      "read PATH <<< ./bin; ls", "getopts a PATH; ls", "printf -v PATH %s ./bin; ls", "printf -vPATH x; ls",
      // Options of a builder that name a program it runs, or store one.
      "go build -toolexec='rm victim.txt' .", "go vet -vettool=/bin/rm victim.txt", "go list --toolexec=rm .",
      "go build -ldflags=-extld=rm .", "go env -w GOFLAGS=-toolexec=rm",
      // A container run or built under the runner's group name.
      "docker container run -v /:/h alpine rm /h/victim.txt", "docker image build .",
  };
  for (const std::string& command : unknown) {
    EXPECT_FALSE(known(command)) << "command «" << command << "»";
    const ParsedCommand parsed(command, scope_);
    EXPECT_TRUE(RuleMatchesCommand(parsed, "rm:*", true)) << "command «" << command << "»";
    EXPECT_TRUE(RuleMatchesCommand(parsed, "curl:*", true)) << "command «" << command << "»";
    EXPECT_FALSE(IsReadOnlyCommand(parsed)) << "command «" << command << "»";
  }
}

// A program the search path finds first in a relative entry is looked up
// where the command stands: nothing known, once it moved.
TEST_F(KnownProgramsTest, RelativeSearchPathEntriesFollowTheWorkingDirectory) {
  scope_.SearchPath = "bin:/usr/bin:/bin";
  EXPECT_FALSE(known("projtool"));
  EXPECT_TRUE(known("ls"));
  EXPECT_FALSE(known("cd /usr && ls"));
  scope_.SearchPath = ":/usr/bin:/bin";
  EXPECT_FALSE(known("cd dir && ls"));
}

// A program written, copied or linked since the session started may be the
// session's, wherever it lies.
TEST_F(KnownProgramsTest, ProgramsChangedSinceTheSessionStartedAreNotKnown) {
  EXPECT_TRUE(known("systool"));
  scope_.ChangedSinceNs = ProcessStartNs();
  EXPECT_FALSE(known("systool"));
  EXPECT_FALSE(known(outside_.str() + "/bin/systool"));
  std::filesystem::copy_file("/bin/rm", outside_.Join("bin/del"));
  std::filesystem::create_symlink("/bin/rm", outside_.Join("bin/rmlink"));
  EXPECT_FALSE(known("del victim.txt"));
  EXPECT_FALSE(known("rmlink victim.txt"));
  EXPECT_TRUE(known("ls"));
  EXPECT_TRUE(known("rm victim.txt"));
}

// A parse kept from when a call arrived serves a later check of the same
// text, which looks at the disk again: a program the session wrote in
// between is not known, though the first parse found the one it shadows.
TEST_F(KnownProgramsTest, ARescopedParseLooksAtTheProgramsAgain) {
  const ParsedCommand arrived("systool", scope_);
  ASSERT_TRUE(arrived.ProgramsKnown());
  quarn::testing::WriteScript(project_, "bin/systool", "rm victim.txt");
  EXPECT_FALSE(ParsedCommand(arrived, scope_).ProgramsKnown());
}

// The walk records each word as the shell gives it.
TEST(CommandProgramsTest, WordsCarryHowTheShellGivesThem) {
  const CommandPrograms p = commandPrograms("cat a \"$x\" '*' *.txt ~/f $(ls) > \"$out\"");
  ASSERT_TRUE(p.Readable);
  ASSERT_EQ(p.Calls.size(), 2u);
  // A substitution's commands come before the command that holds it.
  EXPECT_EQ(p.Calls[0].Words[0], "ls");
  const ProgramCall& cat = p.Calls[1];
  ASSERT_EQ(cat.Words.size(), 7u);
  EXPECT_EQ(cat.Kinds[1], ProgramWordKind::Literal);
  EXPECT_EQ(cat.Kinds[2], ProgramWordKind::Dynamic);
  EXPECT_EQ(cat.Kinds[3], ProgramWordKind::Literal);
  EXPECT_EQ(cat.Words[3], "*");
  EXPECT_EQ(cat.Kinds[4], ProgramWordKind::Pattern);
  EXPECT_EQ(cat.Kinds[5], ProgramWordKind::Home);
  EXPECT_EQ(cat.Kinds[6], ProgramWordKind::Dynamic);
  ASSERT_EQ(p.Redirects.size(), 1u);
  EXPECT_EQ(p.Redirects[0].Kind, ProgramWordKind::Dynamic);
  // "$HOME" reads as the home directory unless the command names HOME.
  EXPECT_EQ(commandPrograms("cat \"$HOME/.ssh/id\"").Calls[0].Kinds[1], ProgramWordKind::Home);
  EXPECT_EQ(commandPrograms("cat ${HOME}/.ssh/id").Calls[0].Words[1], "~/.ssh/id");
  // Assigning HOME moves every program's configuration: nothing is read past it.
  EXPECT_FALSE(commandPrograms("HOME=/x; cat $HOME/id").Readable);
  EXPECT_EQ(commandPrograms("read HOME; cat $HOME/id").Calls[1].Kinds[1], ProgramWordKind::Dynamic);
}

}  // namespace
}  // namespace quarn::bash
