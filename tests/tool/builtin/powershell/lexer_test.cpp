/*
 * Checks the text layer that turns a PowerShell command line into commands, then into unquoted
 * words, and from those into cmdlet names, git subcommands, redirection targets and parameters.
 * The tests mostly walk a table of inputs and expected results and print the failing input.
 * Quoting runs through them: a separator, a ">" or a "#" counts only while it is neither quoted
 * nor escaped with a backtick. Text that cannot be split into words, such as one with an open
 * quote, must come back as not OK or empty, so that a caller can tell it from a real answer.
 */
#include "tool/builtin/powershell/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::powershell {
namespace {

// Copies each view into a string of its own, so the result can be compared with the expected
// vector and does not depend on the command's storage. The conversion from a view to a string is
// explicit, hence emplace_back.
std::vector<std::string> segmentsOf(std::string_view command) {
  std::vector<std::string> out;
  for (std::string_view s : SplitPowerShellSegments(command)) out.emplace_back(s);
  return out;
}

using Strings = std::vector<std::string>;

// Segments keep their quotes and escapes but lose surrounding blanks, and blank segments vanish:
// "a | | b" gives a and b. An "&" that starts a segment belongs to it, so "Get-Item x; & git
// status | &gci" gives three segments, two of them still carrying their operator. An open quote
// swallows every later separator, which leaves "echo 'open ; x" whole.
TEST(PowerShellLexerTest, Segments) {
  struct Case {
    std::string command;
    Strings want;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a;;b", {"a", "b"}},
      {"a | | b", {"a", "b"}},
      {"a || b", {"a", "b"}},
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"echo 'a;b' | x", {"echo 'a;b'", "x"}},
      {"echo a`;b", {"echo a`;b"}},
      {"echo \"a|b\" ; y", {"echo \"a|b\"", "y"}},
      {"echo \"it's\" ; y", {"echo \"it's\"", "y"}},
      {"echo 'open ; x", {"echo 'open ; x"}},
      // "&&" and a lone "&" end a command; the call operator and a stream
      // merge do not.
      {"git status && Remove-Item -Recurse -Force ~", {"git status", "Remove-Item -Recurse -Force ~"}},
      {"Set-Content a x&&bash evil.sh", {"Set-Content a x", "bash evil.sh"}},
      {"Start-Sleep 5 & Remove-Item x", {"Start-Sleep 5", "Remove-Item x"}},
      {"& git status", {"& git status"}},
      {"Get-Item x; & git status | &gci", {"Get-Item x", "& git status", "&gci"}},
      {"cmd 2>&1 | x", {"cmd 2>&1", "x"}},
      {"echo 'a&&b' \"c&d\" e`&f", {"echo 'a&&b' \"c&d\" e`&f"}},
      // A backtick inside single quotes is a plain character.
      {"git log 'a`' ; Remove-Item -Recurse / ; # '", {"git log 'a`'", "Remove-Item -Recurse /", "# '"}},
      {"echo \"a`\";b\"", {"echo \"a`\";b\""}},
      // Typographic quotes open and close quoted runs like the plain ones.
      {"Get-Content \u201C'\u201D ; Remove-Item x ; \u201C'\u201D",
       {"Get-Content \u201C'\u201D", "Remove-Item x", "\u201C'\u201D"}},
      {"Get-Content 'a\u2019; Remove-Item x; \u2019'", {"Get-Content 'a\u2019", "Remove-Item x", "\u2019'"}},
      {"echo \u2018a;b\u2019 | x", {"echo \u2018a;b\u2019", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(segmentsOf(c.command), c.want) << c.command;
}

// Fields come out unquoted and unescaped, and an empty quoted run still counts as one field. A
// newline does not separate: "a\nb" is one field. A backtick escapes outside quotes and in double
// quotes only, so in 'it`'s' the second quote closes the run, the s follows bare, and the last
// quote opens a run that never ends.
TEST(PowerShellLexerTest, Fields) {
  struct Case {
    std::string text;
    Strings want;
    // Empty text is OK with no fields, while a failed split also has none; this flag is what tells
    // the two apart.
    bool ok;
  } cases[] = {
      {"a 'b c' d", {"a", "b c", "d"}, true},
      {"x '' y", {"x", "", "y"}, true},
      {"x \"\" y", {"x", "", "y"}, true},
      {"a\t\tb   c", {"a", "b", "c"}, true},
      {"a\nb", {"a\nb"}, true},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}, true},
      {"a` b", {"a b"}, true},
      {"\"a`\"b\"", {"a\"b"}, true},
      {"'it`'", {"it`"}, true},
      {"'it`'s'", {}, false},
      {"a 'open", {}, false},
      {"a \"open", {}, false},
      {"trailing`", {}, false},
      // An unquoted "#" may start a comment that hides the rest of the line.
      {"git status # note", {}, false},
      {"a <# block #> b", {}, false},
      {"a '#' \"#\" `#", {"a", "#", "#", "#"}, true},
      {"", {}, true},
      // A doubled quote inside a quoted run is one quote.
      {"'it''s'", {"it's"}, true},
      {"''''", {"'"}, true},
      {"\"a\"\"b\"", {"a\"b"}, true},
      // The typographic quotes are quotes, single and double alike.
      {"a \u2018b c\u2019 d", {"a", "b c", "d"}, true},
      {"\u201Ca b\u201D", {"a b"}, true},
      {"\u201Ea b\u201C", {"a b"}, true},
      {"\u201Bx\u201A", {"x"}, true},
      {"'a\u2019", {"a"}, true},
      {"\u201C'\u201D", {"'"}, true},
      {"\u2018it\u2019\u2019s\u2019", {"it\u2019s"}, true},
      {"a \u2018open", {}, false},
  };
  for (const auto& c : cases) {
    PowerShellFields f = SplitPowerShellFields(c.text);
    EXPECT_EQ(f.Fields, c.want) << c.text;
    EXPECT_EQ(f.OK, c.ok) << c.text;
  }
}

// A word loses its call operator, quotes, directory and .exe ending, is lowercased, and is then
// looked up as an alias. "C:\bin\sleep" becomes sleep and then start-sleep; a name without an
// alias, such as git, stays as it is. The last rows pin the leftovers: ".exe" gives "exe" and "."
// gives nothing.
TEST(PowerShellLexerTest, CanonicalNames) {
  struct Case {
    std::string word, want;
  } cases[] = {
      {"GCI", "get-childitem"},
      {"&C:\\Tools\\Git\\bin\\git.exe", "git"},
      {"./Build.EXE", "build"},
      {"%", "foreach-object"},
      {"?", "where-object"},
      {"Get-Content", "get-content"},
      {"SLEEP", "start-sleep"},
      {"sleep.exe", "start-sleep"},
      {"C:\\bin\\sleep", "start-sleep"},
      {"MyTool.EXE", "mytool"},
      {"'rm'", "remove-item"},
      {"& 'cd'", "set-location"},
      {"/usr/bin/git", "git"},
      {"dir/", "get-childitem"},
      {".exe", "exe"},
      {"", ""},
      {"/", "/"},
      {".", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalPowerShellCommand(c.word), c.want) << c.word;
}

TEST(PowerShellLexerTest, EveryAliasMapsToItsCmdlet) {
  const std::vector<std::pair<std::string, Strings>> table = {
      {"add-content", {"ac"}}, {"clear-content", {"clc"}}, {"clear-host", {"clear", "cls"}}, {"clear-item", {"cli"}},
      {"copy-item", {"ci", "copy", "cp", "cpi"}}, {"enter-pssession", {"etsn"}}, {"exit-pssession", {"exsn"}},
      {"export-alias", {"epal"}}, {"export-csv", {"epcsv"}}, {"foreach-object", {"%", "foreach"}},
      {"format-list", {"fl"}}, {"format-table", {"ft"}}, {"format-wide", {"fw"}},
      {"get-childitem", {"dir", "gci", "ls"}}, {"get-command", {"gcm"}}, {"get-content", {"cat", "gc", "type"}},
      {"get-help", {"help", "man"}}, {"get-history", {"h", "history"}}, {"get-item", {"gi"}},
      {"get-itemproperty", {"gp"}}, {"get-location", {"gl", "pwd"}}, {"get-process", {"gps", "ps"}},
      {"get-pssession", {"gsn"}}, {"get-service", {"gsv"}}, {"get-variable", {"gv"}}, {"import-module", {"ipmo"}},
      {"invoke-command", {"icm"}}, {"invoke-expression", {"iex"}}, {"invoke-item", {"ii"}},
      {"invoke-restmethod", {"irm"}}, {"invoke-webrequest", {"iwr"}}, {"measure-object", {"measure"}},
      {"move-item", {"mi", "move", "mv"}}, {"new-item", {"md", "mkdir", "ni"}}, {"new-pssession", {"nsn"}},
      {"out-gridview", {"ogv"}}, {"out-host", {"oh"}}, {"pop-location", {"popd"}}, {"push-location", {"pushd"}},
      {"remove-item", {"del", "erase", "rd", "ri", "rmdir", "rm"}}, {"remove-itemproperty", {"rp"}},
      {"remove-pssession", {"rsn"}}, {"rename-item", {"ren", "rni"}}, {"select-object", {"select"}},
      {"select-string", {"sls"}}, {"set-item", {"si"}}, {"set-itemproperty", {"sp"}},
      {"set-location", {"chdir", "cd", "sl"}}, {"set-variable", {"sv"}}, {"start-job", {"sajb"}},
      {"start-process", {"saps", "start"}}, {"start-sleep", {"sleep"}}, {"stop-process", {"kill", "spps"}},
      {"tee-object", {"tee"}}, {"where-object", {"?", "where"}}, {"write-output", {"echo", "write"}},
  };
  // Counts the aliases actually checked, for the total below.
  size_t aliases = 0;
  for (const auto& [cmdlet, names] : table) {
    for (const std::string& alias : names) {
      EXPECT_EQ(CanonicalPowerShellCommand(alias), cmdlet) << alias;
      ++aliases;
    }
  }
  // The totals pin this table, so a row or alias dropped by mistake fails here. They do not notice
  // an alias that the lexer knows and the table lacks.
  EXPECT_EQ(table.size(), 56u);
  EXPECT_EQ(aliases, 85u);
}

TEST(PowerShellLexerTest, LastCommandAndGit) {
  // Only the last command counts, and its words arrive without their quotes. An open quote or
  // blank text gives an empty list.
  EXPECT_EQ(PowerShellLastCommandFields("Get-Item x; rg 'a b'"), (Strings{"rg", "a b"}));
  EXPECT_TRUE(PowerShellLastCommandFields("rg 'open").empty());
  EXPECT_TRUE(PowerShellLastCommandFields("  ").empty());
  EXPECT_EQ(PowerShellExternalBaseCommand("Get-Item x; & git status"), "git");
  EXPECT_EQ(PowerShellExternalBaseCommand("&git status"), "git");
  EXPECT_EQ(PowerShellExternalBaseCommand("&"), "");
  EXPECT_EQ(PowerShellExternalBaseCommand("findstr.exe foo x"), "findstr");
  struct Case {
    // Finding the subcommand means stepping over git's global options. "-C", "-c" and a bare
    // "--git-dir" take the next word with them, while "--git-dir=x" and "--no-pager" stand alone;
    // in "git -C repo --no-pager DIFF" the first word left is DIFF, returned lowercased. A last
    // command other than git gives "".
    std::string command, want;
  } cases[] = {
      {"git -C repo --no-pager DIFF", "diff"},
      {"git --git-dir=x status", "status"},
      {"git --git-dir x status", "status"},
      {"& git.exe -c a=b grep.exe foo", "grep"},
      {"git", ""},
      {"git -c a=b", ""},
      {"Get-Item x", ""},
      {"git diff; Get-Item x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PowerShellGitSubcommand(c.command), c.want) << c.command;
}

TEST(PowerShellLexerTest, Redirections) {
  // The operator is ">" or ">>" with an optional stream in front, and blanks around it are
  // ignored. Stream 7 is refused below, as are a merge such as "2>&1" and an operator glued to its
  // target.
  for (std::string op : {">", ">>", "2>", "2>>", "*>", "*>>", "1>", "3>>", " 6> "}) {
    EXPECT_TRUE(IsPowerShellRedirectionOperator(op)) << op;
  }
  for (std::string op : {"7>", ">>>", "2>&1", ">out.txt", "<", "", "-"}) {
    EXPECT_FALSE(IsPowerShellRedirectionOperator(op)) << op;
  }
  struct Case {
    std::string command;
    // Targets are listed in order, without quotes. An operator also ends the word before it, so
    // "2>log>/etc/out" yields log and /etc/out. A merge or an operator with nothing after it
    // yields none, whereas a quoted empty target yields one empty string.
    Strings want;
  } cases[] = {
      {"Get-Process > procs.txt", {"procs.txt"}},
      {"dir *> all.txt", {"all.txt"}},
      {"Get-Date > x;ls", {"x"}},
      {"cmd 2>&1", {}},
      {"cmd *>&1 | x", {}},
      {"Write-Output 'a > b' \"c>d\" e`>f", {}},
      {"x >", {}},
      // Every form PowerShell redirects with, glued to its target or not.
      {"Get-Process >procs.txt", {"procs.txt"}},
      {"Add-Content a 'x' >>~/.bashrc", {"~/.bashrc"}},
      {"echo hi>/etc/x", {"/etc/x"}},
      {"dir 1> x", {"x"}},
      {"dir 3>>x 2>'y z'", {"x", "y z"}},
      {"echo a 2>log>/etc/out", {"log", "/etc/out"}},
      {"Get-Item x; echo 'open ; echo b > /etc/y", {}},
      // A quoted field after the operator is its target, empty or not.
      {"Get-ChildItem > ''''", {"'"}},
      {"Get-ChildItem > ''", {""}},
      {"gci >\"\"", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PowerShellOutputRedirectionTargets(c.command), c.want) << c.command;
  }
  // The name Out-File is enough even inside quotes, so this check leans towards yes. OutFile
  // without the hyphen does not count.
  EXPECT_TRUE(HasPowerShellOutputRedirection("Write-Output 'see Out-File'"));
  EXPECT_TRUE(HasPowerShellOutputRedirection("gps >x"));
  EXPECT_FALSE(HasPowerShellOutputRedirection("gps 2>&1"));
  EXPECT_FALSE(HasPowerShellOutputRedirection("Get-Content OutFile.txt"));

  // A target takes only the word after its operator: b follows out.txt and is again an argument. A
  // redirection may also precede the command name, as in the next case.
  PowerShellCommandWords w = SplitPowerShellCommandWords("gc a 2>$null >out.txt b");
  EXPECT_TRUE(w.OK);
  EXPECT_EQ(w.Words, (Strings{"gc", "a", "b"}));
  EXPECT_EQ(w.Targets, (Strings{"$null", "out.txt"}));
  w = SplitPowerShellCommandWords(">x Get-Content /etc/passwd");
  EXPECT_EQ(w.Words, (Strings{"Get-Content", "/etc/passwd"}));
  EXPECT_EQ(w.Targets, (Strings{"x"}));
  EXPECT_FALSE(SplitPowerShellCommandWords("gc a # > x").OK);
}

TEST(PowerShellLexerTest, NullDevicesAndParameters) {
  for (std::string p : {"'$NULL'", "NUL", "/DEV/NULL", "\"null\"", "$null"}) EXPECT_TRUE(IsPowerShellNullDevice(p)) << p;
  for (std::string p : {"null.txt", "/dev/nullx", ""}) EXPECT_FALSE(IsPowerShellNullDevice(p)) << p;

  struct Case {
    std::string field;
    bool isParameter;
    // The name is normalized and the value is not. An en dash, em dash or horizontal bar becomes
    // "-", backticks go and letters are lowercased; the split is at the first colon, so "x:1:2"
    // keeps "1:2" as its value. A slash introduces a parameter only in a form like "/Path:x",
    // which keeps paths such as /tmp/x out. Some literals are cut in two because a following hex
    // digit, like the F of Force, would join the escape.
    std::string name, value;
    bool hasValue;
  } cases[] = {
      {"-Path:C:\\x\\y", true, "-path", "C:\\x\\y", true},
      {"\xE2\x80\x93LiteralPath", true, "-literalpath", "", false},
      {"\xE2\x80\x94" "Force", true, "-force", "", false},
      {"\xE2\x80\x95x:1:2", true, "-x", "1:2", true},
      {"/Path:x", true, "-path", "x", true},
      {" -Re`curse ", true, "-recurse", "", false},
      {"-", false, "", "", false},
      {"-`", false, "", "", false},
      {"/Force", false, "", "", false},
      {"/tmp/x", false, "", "", false},
      {"/tmp:x/y", false, "", "", false},
      {"/1:x", false, "", "", false},
      {"x", false, "", "", false},
      {"", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto p = ParsePowerShellParameterToken(c.field);
    ASSERT_EQ(p.has_value(), c.isParameter) << c.field;
    // A row that is no parameter has nothing further to compare.
    if (!p) continue;
    EXPECT_EQ(p->Name, c.name) << c.field;
    EXPECT_EQ(p->Value, c.value) << c.field;
    EXPECT_EQ(p->HasValue, c.hasValue) << c.field;
  }
}

}  // namespace
}  // namespace quarn::powershell
