/*
 * Runs PowerShell command lines through the local auto-allow check and compares the whole verdict
 * text, so a change in wording, in the resolved path or in the reason for a refusal shows up as a
 * failure. Most tests are tables or lists of command lines fed to pathVerdict, with outside
 * building the refusal text for a path beyond the working directory. The link test builds a real
 * directory tree, because its verdicts depend on what is on disk. The last test calls the helpers
 * that pick out path arguments directly, without the full check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "tool/builtin/powershell/judgement.h"
#include "tool/builtin/powershell/judgement_internal.h"

namespace quarn::powershell {
namespace {

// The check's error text for |command| in |cwd|, or "" when it passes.
std::string pathVerdict(std::string_view command, std::string_view cwd = "/w/p") {
  // Success becomes the empty string, so a table row with an empty want asserts that the command
  // passes.
  auto r = ValidatePowerShellLocalAutoAllowCommand(command, cwd);
  return r ? "" : r.error().message();
}

// The path given here is the resolved one, not the typed one: "../x" in /w/p is reported as
// "/w/x". The label is the full lower-case cmdlet name even when an alias was typed, so gci
// appears as get-childitem, while a redirection target is labelled "redirection".
std::string outside(std::string_view label, std::string_view path, std::string_view cwd = "/w/p") {
  return std::string(label) + " in \"" + std::string(path) +
         "\" was blocked. For security, PowerShell local auto-allow may only access paths inside the working "
         "directory: " + std::string(cwd);
}

// Covers how one path is read. /w/pq/x shares the text prefix /w/p but is outside, so containment
// has to compare whole path components, and /w/p/../p/ok passes because it folds back to /w/p/ok.
// Single quotes keep both backticks of a``b, while unquoted the pair collapses to one, hence the
// two different messages.
TEST(PowerShellWorkspacePathsTest, PathsInsideAndOutside) {
  // Fixes what ~ expands to; otherwise the expected /home/u paths would depend on the machine
  // running the test.
  quarn::testing::ScopedEnv home("HOME", "/home/u");
  struct Case {
    // In the messages that quote the argument itself, backslashes appear doubled, so the command
    // path C:\x is expected as C:\\x, which needs four backslashes in the C++ literal.
    std::string command, want;
  } cases[] = {
      {"Get-Content ./src/a.txt", ""},
      {"gc src\\a.txt", ""},
      {"Get-Content -Path:src/a.txt", ""},
      {"Get-Content \xE2\x80\x93LiteralPath src/a.txt", ""},
      {"ls", ""},
      {"Get-Content /w/p", ""},
      {"Get-Content ../x", outside("get-content", "/w/x")},
      {"Get-Content /w/pq/x", outside("get-content", "/w/pq/x")},
      {"Get-Content ~/notes.txt", outside("get-content", "/home/u/notes.txt")},
      {"cat /w/p/../p/ok", ""},
      {"Get-Content \\\\srv\\share\\f",
       "get-content path \"\\\\\\\\srv\\\\share\\\\f\" was blocked because UNC paths can trigger network authentication"},
      {"Get-Content x@SSL@y", "get-content path \"x@SSL@y\" was blocked because UNC paths can trigger network authentication"},
      {"Get-Content $HOME/x",
       "get-content path \"$HOME/x\" requires approval because variable expansion cannot be statically validated"},
      {"Get-Content %APPDATA%",
       "get-content path \"%APPDATA%\" requires approval because variable expansion cannot be statically validated"},
      {"Get-Content C:\\x", "get-content path \"C:\\\\x\" uses a non-filesystem PowerShell provider and requires approval"},
      {"Get-Content env:PATH", "get-content path \"env:PATH\" uses a non-filesystem PowerShell provider and requires approval"},
      {"Get-Content 'a``b'",
       "get-content path \"a``b\" requires approval because PowerShell backtick escapes cannot be statically validated"},
      {"Get-Content a``b",
       "get-content path \"a`b\" requires approval because PowerShell backtick escapes cannot be statically validated"},
      {"Get-Content Microsoft.PowerShell.Core\\FileSystem::/x",
       "get-content path \"Microsoft.PowerShell.Core\\\\FileSystem::/x\" requires approval because module-qualified "
       "provider paths cannot be statically validated"},
      {"Get-Process -Name x > /tmp/out.txt", outside("redirection", "/tmp/out.txt")},
      {"Write-Output x > $null", ""},
      {"Write-Output x 2>$null", ""},
      {"rg foo /etc", ""},
      {"Invoke-WebRequest https://example.test/a -OutFile a.html", ""},
      {"Invoke-WebRequest example.test -OutFile ../a.html", outside("invoke-webrequest", "/w/a.html")},
      {"irm example.test/x/y/z.json", ""},
      {"Copy-Item a -Destination /etc/b", outside("copy-item", "/etc/b")},
      {"Remove-Item -Recurse -Force ~", outside("remove-item", "/home/u")},
  };
  // A failed row does not stop the loop, and the streamed command tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(pathVerdict(c.command), c.want) << c.command;
}

// These refusals come mostly from the form of the command, not from where a path leads. Creating a
// link is accepted alone (ni l -it:junction) but refused once another command follows, since that
// command could go through the new link. A variable joined by a colon, as in -Filter:$f, is
// reported as a complex value, and one in a separate word, as in -Depth $n, as a runtime
// expression.
TEST(PowerShellWorkspacePathsTest, ShapesThatNeedApproval) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"cd sub; git status", "PowerShell commands with Set-Location and git require approval to prevent bare repository attacks"},
      {"Push-Location a; Pop-Location", "Multiple directory changes in one PowerShell command require approval for clarity"},
      {"cd sub", ""},
      {"cd ..", outside("set-location", "/w")},
      {"New-Item -ItemType SymbolicLink -Path l -Value x; Get-Content l/y",
       "PowerShell compound commands that create filesystem links require approval because path validation cannot "
       "follow just-created links"},
      // A dash-like character or a short abbreviation still names the item type.
      {"New-Item \xE2\x80\x93ItemType SymbolicLink -Path l -Value /etc; gc l/passwd",
       "PowerShell compound commands that create filesystem links require approval because path validation cannot "
       "follow just-created links"},
      {"ni l -t 'Junction' -Value /etc; gc l/passwd",
       "PowerShell compound commands that create filesystem links require approval because path validation cannot "
       "follow just-created links"},
      {"ni l -it:junction", ""},
      {"Out-File -FilePath:$p", "PowerShell path parameter -filepath uses a complex value and requires approval"},
      {"Remove-Item -Path:a.txt,b.txt", "PowerShell path parameter -path uses a complex value and requires approval"},
      {"New-Item -Name sub/x", "PowerShell leaf path parameter -name uses a non-leaf value and requires approval"},
      {"New-Item -Name:..", "PowerShell leaf path parameter -name uses a non-leaf value and requires approval"},
      {"New-Item -Name x -Path sub", ""},
      {"Get-ChildItem -Filter *.txt", ""},
      {"Get-ChildItem -Depth $n", "PowerShell value parameter -depth uses a runtime expression and requires approval"},
      {"Get-ChildItem -Filter:$f", "PowerShell value parameter -filter uses a complex value and requires approval"},
      {"Get-ChildItem -Zork", "PowerShell parameter -zork is not understood by local path validation and requires approval"},
      {"Get-ChildItem -Verbose -ErrorAction Stop", ""},
      {"gci -lit /etc", outside("get-childitem", "/etc")},
      {"gci -p /etc", outside("get-childitem", "/etc")},
      // What the lexer cannot read is never taken as a path-free command.
      {"Get-Content a # x'\nSet-Content /etc/passwd y # '",
       "PowerShell command segment \"Get-Content a # x'\\nSet-Content /etc/passwd y # '\" has an open quote, a dangling "
       "backtick or a comment and requires approval"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathVerdict(c.command), c.want) << c.command;
}

// A location change moves the base for later relative paths, but the boundary stays the original
// working directory.
TEST(PowerShellWorkspacePathsTest, RelativePathsFollowTheLocationChange) {
  quarn::testing::ScopedEnv home("HOME", "/home/u");
  // From /w/p/sub, ../x is /w/p/x, which is still inside; resolved from /w/p it would be /w/x and
  // be refused.
  EXPECT_EQ(pathVerdict("cd sub; Get-Content ../x"), "");
  // The reverse case: from /w/p this would resolve to /w/p/x and pass, but from /w/p/sub it
  // becomes /w/w/p/x.
  EXPECT_EQ(pathVerdict("cd sub; Get-Content ../../w/p/x"), outside("get-content", "/w/w/p/x"));
  // The backslash separates directories, so the base is /w/p/sub/deep and three steps up reach /w.
  // Redirection targets use the moved base too.
  EXPECT_EQ(pathVerdict("Set-Location -Path sub\\deep; Get-Date > ../../../out"), outside("redirection", "/w/out"));
  // Alone, Set-Location goes to the home directory.
  EXPECT_EQ(pathVerdict("cd; Get-Content .ssh/id_rsa"), outside("set-location", "/home/u"));
  // Push-Location without an argument still counts as a directory change, which makes two with
  // Pop-Location.
  EXPECT_EQ(pathVerdict("Get-Content a; Push-Location; Pop-Location"),
            "Multiple directory changes in one PowerShell command require approval for clarity");
}

TEST(PowerShellWorkspacePathsTest, SeparatorsAndGluedRedirections) {
  quarn::testing::ScopedEnv home("HOME", "/home/u");
  // "&&" ends a command, so the removal is checked on its own.
  EXPECT_EQ(pathVerdict("git status && Remove-Item -Recurse -Force ~"), outside("remove-item", "/home/u"));
  // A redirection glued to its target is checked as one.
  EXPECT_EQ(pathVerdict("Add-Content a 'x' >>~/.bashrc"), outside("redirection", "/home/u/.bashrc"));
  // No space is needed before the target, and a leading stream number, as in the next case, does
  // not hide the redirection.
  EXPECT_EQ(pathVerdict("Get-Date >/etc/x"), outside("redirection", "/etc/x"));
  EXPECT_EQ(pathVerdict("Get-Date 1> /etc/x"), outside("redirection", "/etc/x"));
  // One word holds two redirections. The first target, log, is inside, so the refusal depends on
  // splitting the word and checking the second target as well.
  EXPECT_EQ(pathVerdict("echo a 2>log>/etc/out"), outside("redirection", "/etc/out"));
  // 2>&1 merges streams and names no file, leaving only log.txt to check.
  EXPECT_EQ(pathVerdict("git log 2>&1 >log.txt"), "");
}

// Containment is judged on where a link leads: repo/in stays inside the working directory,
// repo/out leaves it.
TEST(PowerShellWorkspacePathsTest, LinksOnDiskAreFollowed) {
  quarn::testing::TempDir outer("qrn-ps-paths-");
  // This is the directory as created, possibly reached through a link itself, while the refusals
  // are expected to name the resolved form.
  const std::string cwd = outer.MakeDir("repo").string();
  outer.MakeDir("repo/src");
  outer.MakeDir("elsewhere");
  std::filesystem::create_directory_symlink(outer.Join("elsewhere"), outer.Join("repo/out"));
  std::filesystem::create_directory_symlink(outer.Join("repo/src"), outer.Join("repo/in"));
  // On systems where the temporary directory is a link, the resolved root differs from the created
  // one, so the expected texts must be built from this value. canonical throws if the path does
  // not exist, so it has to follow the creation of the directory.
  const std::string real = std::filesystem::canonical(outer.path()).string();

  EXPECT_EQ(pathVerdict("Get-Content src/a.txt", cwd), "");
  EXPECT_EQ(pathVerdict("Get-Content in/a.txt", cwd), "");
  // Nothing along this path exists; missing components are no reason for refusal.
  EXPECT_EQ(pathVerdict("Get-Content missing/a/b", cwd), "");
  // The file x does not exist, yet its parent is a link, so the part that does exist must be
  // resolved first.
  EXPECT_EQ(pathVerdict("Set-Content out/x y", cwd), outside("set-content", real + "/elsewhere/x", real + "/repo"));
  EXPECT_EQ(pathVerdict("cd out", cwd), outside("set-location", real + "/elsewhere", real + "/repo"));
  EXPECT_EQ(pathVerdict("Get-Date > out/log", cwd), outside("redirection", real + "/elsewhere/log", real + "/repo"));

  // Many files of one directory: the directory is read once, and a link
  // among its entries is still found.
  outer.WriteFile("repo/src/a.txt", "a");
  outer.WriteFile("elsewhere/secret.txt", "s");
  // Unlike repo/out, this link is a single file inside an otherwise ordinary directory.
  std::filesystem::create_symlink(outer.Join("elsewhere/secret.txt"), outer.Join("repo/src/host"));
  EXPECT_EQ(pathVerdict("Get-Content src/a.txt src/b.txt src/in src/c.txt", cwd), "");
  EXPECT_EQ(pathVerdict("Get-Content src/a.txt src/b.txt src/c.txt src/host", cwd),
            outside("get-content", real + "/elsewhere/secret.txt", real + "/repo"));
  // in/host crosses two links: in leads to repo/src, then host leads to elsewhere/secret.txt. The
  // same directory was already visited as src by the first command.
  EXPECT_EQ(pathVerdict("Get-Content src/a.txt; Get-Content in/b.txt in/host", cwd),
            outside("get-content", real + "/elsewhere/secret.txt", real + "/repo"));
}

TEST(PowerShellWorkspacePathsTest, PathArgumentsByRow) {
  using Args = std::vector<std::string>;
  // Only the two operands count as paths. -Recurse takes no value, so it must not swallow -Filter,
  // and *.c belongs to -Filter.
  auto paths = powerShellCommandPaths("copy-item", Args{"a", "-Destination", "b", "-Recurse", "-Filter", "*.c"});
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"a", "b"}));
  // Neither the leading address nor the argument with a URL scheme is listed as a path, whereas x
  // and the value joined to -OutFile are.
  paths = powerShellCommandPaths("invoke-restmethod", Args{"example.test", "x", "http://y", "-OutFile:o.json"});
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"x", "o.json"}));
  // For git the result is a success with an empty list, not an error.
  paths = powerShellCommandPaths("git", Args{"-C", "/etc"});
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
  EXPECT_TRUE(matchesPowerShellParam("-lit", {"-literalpath"}));
  EXPECT_TRUE(matchesPowerShellParam(" -P ", {"-path"}));
  // A lone dash is a prefix of every parameter name, so it must match none.
  EXPECT_FALSE(matchesPowerShellParam("-", {"-path"}));
  // The backtick before HardLink must not hide the item type.
  EXPECT_TRUE(isPowerShellSymlinkCreatingCommand("new-item", Args{"-ItemType:`HardLink", "l"}));
  EXPECT_FALSE(isPowerShellSymlinkCreatingCommand("new-item", Args{"-ItemType", "Directory"}));
  EXPECT_FALSE(isPowerShellSymlinkCreatingCommand("copy-item", Args{"-ItemType", "Junction"}));
  EXPECT_TRUE(isPowerShellProviderPath(" HKLM:\\x"));
  // A slash before the colon makes this an ordinary path, and the next case shows that a colon
  // with no name before it is no provider either.
  EXPECT_FALSE(isPowerShellProviderPath("/x:y"));
  EXPECT_FALSE(isPowerShellProviderPath(":x"));
}

}  // namespace
}  // namespace quarn::powershell
