/*
 * Checks how a PowerShell command text is judged before and after it runs: which permission rules
 * match it, whether it only reads, whether acceptEdits mode lets it pass, and what its exit code
 * means. Most tests walk a table of texts with the expected verdict. The rule matcher's last
 * argument picks the reading: false is the allow reading, where the rule must cover each
 * statement, and true is the deny reading, where one covered statement is enough. A text the lexer
 * cannot read leans to the strict side in both: deny rules match it and allow rules do not. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/builtin/powershell/judgement.h"
#include "tool/builtin/powershell/judgement_internal.h"

namespace quarn::powershell {
namespace {

TEST(PowerShellRulesTest, Candidates) {
  using Strings = std::vector<std::string>;
  // A blank command yields no candidates at all, not one empty candidate that a broad rule could
  // match.
  EXPECT_TRUE(powerShellPermissionCandidates("  ", true).empty());
  // The typed text comes first, then the same text with the alias resolved. Arguments keep their
  // case; only the name is rewritten.
  EXPECT_EQ(powerShellPermissionCandidates("gci -Recurse", false), (Strings{"gci -Recurse", "get-childitem -Recurse"}));
  // With the flag set the text is also split. The whole text leads, then each statement follows
  // with its resolved name in lower case, and after that the typed alias if it differs. Quotes are
  // dropped from arguments, so `ri 'a b'` gives `remove-item a b` and `ri a b`.
  EXPECT_EQ(powerShellPermissionCandidates("Get-Date; ri 'a b'", true),
            (Strings{"Get-Date; ri 'a b'", "get-date", "remove-item a b", "ri a b"}));
  // Each form once, the first spelling kept.
  EXPECT_EQ(powerShellPermissionCandidates("get-date", true), (Strings{"get-date"}));
  // Duplicates are found without regard to case: the resolved form `get-date` equals `GET-DATE`,
  // so it is not added and the typed spelling stays.
  EXPECT_EQ(powerShellPermissionCandidates("GET-DATE", false), (Strings{"GET-DATE"}));
}

// A blank rule matches even an empty command. `git:*` is a prefix that must end at a word end, so
// it takes `git` and `GIT status` but not `gitk`. `git *` takes the bare `git` too, and `\*`
// stands for a literal star.
TEST(PowerShellRulesTest, RuleMatching) {
  struct Case {
    std::string command, rule;
    // For `Get-Date; ri x` and the rule `ri:*`, true gives a match because one statement fits,
    // while false gives none because `Get-Date` stays uncovered.
    bool includeRaw, want;
  } cases[] = {
      {"", "", false, true},
      {"anything", " ", true, true},
      {"", "git:*", true, false},
      {"gci -Recurse", "Get-ChildItem:*", false, true},
      {"GET-CHILDITEM", "Get-ChildItem:*", false, true},
      {"gci", "Get-ChildItem", false, true},
      {"dir", "Get-ChildItem", false, true},
      {"git", "git:*", false, true},
      {"GIT status", "git:*", false, true},
      {"gitk", "git:*", false, false},
      {"git push origin --force", "git * --force", false, true},
      {"git push", "git * --force", false, false},
      {"git", "git *", false, true},
      {"git status", "git *", false, true},
      {"GIT STATUS", "git *", false, true},
      {"echo *", "echo \\*", false, true},
      {"echo x", "echo \\*", false, false},
      {"Get-ChildItem | Sort-Object Name", "Get-ChildItem:*", false, false},
      {"Get-ChildItem; Remove-Item x", "Get-ChildItem:*", false, false},
      {"Get-ChildItem | Sort-Object Name", "Get-ChildItem:*", true, true},
      {"Get-ChildItem; Remove-Item x", "Get-ChildItem:*", true, true},
      {"git add .; git commit -m x", "git:*", false, true},
      {"Get-Date; ri x", "Remove-Item:*", true, true},
      {"Get-Date; ri x", "ri:*", true, true},
      {"Get-Date; ri x", "ri:*", false, false},
      // "&&" and "&" separate commands: an allow rule for the first one
      // covers none of the others, and a deny rule sees them.
      {"git status && Remove-Item -Recurse -Force ~", "git:*", false, false},
      {"git status && Remove-Item -Recurse -Force ~", "Remove-Item:*", true, true},
      {"git status & rm -r ~", "Remove-Item:*", true, true},
      {"git log 2>&1", "git:*", false, true},
      // What the lexer cannot read matches every deny rule and no allow rule.
      {"git log 'a`' ; Remove-Item -Recurse / ; # '", "git:*", false, false},
      {"git log 'a`' ; Remove-Item -Recurse / ; # '", "Remove-Item:*", true, true},
      {"git status # it's\nRemove-Item -Recurse ~ # '", "git:*", false, false},
      {"git status # note", "Stop-Process:*", true, true},
      {"git log 'open", "git:*", false, false},
      {"git log <# x #>", "*", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PowerShellRuleMatchesCommand(c.command, c.rule, c.includeRaw), c.want)
        << c.command << " / " << c.rule << " / " << c.includeRaw;
  }
  // Blanks around the candidate and differences in case do not count.
  EXPECT_TRUE(powerShellRuleMatchesCandidate(" Git Status ", "git status"));
  // A semicolon does not end the word: after the prefix `git` the candidate must stop or go on
  // with a space.
  EXPECT_FALSE(powerShellRuleMatchesCandidate("git;x", "git:*"));
  // A prefix rule with nothing before the colon matches nothing, unlike the blank rule above.
  EXPECT_FALSE(powerShellRuleMatchesCandidate("x", ":*"));
  EXPECT_FALSE(powerShellRuleMatchesCandidate(" ", "*"));
}

// Commands that run what their words do not spell: a string, a script
// block, a subexpression, a call through a variable or an expression, a
// process, a .NET member, another shell. Every deny rule covers them, no
// allow rule does, none is read-only.
TEST(PowerShellRulesTest, CodeHandedToRunLaterMatchesEveryDenyRule) {
  // Aliases such as `iex`, `icm`, `saps` and `sal` stand beside the full names because both
  // spellings run the same command. In the entry with U+201C and U+201D, those quotes enclose a
  // plain apostrophe. Read as ordinary letters, they would leave the two apostrophes to pair up
  // and hide `Remove-Item x` inside a string.
  const std::vector<std::string> dynamic = {
      "Invoke-Expression 'Remove-Item x'",
      "iex 'Remove-Item x'",
      "'Remove-Item x' | iex",
      "pwsh -EncodedCommand UgBlAG0AbwB2AGUALQBJAHQAZQBtACAAeAA=",
      "powershell -enc UgBlAG0AbwB2AGUALQBJAHQAZQBtACAAeAA=",
      "pwsh.exe -NoProfile -Command 'Remove-Item x'",
      "& { Remove-Item x }",
      "&{ri x}",
      "Invoke-Command -ScriptBlock {Remove-Item x}",
      "icm -ScriptBlock $sb",
      "$c = 'Remove-Item'; & $c x",
      "&$c x",
      ". $c x",
      "& \"Remove-$x\" y",
      "& ('Remove'+'-Item') x",
      "& (Get-Command Remove-Item) x",
      "Start-Process pwsh -ArgumentList 'x'",
      "saps cmd '/c del x'",
      "[System.IO.File]::Delete('x')",
      "[IO.Directory]::Delete(\"d\", $true)",
      "$f.Delete()",
      "cmd /c del x",
      "cmd.exe /c rd /s /q d",
      "bash -c 'rm x'",
      "python3 -c 'import os'",
      "(New-Object Net.WebClient).DownloadFile('http://127.0.0.1/x', 'y')",
      "New-Object System.Net.WebClient",
      "Add-Type -TypeDefinition 'public class X {}'",
      "Get-Content (Remove-Item x)",
      "Get-ChildItem | Get-Item -Path {Remove-Item x}",
      "Get-Content \"$(Remove-Item x)\"",
      "Get-Content @(Remove-Item x)",
      "Get-Content -Path:(ri x)",
      "Get-ChildItem | ForEach-Object { Remove-Item $_ }",
      "Get-ChildItem | % Delete",
      "Set-Alias ls Remove-Item; ls x",
      "New-Item -Path function:\\ls -Value 'Remove-Item x'",
      "Import-Module ./tools.psm1",
      "function f { Remove-Item x }; f",
      "$x = Remove-Item y",
      "sal g Remove-Item; g x",
      "Remove-Item x; r 1",
      // Typographic quotes end a quoted run: three statements.
      "Get-Content \u201C'\u201D ; Remove-Item x ; \u201C'\u201D",
      "Get-Content 'a\u2019; Remove-Item x; \u2019'",
  };
  for (const std::string& command : dynamic) {
    EXPECT_TRUE(PowerShellRuleMatchesCommand(command, "Remove-Item:*", true)) << command;
    // None of the texts contains this name, so a match here comes from the text being unreadable
    // and not from a word found in it.
    EXPECT_TRUE(PowerShellRuleMatchesCommand(command, "Invoke-WebRequest:*", true)) << command;
    EXPECT_FALSE(IsReadOnlyPowerShellCommand(command)) << command;
    // Builds an allow rule from the command's own first word, `iex:*` for `iex 'Remove-Item x'`.
    // Without a space, as in `$f.Delete()`, find returns npos and substr takes the whole text.
    const std::string first = command.substr(0, command.find(' '));
    EXPECT_FALSE(PowerShellRuleMatchesCommand(command, first + ":*", false)) << command;
    // Several entries start with Get-Content, such as `Get-Content (Remove-Item x)`: the allowed
    // outer name must not carry the inner command with it.
    EXPECT_FALSE(PowerShellRuleMatchesCommand(command, "Get-Content:*", false)) << command;
  }
  // The mode lets plain file edits pass, but here the paths to delete come from a command run in
  // parentheses.
  EXPECT_FALSE(PermissionModeAllowsPowerShellCommand("Remove-Item (Get-ChildItem ~ -Recurse)", "acceptEdits"));
  // Literals that only look alike stay readable.
  for (std::string command : {"Get-Content 'a(1).txt'", "Get-Content 'a{b}'", "Write-Output 'x $(y)'",
                              "Get-ChildItem -Filter '*.txt'", "Get-ChildItem $HOME", "Select-String -Pattern 'a::b' f",
                              "Get-Content \u2018it\u2019\u2019s\u2019", "git log --format='%H (%s)'"}) {
    // If these counted as unreadable, deny rules would hit ordinary commands. A single-quoted
    // `$(y)` is not expanded, and a doubled closing quote is an escaped one, so the typographic
    // `it's` is a single field.
    EXPECT_FALSE(PowerShellRuleMatchesCommand(command, "Remove-Item:*", true)) << command;
  }
  EXPECT_TRUE(IsReadOnlyPowerShellCommand("Get-Content 'a(1).txt'"));
  // A redirection to a quoted field writes a file, whatever its text.
  EXPECT_FALSE(IsReadOnlyPowerShellCommand("Get-ChildItem > ''''"));
  EXPECT_FALSE(IsReadOnlyPowerShellCommand("Get-ChildItem > ''"));
}

// A command name that is a path runs the file there, a script name its
// script, a module-qualified name that module's command, and a name with a
// dash other than the hyphen-minus a command no rule spells: each runs what
// the rules cannot read, as does a redirection to a target that is not a
// plain literal.
TEST(PowerShellRulesTest, CommandNamesThatAreNotPlainNamesMatchEveryDenyRule) {
  // The names with other dashes, or with U+0435 in place of the Latin e, look like Remove-Item but
  // differ from it byte for byte. Comparing names would let them slip past a deny rule, so they
  // have to count as unreadable.
  const std::vector<std::string> unreadable = {
      "& 'Microsoft.PowerShell.Management\\Remove-Item' V",
      ". 'Microsoft.PowerShell.Management\\Remove-Item' V",
      "&'Microsoft.PowerShell.Management\\Remove-Item' V",
      "Microsoft.PowerShell.Management\\Remove-Item V",
      "& \"Microsoft.PowerShell.Management\\ri\" V",
      ". ./s.ps1",
      "& ./s.ps1",
      "./s.ps1",
      ".\\s.ps1 -Force",
      "& .\\s.ps1",
      "s.ps1",
      "& 's.ps1'",
      "tools.cmd",
      "Remove\u2013Item V",
      "Remove\u2014Item V",
      "Remove\u2015Item V",
      "& 'Remove\u2013Item' V",
      "Remove\u2010Item V",
      "R\u0435move-Item V",
      "/usr/bin/Get-Content x",
      "./Get-ChildItem",
      ".\\Get-Content x",
      "C:\\Windows\\System32\\whoami.exe",
      "& 'C:\\Program Files\\Git\\bin\\git.exe' status",
      "function:Remove-Item V",
      "& ''",
      "&",
      "Get-ChildItem > ''''",
      "Get-ChildItem > ''",
      "Get-ChildItem > \"$env:TEMP\\x\"",
      "Get-ChildItem > 'a''b'",
      "Get-ChildItem 2> `$x",
      "Get-Date >> 'x;y'",
  };
  for (const std::string& command : unreadable) {
    EXPECT_TRUE(PowerShellRuleMatchesCommand(command, "Remove-Item:*", true)) << command;
    EXPECT_TRUE(PowerShellRuleMatchesCommand(command, "Invoke-WebRequest:*", true)) << command;
    EXPECT_FALSE(IsReadOnlyPowerShellCommand(command)) << command;
    // Some entries begin with Get-ChildItem itself; the redirection target alone takes them out of
    // reach of this allow rule.
    EXPECT_FALSE(PowerShellRuleMatchesCommand(command, "Get-ChildItem:*", false)) << command;
    EXPECT_FALSE(PowerShellRuleMatchesCommand(command, "Get-Content:*", false)) << command;
    // Even the bare star, used as an allow rule, does not cover them.
    EXPECT_FALSE(PowerShellRuleMatchesCommand(command, "*", false)) << command;
  }
  // Plain names and plain targets stay readable.
  for (std::string command : {"Get-ChildItem > out.txt", "Get-Date > $null", "git.exe status", "GIT.EXE log",
                              "Get-Content x 2>&1", "Get-ChildItem > logs/out.txt", "Get-Process > 'a b.txt'",
                              "Get_Thing x", "ls"}) {
    // The limits are narrow: `git.exe` is a plain name while `tools.cmd` and `s.ps1` are not, and
    // the quoted target `'a b.txt'` is plain while `'a''b'` is not.
    EXPECT_FALSE(PowerShellRuleMatchesCommand(command, "Invoke-WebRequest:*", true)) << command;
  }
  // Readable does not mean read-only: an allow rule may cover a redirection to a plain target, yet
  // `Get-Date > now.txt` fails the read-only check below.
  EXPECT_TRUE(PowerShellRuleMatchesCommand("Get-ChildItem > out.txt", "Get-ChildItem:*", false));
  EXPECT_TRUE(IsReadOnlyPowerShellCommand("Get-ChildItem"));
  EXPECT_TRUE(IsReadOnlyPowerShellCommand("Get-Content x"));
}

// Each statement and each pipeline stage has to be a permitted edit, so `| Out-Null` is already
// too much. The mode name is compared exactly, and an empty command is refused.
TEST(PowerShellRulesTest, AcceptEdits) {
  struct Case {
    std::string command, mode;
    // In the last row PowerShell ends the comment at the newline and would run `bash`. Taking the
    // apostrophe after `#` for an opening quote would swallow that line.
    bool want;
  } cases[] = {
      {"Set-Content a.txt x; ac b.txt y", "acceptEdits", true},
      {"del old.txt; Set-Content new.txt x", "acceptEdits", true},
      {"Clear-Content a", "acceptEdits", true},
      {"Set-Content a.txt x | Out-Null", "acceptEdits", false},
      {"Set-Content a.txt x", "acceptedits", false},
      {"Set-Content a.txt x", "default", false},
      {"Set-Content a.txt 'x", "acceptEdits", false},
      {"", "acceptEdits", false},
      {"Set-Content a x && bash evil.sh", "acceptEdits", false},
      {"Set-Content a x & bash evil.sh", "acceptEdits", false},
      {"Set-Content a x # '\nbash evil.sh '", "acceptEdits", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionModeAllowsPowerShellCommand(c.command, c.mode), c.want) << c.command << " / " << c.mode;
  }
}

TEST(PowerShellRulesTest, ReadOnly) {
  for (std::string command : {"Get-ChildItem -Recurse", "gps | Sort-Object CPU | Select-Object -First 5",
                              "Get-Content a.txt | Measure-Object", "Write-Output hi", "Get-ChildItem -Recurse -OutVariable x",
                              "Get-Content a.txt -OutVariable:x", "Get-Process 2>&1", "Select-Object -Property:Name"}) {
    // `2>&1` merges two streams and writes no file, so it passes, whereas `1> x` in the next list
    // does not.
    EXPECT_TRUE(IsReadOnlyPowerShellCommand(command)) << command;
  }
  for (std::string command :
       {"Get-Date > now.txt", "Get-Content x | Out-File y", "Select-Object -Property {$_.Name}", "Get-Item \\\\srv\\share",
        "[Math]::Sqrt(4)", "$a = 1", "Get-Process @p", "Stop-Process -Id 1", "", "Get-ChildItem -OutVariable x",
        "Get-ChildItem -ov x", "Get-Date >now.txt", "Get-Process 1> x", "Get-ChildItem && Remove-Item x",
        "Get-ChildItem & Stop-Process 1", "Get-Content a # x", "Get-Content 'a", "Write-Output -x:$y",
        "Get-Content a.txt | Select-Object -Property:[x]", "Get-Content http://x//y", "echo a\\\\b", "Get-Item --% x",
        "git log 2>&1 | Select-String x"}) {
    // The reasons differ: redirections and Out-File write, a script block runs code, `\\srv\share`
    // reaches another host, `@p` splats arguments the text does not show, and `--%` switches off
    // normal parsing. An empty command is not read-only either.
    EXPECT_FALSE(IsReadOnlyPowerShellCommand(command)) << command;
  }
  // The value behind a colon is examined in turn, so the variable is found two levels down: `-x:`,
  // then `-y:`, then `$z`.
  EXPECT_TRUE(powerShellOutputArgumentUnsafe("-x:-y:$z"));
  EXPECT_FALSE(powerShellOutputArgumentUnsafe("-x:-y"));
  EXPECT_FALSE(powerShellOutputArgumentUnsafe("  "));
  EXPECT_TRUE(powerShellReadCommandHasUnsafeFlag("get-content", {"-PipelineVariable", "p"}));
  EXPECT_FALSE(powerShellReadCommandHasUnsafeFlag("get-content", {"-OutVariable:x"}));
  EXPECT_FALSE(powerShellReadCommandHasUnsafeFlag("get-childitem", {"-ov", "x", "-RECURSE"}));
  // The command text holds two backslashes in a row; they raise concern even after a drive letter.
  EXPECT_TRUE(hasPowerShellSyncSecurityConcerns("Get-Item C:\\\\x"));
  EXPECT_TRUE(hasPowerShellSyncSecurityConcerns("$x += 1"));
  // The `//` after a scheme is not taken for a network path.
  EXPECT_FALSE(hasPowerShellSyncSecurityConcerns("Invoke-WebRequest https://example.test/a"));
  // An `@` inside a word is no splat; `@p` starts its word.
  EXPECT_FALSE(hasPowerShellSyncSecurityConcerns("user@example.test"));
}

// The last statement decides, since its code is the one left over: code 1 from `Get-Item x; rg
// foo` means no matches, but from `rg foo; Get-Item x` it is an error. Options before the git
// subcommand and an `.exe` suffix are skipped.
TEST(PowerShellRulesTest, ExitCodes) {
  struct Case {
    std::string command;
    int code;
    bool isError;
    // Robocopy codes are bit flags: bit 1 says files were copied, so 3 and 7 report copying and 2
    // does not, and from 8 up it is a failure. An error with an empty message, as for `grep x`
    // with 3, is intended and must not fall back to the general text.
    std::string message;
  } cases[] = {
      {"git diff", 1, false, "Differences found"},
      {"git -C repo diff", 1, false, "Differences found"},
      {"git diff", 0, false, ""},
      {"git diff", 2, true, "Command failed with exit code 2"},
      {"git grep foo", 2, true, ""},
      {"git grep foo", 1, false, "No matches found"},
      {"git grep foo", 0, false, ""},
      {"Get-Item x; rg foo", 1, false, "No matches found"},
      {"findstr.exe foo x", 1, false, "No matches found"},
      {"grep x", 3, true, ""},
      {"egrep x", 1, false, "No matches found"},
      {"rg x", -1, true, ""},
      {"robocopy a b", 0, false, "No files copied (already in sync)"},
      {"robocopy a b", 3, false, "Files copied successfully"},
      {"robocopy a b", 2, false, "Robocopy completed (no errors)"},
      {"robocopy a b", 7, false, "Files copied successfully"},
      {"robocopy a b", 8, true, ""},
      {"robocopy a b", -1, true, ""},
      {"Get-Item x", 1, true, "Command failed with exit code 1"},
      {"Get-Item x", 0, false, ""},
      {"git status", 1, true, "Command failed with exit code 1"},
      {"rg foo; Get-Item x", 1, true, "Command failed with exit code 1"},
      {"", -2, true, "Command failed with exit code -2"},
  };
  for (const auto& c : cases) {
    auto r = InterpretPowerShellExitCode(c.command, c.code);
    EXPECT_EQ(r.IsError, c.isError) << c.command << " " << c.code;
    EXPECT_EQ(r.Message, c.message) << c.command << " " << c.code;
  }
}

}  // namespace
}  // namespace quarn::powershell
