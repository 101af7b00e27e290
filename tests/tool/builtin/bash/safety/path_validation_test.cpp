/*
 * Pins down how the path checks judge a shell command by the files it would read, write or remove.
 * Command text is wrapped in a ParsedCommand and passed on with the working directory of a
 * temporary folder. The validators answer with a pass or an error whose message is compared word
 * for word. The collectors return lists of files, trees and patterns plus a Dynamic flag, and
 * those lists are searched for absolute paths built from the same folder. Globs, links and git
 * tops depend on what is on disk, so tests that need such entries create them before the first
 * call.
 */
#include "tool/builtin/bash/safety/path_validation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/path/path.h"
#include "support/temp_dir.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/safety/path_validation_internal.h"

namespace quarn::bash {
namespace {

// Middle part of the refusal for reads. A full message is the command name, " in '", the path, "'
// ", this text and then the working directory, so the trailing space has to stay. "tac /etc/hosts"
// gives "tac in '/etc/hosts' was blocked. ... directory: " followed by cwd.
const std::string kAccess = "was blocked. For security, Bash may only access paths inside the working directory: ";

// Gives the path tests a folder of their own. GoogleTest builds a new fixture object for each
// TEST_F, so the links one test creates are not there when the next one runs.
class BashPathConstraintsTest : public ::testing::Test {
 protected:
  // Runs before each test body, after dir has been constructed. Both helpers pass cwd on, so it
  // has to be set here; left empty, it would make relative words and expected messages refer to no
  // folder.
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "sub");
    cwd = dir.str();
  }
  // "" when the local auto-allow check passes, else its message.
  std::string local(std::string_view command) {
    // The result converts to true on a pass. The conditional then never touches error(), which
    // holds a message only after a failure.
    auto r = ValidateLocalAutoAllowCommand(ParsedCommand(command), cwd);
    return r ? "" : r.error().message();
  }
  // Same encoding as local(), "" for a pass, but for the check that takes the accept-edits flag.
  // The flag changes which writes are refused, so the tests call it with both values on the same
  // command.
  std::string constraints(std::string_view command, bool acceptEdits) {
    auto r = validatePathConstraints(ParsedCommand(command), cwd, acceptEdits);
    return r ? "" : r.error().message();
  }
  quarn::testing::TempDir dir{"qrn-path-constraints-"};
  // Expected messages end with this exact string, and the checks are given the same one. Another
  // spelling of the folder, such as one with a trailing slash, would break the comparisons.
  std::string cwd;
};

// The rows fix both the verdict and which refusal wins when several could apply. "cd src && cd .."
// contains a parent step, yet the message must be the one about multiple directory changes.
// Reordering the checks in the validator can therefore fail rows even if the same commands stay
// refused.
TEST_F(BashPathConstraintsTest, LocalAutoAllowTable) {
  // The "rm -rf ~" row expects the expanded home in its message, not the tilde. The value can come
  // back as "" or "~", which the guard after the loop allows for.
  const std::string home = config::ExpandHome("~");
  // Each pair is a command and its whole message, "" meaning a pass. Neighbouring rows show where
  // a line is drawn: "mkdir src && git status" passes, but creating objects, refs and HEAD before
  // git does not. "cp a b" passes while "cp -r a b" is refused and reported with the path '/'. "ls
  // | xargs head" is refused with an empty path, since the names arrive on standard input. "make
  // 2>&1" passes because it copies a descriptor and opens no file.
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
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed command tells which row
  // failed.
  for (const auto& [command, want] : cases) EXPECT_EQ(local(command), want) << command;
  // Without a known home the expected text below cannot be built, so the two tilde reads are
  // checked only when the expansion gave a real path.
  if (!home.empty() && home != "~") {
    // A tilde at the start of a word is expanded before the path is judged, so the message names
    // the home folder. "cat ~user/x" in the table is refused as shell expansion instead.
    EXPECT_EQ(local("tac ~/x"), "tac in '" + platform::Join(home, "x") + "' " + kAccess + cwd);
    EXPECT_EQ(local("du -sh ~"), "du in '" + platform::Clean(home) + "' " + kAccess + cwd);
  }
}

// A listing or status of a link that points outside reads the link, which
// lies inside; whatever follows the link reads outside.
TEST_F(BashPathConstraintsTest, LinksReadAsLinksStayWhereTheyLie) {
  // The link itself lies in the working directory while its target lies outside, which is the
  // distinction under test. Creating a symbolic link does not need the target to exist.
  std::filesystem::create_symlink("/etc/hosts", dir.path() / "out");
  // A link to a directory gets its own call because some systems record that kind separately; on
  // POSIX both calls do the same.
  std::filesystem::create_directory_symlink("/etc", dir.path() / "outdir");
  // These forms report on the link and do not open what it points to: ls with -l or -d, stat
  // without -L, find and du without -L. "readlink -f" resolves the link but prints just a path.
  for (const char* command : {"ls -l out", "ls -ld outdir", "ls -la out outdir", "stat out", "stat -c %N out",
                              "readlink out", "readlink -f outdir", "find outdir -maxdepth 0", "du -sh outdir"}) {
    EXPECT_EQ(local(command), "") << command;
  }
  // Each pair is a command and the operand as typed. Here something makes the command go through
  // the link: -L, -H or --dereference, a trailing slash, a plain "ls" on a linked folder, or cat
  // opening the file. "ls -l outdir/" fails although "ls -ld outdir" passes.
  for (const auto& [command, path] : std::vector<std::pair<std::string, std::string>>{
           {"ls outdir", "outdir"}, {"ls -lL out", "out"}, {"ls -l outdir/", "outdir/"}, {"ls -lH outdir", "outdir"},
           {"ls --dereference -l out", "out"}, {"stat -L out", "out"}, {"cat out", "out"},
           {"find -L outdir", "outdir"}, {"du -L outdir", "outdir"}}) {
    // The message starts with the program name, which is the text before the first space; each
    // command in this list has one. "ls -lL out" gives "ls".
    const std::string name = command.substr(0, command.find(' '));
    // The refusal names the link's own location under cwd and not its target, so "cat out" reports
    // cwd plus "/out" even though that path looks like an inside one. Clean is applied because one
    // operand ends in a slash.
    EXPECT_EQ(local(command), name + " in '" + platform::Clean(cwd + "/" + path) + "' " + kAccess + cwd) << command;
  }
}

// Covers the check that takes the accept-edits flag. With the flag on, file-changing commands must
// stay inside the working directory, and their refusal says "write" where the read refusal says
// "access".
TEST_F(BashPathConstraintsTest, WritesInAcceptEdits) {
  const std::string write = "was blocked. For security, Bash may only write inside the working directory: ";
  EXPECT_EQ(constraints("touch /tmp/x", true), "touch in '/tmp/x' " + write + cwd);
  // The same command as above passes once the flag is off: this check then leaves an ordinary
  // outside write alone, and a pass here says nothing about other checks.
  EXPECT_EQ(constraints("touch /tmp/x", false), "");
  EXPECT_EQ(constraints("touch a && mkdir b/c", true), "");
  EXPECT_EQ(constraints("touch $X", true), "Shell expansion syntax in paths requires manual approval");
  EXPECT_EQ(constraints("mv ../a b", true), "Parent traversal in paths requires manual approval");
  EXPECT_EQ(constraints("cd sub && touch a", true),
            "Commands that change directories and perform write operations require explicit approval");
  // The flag does not switch off everything. Removing the root and redirecting into /etc are
  // refused even when it is false, while the redirection to /tmp/y passes.
  EXPECT_EQ(constraints("rm -rf /", false), "Dangerous rm operation detected: '/'");
  EXPECT_EQ(constraints("echo x > /tmp/y", false), "");
  EXPECT_EQ(constraints("echo x > /etc", false), "Output redirection to dangerous path '/etc' was blocked");
  // The -i option turns sed into a writer, so the message is the write one. "sed -n 1p
  // /etc/passwd" in the first table gets the read message instead.
  EXPECT_EQ(constraints("sed -i 's/a/b/' /etc/hosts", true), "sed in '/etc/hosts' " + write + cwd);
}

// Tests the smaller functions directly, without the order of checks that the validators add around
// them.
TEST(BashPathHelpersTest, DangerousRemovalTargetsAndTargets) {
  // The root, a folder directly below it and a last component of "*" count as dangerous, also when
  // slashes are doubled or trailing: "//" and "/tmp/" are treated like "/" and "/tmp".
  for (std::string p : {"/", "//", "/usr", "/tmp/", "*", "/a/b/*"}) EXPECT_TRUE(isDangerousRemovalPath(p)) << p;
  // One level deeper is no longer dangerous by this test alone, as "/usr/lib" and "/tmp/build"
  // show. An empty path is not dangerous either.
  for (std::string p : {"/usr/lib", "/tmp/build", ""}) EXPECT_FALSE(isDangerousRemovalPath(p)) << p;
  // The text holds four places with ">". The quoted target comes back without its quotes as "a b",
  // "/tmp/y" is taken as it stands, "2>&1" names a descriptor and no file, and the last one sits
  // behind "#" in a comment. That leaves two targets, in the order written.
  auto targets = outputRedirectionTargets("echo hi >'a b' && echo x > /tmp/y 2>&1 # > c");
  // ASSERT stops the test here, because the next line dereferences the result and that is
  // undefined when it holds no value.
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(*targets, (std::vector<std::string>{"a b", "/tmp/y"}));
  // A quoted ">" is an ordinary argument. The result holds a value that is an empty list, which
  // differs from a result without a value.
  EXPECT_EQ(outputRedirectionTargets("echo '>' x").value(), std::vector<std::string>{});
  // "cd a" counts, and "pushd b" counts although it stands behind "timeout 5". The last "cd" is an
  // argument of echo, so the total is 2.
  EXPECT_EQ(normalizedCdCommandCount(ParsedCommand("cd a; timeout 5 pushd b; echo cd")), 2);
  // git is found behind xargs as well, but not when it is merely an argument, as in "echo git"
  // below.
  EXPECT_TRUE(commandHasNormalizedGit("ls | xargs git add"));
  EXPECT_FALSE(commandHasNormalizedGit("echo git"));
}

// The mode admits a compound command only if each part changes files: adding "ls" is enough to
// fail it. The mode name is compared with its case, so "AcceptEdits" grants nothing, and an empty
// command is not admitted.
TEST(BashPathHelpersTest, AcceptEditsCoversFileChangingCommandsOnly) {
  EXPECT_TRUE(PermissionModeAllowsCommand(ParsedCommand("mkdir a && touch a/b"), "acceptEdits"));
  EXPECT_FALSE(PermissionModeAllowsCommand(ParsedCommand("mkdir a && ls"), "acceptEdits"));
  EXPECT_FALSE(PermissionModeAllowsCommand(ParsedCommand("mkdir a"), "default"));
  EXPECT_FALSE(PermissionModeAllowsCommand(ParsedCommand("mkdir a"), "AcceptEdits"));
  EXPECT_FALSE(PermissionModeAllowsCommand(ParsedCommand(""), "acceptEdits"));
}

}  // namespace
}  // namespace quarn::bash

namespace quarn::bash {
namespace {

// Looks for an exact string, with no cleaning of either side, so callers pass the full absolute
// path. Extra entries and their order are not noticed; a test that needs a list to be empty has to
// check that itself. It serves the write lists and patterns too.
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
  // The $HOME and ${HOME} rows expect the variable to be replaced by this same value, so the check
  // resolves it and does not merely give up on the word.
  const std::string home = config::ExpandHome("~");
  // The two expectations are not symmetric. An empty file leaves Files unchecked, since the loop
  // skips that row's test, but an empty tree requires that Trees is empty.
  struct ReadCase {
    std::string command;
    std::string file;  // one of the files, or "" for none
    std::string tree;  // one of the trees, or "" for none
  };
  // A tree means contents are read below a folder. "cp -r secret s2" names the folder both as file
  // and tree, and "grep -R KEY" without an operand reads cwd. "ls -R ." is no tree, as it prints
  // names and no contents, and neither is "grep KEY src", which lacks -r. "find . -name '*.txt' |
  // xargs cat" does count, because the names found are handed to a reader.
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
    const CommandReadPaths reads = commandReadPaths(ParsedCommand(c.command), cwd);
    if (!c.file.empty()) {
      EXPECT_TRUE(readPathsHold(reads.Files, c.file)) << c.command;
    }
    if (!c.tree.empty()) {
      EXPECT_TRUE(readPathsHold(reads.Trees, c.tree)) << c.command;
    } else {
      // Checking for an empty list guards against reporting a whole tree for a command that reads
      // a single file.
      EXPECT_TRUE(reads.Trees.empty()) << c.command;
    }
  }
}


// A word whose text the shell decides at run time may name the denied tree
// as well as any other: the reads say so rather than guess.
TEST(BashReadPathsTest, ExpansionsInPathWordsMayNameAnyPath) {
  quarn::testing::TempDir dir{"qrn-read-dynamic-"};
  dir.WriteFile("secret/key", "KEY\n");
  dir.WriteFile("other/a", "A\n");
  const std::string cwd = dir.str();
  // Each command leaves part of a path open: variables, command substitutions, ~+ and ~-, a brace
  // list, a function body, or an operand passed to an inner shell as "$0". A redirection source
  // and option values such as "--follow=$f" count like operands.
  for (const char* command : {"cat \"$PWD/secret/key\"", "cat ~+/secret/key", "cat $(ls -d s*)/key",
                              "cat `echo secret`/key", "cat \"${d:-secret}\"/key", "head -1 $f", "cat < \"$f\"",
                              "grep -f \"$f\" other/a", "sh -c 'cat \"$0\"' secret/key", "tail --follow=$f",
                              "cat {secret,other}/key", "cat ~-/secret/key", "f() { cat secret/key; }; f"}) {
    EXPECT_TRUE(commandReadPaths(ParsedCommand(command), cwd).Dynamic) << command;
  }
  // An expansion matters only where it can name a file to read. echo and printf just print their
  // words, and the single quotes in "cat '$PWD/x'" keep the dollar sign literal, so that word
  // names a fixed path.
  for (const char* command : {"cat other/a", "echo $PWD", "ls -la", "grep x \"other/a\"", "git status",
                              "printf '%s' \"$x\"", "cat '$PWD/x'"}) {
    EXPECT_FALSE(commandReadPaths(ParsedCommand(command), cwd).Dynamic) << command;
  }
  // A glob is kept as a pattern, and what it matches now is listed.
  const CommandReadPaths glob = commandReadPaths(ParsedCommand("cat s*/k?y"), cwd);
  // The unquoted glob has to appear twice: as the absolute pattern, which also covers files
  // created later, and as the file it matches at this moment.
  EXPECT_TRUE(readPathsHold(glob.Patterns, cwd + "/s*/k?y"));
  EXPECT_TRUE(readPathsHold(glob.Files, cwd + "/secret/key"));
  const CommandReadPaths quoted = commandReadPaths(ParsedCommand("cat 's*'/key"), cwd);
  // Quoting the star makes it a plain character. No pattern may be kept, and the literal path is
  // listed although no such folder was created, so Files does not depend on the file existing.
  EXPECT_TRUE(quoted.Patterns.empty());
  EXPECT_TRUE(readPathsHold(quoted.Files, cwd + "/s*/key"));
}

// git's readers of content read the work tree unless pathspecs after "--"
// limit them.
TEST(BashReadPathsTest, GitReadersOfContentReadTheWorkTree) {
  quarn::testing::TempDir dir{"qrn-read-git-"};
  // An empty .git folder is all the repository these cases have. It marks the top, which the later
  // calls from "other" need in order to resolve REV:PATH.
  std::filesystem::create_directories(dir.path() / ".git");
  dir.WriteFile("secret/key", "KEY\n");
  dir.WriteFile("other/a", "A\n");
  const std::string top = dir.str();
  const std::string sub = top + "/other";
  // An empty tree demands that no tree at all is reported. Otherwise the named tree must be among
  // those found.
  struct GitCase {
    std::string command;
    std::string tree;  // "" for none
  };
  // Showing content counts as reading the work tree; listing does not, so "git log -p" yields the
  // top and "git log --stat" nothing. A plain folder after "--" narrows the tree to it. An
  // exclusion like ':!other', a quoted glob, or a "--" with nothing behind it does not narrow, and
  // the whole top stays. "git -C other diff" also reads from the top, not just from other.
  const std::vector<GitCase> cases = {
      {"git show", top},
      {"git show HEAD~2", top},
      {"git log -p", top},
      {"git log -p -1", top},
      {"git log --patch", top},
      {"git log -L 1,5:secret/key", top},
      {"git log -L1,5:secret/key", top},
      {"git log --cc", top},
      {"git log --word-diff", top},
      {"git reflog -p", top},
      {"git diff", top},
      {"git diff HEAD -p --stat", top},
      {"git diff --cached", top},
      {"git diff-tree -p HEAD", top},
      {"git diff-index -p HEAD", top},
      {"git diff-files -p", top},
      {"git range-diff A...B", top},
      {"git format-patch --stdout -1", top},
      {"git format-patch -1 --stdout", top},
      {"git stash show -p", top},
      {"git stash show", top},
      {"git stash list -p", top},
      {"git cat-file -p HEAD", top},
      {"git cat-file --batch", top},
      {"git archive HEAD", top},
      {"git grep KEY", top},
      {"git blame secret/key", top},
      {"git annotate secret/key", top},
      {"git fast-export --all", top},
      {"git bundle create - HEAD", top},
      {"git merge-tree A B", top},
      {"git -C other diff", top},
      {"git --no-pager show", top},
      {"git -c color.ui=never log -p", top},
      {"git add -p", top},
      {"git commit -v", top},
      {"git checkout -p", top},
      {"git diff -- ':!other'", top},
      {"git diff -- 'o*'", top},
      {"git diff --", top},
      {"git show -- other", sub},
      {"git diff -- other", sub},
      {"git diff HEAD -- other/", sub},
      {"git log -p -- other", sub},
      {"git log --oneline", ""},
      {"git log --stat", ""},
      {"git status", ""},
      {"git branch -a", ""},
      {"git stash list", ""},
      {"git rev-parse HEAD", ""},
      {"git show-branch", ""},
  };
  for (const auto& c : cases) {
    const CommandReadPaths reads = commandReadPaths(ParsedCommand(c.command), top);
    if (c.tree.empty()) {
      EXPECT_TRUE(reads.Trees.empty()) << c.command;
    } else {
      EXPECT_TRUE(readPathsHold(reads.Trees, c.tree)) << c.command;
      // For a narrowed row the top must be missing as well. If both were listed, the limit would
      // have no effect on a rule about another folder.
      if (c.tree != top) {
        EXPECT_FALSE(readPathsHold(reads.Trees, top)) << c.command;
      }
    }
  }
  // A path limit keeps the reads to it.
  const CommandReadPaths limited = commandReadPaths(ParsedCommand("git diff -- other/a"), top);
  // other/a is a file on disk, so the limit ends up in Files and leaves Trees empty, whereas the
  // folder "other" in the table becomes a tree.
  EXPECT_TRUE(readPathsHold(limited.Files, top + "/other/a"));
  EXPECT_TRUE(limited.Trees.empty());
  // "show REV:PATH" prints that file only.
  const CommandReadPaths blob = commandReadPaths(ParsedCommand("git show HEAD:secret/key"), top);
  EXPECT_TRUE(readPathsHold(blob.Files, top + "/secret/key"));
  EXPECT_TRUE(blob.Trees.empty());
  // From a folder below the top, the path is still the top's; "./" is the folder's.
  for (const auto& [command, file] : std::vector<std::pair<std::string, std::string>>{
           {"git show HEAD:secret/key", top + "/secret/key"},
           {"git cat-file -p main:secret/key", top + "/secret/key"},
           {"git show HEAD:./../secret/key", top + "/secret/key"},
           {"git show HEAD:./a", sub + "/a"}}) {
    // Run from "other", "HEAD:secret/key" still resolves to the top's secret/key.
    // "HEAD:./../secret/key" starts in other, steps up once and reaches the same file, while
    // "HEAD:./a" stays in other.
    EXPECT_TRUE(readPathsHold(commandReadPaths(ParsedCommand(command), sub).Files, file)) << command;
  }
  // "-C other" moves git into the folder, but a path after the colon without "./" is still counted
  // from the top.
  EXPECT_TRUE(readPathsHold(commandReadPaths(ParsedCommand("git -C other show HEAD:secret/key"), top).Files,
                            top + "/secret/key"));
}

// What a command's words say it writes, expansions included.
TEST(BashWritePathsTest, TargetsOfRedirectionsAndFileChangingCommands) {
  quarn::testing::TempDir dir{"qrn-write-paths-"};
  // The glob case at the end of the test needs this file on disk to match against.
  dir.WriteFile("locked/conf", "LOCKED\n");
  const std::string cwd = dir.str();
  const std::string conf = cwd + "/locked/conf";
  // Here an empty file is a strict expectation: Files must be empty, unlike in the read cases,
  // where it leaves the list unchecked.
  struct WriteCase {
    std::string command;
    std::string file;  // "" for none
  };
  // The option or position that names the written file differs by program: -o for curl and sort,
  // -O for wget, of= for dd, -t for cp. "mv locked/conf /tmp/x" counts its source, since moving
  // removes it. In "(cd /tmp; echo x) > locked/conf" the outer shell opens the target, so the
  // inner cd does not move it. /dev/null is not reported as a write.
  const std::vector<WriteCase> cases = {
      {"sed -i s/LOCKED/PWNED/ locked/conf", conf},
      {"sed -i.bak -e s/a/b/ locked/conf", conf},
      {"sed --in-place s/a/b/ locked/conf", conf},
      {"echo x > locked/conf", conf},
      {"echo x >> locked/conf", conf},
      {"echo x 2> locked/conf", conf},
      {"echo x &> locked/conf", conf},
      {"echo x >| locked/conf", conf},
      {"echo x | tee -a locked/conf", conf},
      {"cp /etc/hostname locked/conf", conf},
      {"cp -t locked /etc/hostname", cwd + "/locked"},
      {"mv locked/conf /tmp/x", conf},
      {"rm -f locked/conf", conf},
      {"truncate -s 0 locked/conf", conf},
      {"touch locked/conf", conf},
      {"chmod 777 locked/conf", conf},
      {"ln -sf /etc/passwd locked/conf", conf},
      {"dd if=/dev/zero of=locked/conf", conf},
      {"curl -o locked/conf http://h/", conf},
      {"wget -O locked/conf http://h/", conf},
      {"sort -o locked/conf locked/conf", conf},
      {"timeout 5 sed -i s/a/b/ locked/conf", conf},
      {"(cd /tmp; echo x) > locked/conf", conf},
      {"echo $(echo x > locked/conf)", conf},
      {"sed -n p locked/conf", ""},
      {"cat locked/conf", ""},
      {"echo x > /dev/null", ""},
  };
  for (const auto& c : cases) {
    const CommandWritePaths w = commandWritePaths(ParsedCommand(c.command), cwd);
    if (c.file.empty()) {
      EXPECT_TRUE(w.Files.empty()) << c.command;
    } else {
      EXPECT_TRUE(readPathsHold(w.Files, c.file)) << c.command;
    }
    // Holds for all rows, "echo $(echo x > locked/conf)" included: the substitution there is an
    // argument of echo, and the target inside it is a fixed word.
    EXPECT_FALSE(w.Dynamic) << c.command;
  }
  // The same kinds of expansion now stand in a target or operand that is written, so the path is
  // open and Dynamic must be set.
  for (const char* command : {"echo x > \"$PWD/locked/conf\"", "sed -i s/a/b/ $f", "rm -f ~+/locked/conf",
                              "cp a \"$(echo locked)\"/conf", "tee $(ls -d l*)/conf"}) {
    EXPECT_TRUE(commandWritePaths(ParsedCommand(command), cwd).Dynamic) << command;
  }
  const CommandWritePaths glob = commandWritePaths(ParsedCommand("sed -i s/a/b/ lock*/c?nf"), cwd);
  // As with reads, a written glob is kept as a pattern and also resolved, here to locked/conf.
  EXPECT_TRUE(readPathsHold(glob.Patterns, cwd + "/lock*/c?nf"));
  EXPECT_TRUE(readPathsHold(glob.Files, conf));
}

}  // namespace
}  // namespace quarn::bash
