#include "tool/builtin/bash/safety/path_validation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/path/path.h"
#include "support/temp_dir.h"
#include "tool/builtin/bash/safety/path_validation_internal.h"

namespace quarn::bash {
namespace {

const std::string kAccess = "was blocked. For security, Bash may only access paths inside the working directory: ";

class BashPathConstraintsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "sub");
    cwd = dir.str();
  }
  // "" when the local auto-allow check passes, else its message.
  std::string local(std::string_view command) {
    auto r = ValidateLocalAutoAllowCommand(command, cwd);
    return r ? "" : r.error().message();
  }
  std::string constraints(std::string_view command, bool acceptEdits) {
    auto r = validatePathConstraints(command, cwd, acceptEdits);
    return r ? "" : r.error().message();
  }
  quarn::testing::TempDir dir{"qrn-path-constraints-"};
  std::string cwd;
};

TEST_F(BashPathConstraintsTest, LocalAutoAllowTable) {
  const std::string home = config::ExpandHome("~");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cd src && cd ..", "Multiple directory changes in one command require approval for clarity"},
      {"cd repo && git status", "Compound commands with cd and git require approval to prevent bare repository attacks"},
      {"mkdir objects refs && touch HEAD && git status",
       "Compound commands that create Git internal files and run Git require approval"},
      {"mkdir src && git status", ""},
      {"rm -rf /", "Dangerous rm operation detected: '/'"},
      {"rmdir /tmp", "Dangerous rmdir operation detected: '/tmp'"},
      {"rm -rf ~", "Dangerous rm operation detected: '" + home + "'"},
      {"rm -rf *", "Dangerous rm operation detected: '" + cwd + "/*'"},
      {"rm -rf /tmp/build", "rm in '/tmp/build' " + kAccess + cwd},
      {"rm -rf build", ""},
      // The working directory and its ancestors are no removal targets.
      {"rm -rf " + cwd, "Dangerous rm operation detected: '" + cwd + "'"},
      {"rm -rf .", "Dangerous rm operation detected: '" + cwd + "'"},
      {"rm -rf " + platform::Dir(cwd), "Dangerous rm operation detected: '" + platform::Dir(cwd) + "'"},
      {"cd sub && touch a.txt", "Commands that change directories and perform write operations require explicit approval"},
      {"cd sub && ls", ""},
      {"cp -r a b", "cp in '/' " + kAccess + cwd},
      {"cp a b", ""},
      {"cat ../x", "Parent traversal in paths requires manual approval"},
      {"cat $HOME/x", "Shell expansion syntax in paths requires manual approval"},
      {"cat ~user/x", "Shell expansion syntax in paths requires manual approval"},
      {"cat < /etc/hosts", "cat in '/etc/hosts' " + kAccess + cwd},
      {"cat </etc/hosts", "cat in '/etc/hosts' " + kAccess + cwd},
      {"python3 x.py < /etc/hosts", "python3 in '/etc/hosts' " + kAccess + cwd},
      {"tr a-z A-Z < in.txt", ""},
      {"cat <<EOF\nx\nEOF", ""},
      {"ls", ""},
      {"rg foo", ""},
      {"grep -r foo", ""},
      {"grep foo /etc/hosts", "grep in '/etc/hosts' " + kAccess + cwd},
      {"find / -name x", "find in '/' " + kAccess + cwd},
      {"git diff --no-index /etc/hosts a", "git in '/etc/hosts' " + kAccess + cwd},
      {"git diff", ""},
      {"jq . /etc/passwd", "jq in '/etc/passwd' " + kAccess + cwd},
      {"sed -n 1p /etc/passwd", "sed in '/etc/passwd' " + kAccess + cwd},
      // Read-only commands that read the files they name.
      {"tac /etc/hosts", "tac in '/etc/hosts' " + kAccess + cwd},
      {"du -sh /etc", "du in '/etc' " + kAccess + cwd},
      {"tree /etc", "tree in '/etc' " + kAccess + cwd},
      {"man -l /etc/hosts", "man in '/etc/hosts' " + kAccess + cwd},
      {"info --file=/etc/hosts", "info in '/etc/hosts' " + kAccess + cwd},
      {"ls | xargs head", "xargs in '' " + kAccess + cwd},
      {"tac sub/x", ""},
      {"echo hi > out.txt", ""},
      {"echo hi > /dev/null", ""},
      {"echo hi > /etc", "Output redirection to dangerous path '/etc' was blocked"},
      {"echo hi > /tmp/x",
       "Output redirection to '/tmp/x' was blocked. For security, Bash may only write inside the working directory: " +
           cwd},
      {"echo hi >", "Output redirection missing target"},
      {"make 2>&1", ""},
      {"make >&2", ""},
      {"cd x && echo hi > y", "Commands that change directories and write via output redirection require explicit approval"},
      // Options whose value names a file are paths like operands.
      {"rg --debug -f /etc/hosts README.md", "rg in '/etc/hosts' " + kAccess + cwd},
      {"rg --file=/etc/hosts", "rg in '/etc/hosts' " + kAccess + cwd},
      {"grep -f /etc/hosts README.md", "grep in '/etc/hosts' " + kAccess + cwd},
      {"grep -f pats.txt /etc/hosts", "grep in '/etc/hosts' " + kAccess + cwd},
      {"grep -r --exclude-from=/etc/hosts x", "grep in '/etc/hosts' " + kAccess + cwd},
      {"grep --exclude-from /etc/hosts x f", "grep in '/etc/hosts' " + kAccess + cwd},
      {"fd --ignore-file /etc/hosts x", "fd in '/etc/hosts' " + kAccess + cwd},
      {"file -f /etc/hosts", "file in '/etc/hosts' " + kAccess + cwd},
      {"base64 -i /etc/hosts", "base64 in '/etc/hosts' " + kAccess + cwd},
      {"date -r /etc/hosts", "date in '/etc/hosts' " + kAccess + cwd},
      {"git blame --ignore-revs-file /etc/hosts a", "git in '/etc/hosts' " + kAccess + cwd},
      {"grep -f pats.txt README.md", ""},
      // Numbers and formats are no paths.
      {"head -2 README.md", ""},
      {"tail -n 1 README.md", ""},
      {"stat -c %s README.md", ""},
      {"stat --format=%s README.md", ""},
      {"stat -c %s /etc/hosts", "stat in '/etc/hosts' " + kAccess + cwd},
      {"head -n 5 /etc/hosts", "head in '/etc/hosts' " + kAccess + cwd},
      {"echo hi >'a b' && echo x > /tmp/y",
       "Output redirection to '/tmp/y' was blocked. For security, Bash may only write inside the working directory: " +
           cwd},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(local(command), want) << command;
  if (!home.empty() && home != "~") {
    EXPECT_EQ(local("tac ~/x"), "tac in '" + platform::Join(home, "x") + "' " + kAccess + cwd);
    EXPECT_EQ(local("du -sh ~"), "du in '" + platform::Clean(home) + "' " + kAccess + cwd);
  }
}

// A listing or status of a link that points outside reads the link, which
// lies inside; whatever follows the link reads outside.
TEST_F(BashPathConstraintsTest, LinksReadAsLinksStayWhereTheyLie) {
  std::filesystem::create_symlink("/etc/hosts", dir.path() / "out");
  std::filesystem::create_directory_symlink("/etc", dir.path() / "outdir");
  for (const char* command : {"ls -l out", "ls -ld outdir", "ls -la out outdir", "stat out", "stat -c %N out",
                              "readlink out", "readlink -f outdir", "find outdir -maxdepth 0", "du -sh outdir"}) {
    EXPECT_EQ(local(command), "") << command;
  }
  for (const auto& [command, path] : std::vector<std::pair<std::string, std::string>>{
           {"ls outdir", "outdir"}, {"ls -lL out", "out"}, {"ls -l outdir/", "outdir/"}, {"ls -lH outdir", "outdir"},
           {"ls --dereference -l out", "out"}, {"stat -L out", "out"}, {"cat out", "out"},
           {"find -L outdir", "outdir"}, {"du -L outdir", "outdir"}}) {
    const std::string name = command.substr(0, command.find(' '));
    EXPECT_EQ(local(command), name + " in '" + platform::Clean(cwd + "/" + path) + "' " + kAccess + cwd) << command;
  }
}

TEST_F(BashPathConstraintsTest, WritesInAcceptEdits) {
  const std::string write = "was blocked. For security, Bash may only write inside the working directory: ";
  EXPECT_EQ(constraints("touch /tmp/x", true), "touch in '/tmp/x' " + write + cwd);
  EXPECT_EQ(constraints("touch /tmp/x", false), "");
  EXPECT_EQ(constraints("touch a && mkdir b/c", true), "");
  EXPECT_EQ(constraints("touch $X", true), "Shell expansion syntax in paths requires manual approval");
  EXPECT_EQ(constraints("mv ../a b", true), "Parent traversal in paths requires manual approval");
  EXPECT_EQ(constraints("cd sub && touch a", true),
            "Commands that change directories and perform write operations require explicit approval");
  EXPECT_EQ(constraints("rm -rf /", false), "Dangerous rm operation detected: '/'");
  EXPECT_EQ(constraints("echo x > /tmp/y", false), "");
  EXPECT_EQ(constraints("echo x > /etc", false), "Output redirection to dangerous path '/etc' was blocked");
  EXPECT_EQ(constraints("sed -i 's/a/b/' /etc/hosts", true), "sed in '/etc/hosts' " + write + cwd);
}

TEST(BashPathHelpersTest, DangerousRemovalTargetsAndTargets) {
  for (std::string p : {"/", "//", "/usr", "/tmp/", "*", "/a/b/*"}) EXPECT_TRUE(isDangerousRemovalPath(p)) << p;
  for (std::string p : {"/usr/lib", "/tmp/build", ""}) EXPECT_FALSE(isDangerousRemovalPath(p)) << p;
  auto targets = outputRedirectionTargets("echo hi >'a b' && echo x > /tmp/y 2>&1 # > c");
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(*targets, (std::vector<std::string>{"a b", "/tmp/y"}));
  EXPECT_EQ(outputRedirectionTargets("echo '>' x").value(), std::vector<std::string>{});
  EXPECT_EQ(normalizedCdCommandCount("cd a; timeout 5 pushd b; echo cd"), 2);
  EXPECT_TRUE(commandHasNormalizedGit("ls | xargs git add"));
  EXPECT_FALSE(commandHasNormalizedGit("echo git"));
}

TEST(BashPathHelpersTest, AcceptEditsCoversFileChangingCommandsOnly) {
  EXPECT_TRUE(PermissionModeAllowsCommand("mkdir a && touch a/b", "acceptEdits"));
  EXPECT_FALSE(PermissionModeAllowsCommand("mkdir a && ls", "acceptEdits"));
  EXPECT_FALSE(PermissionModeAllowsCommand("mkdir a", "default"));
  EXPECT_FALSE(PermissionModeAllowsCommand("mkdir a", "AcceptEdits"));
  EXPECT_FALSE(PermissionModeAllowsCommand("", "acceptEdits"));
}

}  // namespace
}  // namespace quarn::bash

namespace quarn::bash {
namespace {

bool readPathsHold(const std::vector<std::string>& list, const std::string& want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

// Every word that may name a file counts, however the command spells it;
// recursive readers name the trees they read.
TEST(BashReadPathsTest, WordsNamingFilesAndTreesReadWhole) {
  quarn::testing::TempDir dir{"qrn-read-paths-"};
  std::filesystem::create_directories(dir.path() / "secret");
  std::filesystem::create_directories(dir.path() / "src");
  dir.WriteFile("secret/key.txt", "KEY\n");
  const std::string cwd = dir.str();
  const std::string secret = cwd + "/secret";
  const std::string key = secret + "/key.txt";
  const std::string home = config::ExpandHome("~");
  struct ReadCase {
    std::string command;
    std::string file;  // one of the files, or "" for none
    std::string tree;  // one of the trees, or "" for none
  };
  const std::vector<ReadCase> cases = {
      {"cat secret/key.txt", key, ""},
      {"cat < secret/key.txt", key, ""},
      {"cat <secret/key.txt", key, ""},
      {"cp -r secret s2", secret, secret},
      {"cp -a src secret", secret, secret},
      {"tar czf a.tgz secret", secret, secret},
      {"zip -r a.zip src", cwd + "/src", cwd + "/src"},
      {"rsync -a src/ /tmp/x", cwd + "/src", cwd + "/src"},
      {"sha256sum secret/key.txt", key, ""},
      {"dd if=secret/key.txt of=/tmp/x", key, ""},
      {"base64 --input=secret/key.txt", key, ""},
      {"cat secr*/key.txt", secret + "/key.txt", ""},
      {"cat $HOME/.ssh/id_rsa", home + "/.ssh/id_rsa", ""},
      {"cat ${HOME}/.ssh/id_rsa", home + "/.ssh/id_rsa", ""},
      {"sudo cat secret/key.txt", key, ""},
      {"bash -c 'cat secret/key.txt'", key, ""},
      {"timeout 5 sh -c \"head -1 'secret/key.txt'\"", key, ""},
      {"grep -r KEY .", "", cwd},
      {"grep -R KEY", "", cwd},
      {"rg KEY", "", cwd},
      {"find . -type f -exec cat {} +", "", cwd},
      {"ls -R .", cwd, ""},
      {"grep KEY src", cwd + "/src", ""},
      {"git show HEAD:secret/key.txt", key, ""},
      {"git grep KEY", "", cwd},
      {"find . -name '*.txt' | xargs cat", "", cwd},
      {"git status", "", ""},
  };
  for (const auto& c : cases) {
    const CommandReadPaths reads = commandReadPaths(c.command, cwd);
    if (!c.file.empty()) {
      EXPECT_TRUE(readPathsHold(reads.Files, c.file)) << c.command;
    }
    if (!c.tree.empty()) {
      EXPECT_TRUE(readPathsHold(reads.Trees, c.tree)) << c.command;
    } else {
      EXPECT_TRUE(reads.Trees.empty()) << c.command;
    }
  }
}

}  // namespace
}  // namespace quarn::bash
