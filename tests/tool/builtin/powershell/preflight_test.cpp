/*
 * Sends whole commands through the preflight and compares the exact reason given for a rejection.
 * Two layers can reject: structured checks that look at parsed commands, and after them a numbered
 * table of rules over the text. The first hit supplies the reason, so the tables here pin the
 * order as well as the rules. "Start-Job -FilePath job.ps1" gets the structured reason, and the
 * same command with an open quote gets that of row 18. The last test covers the parameter helpers
 * by themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "tool/builtin/powershell/judgement.h"
#include "tool/builtin/powershell/judgement_internal.h"

namespace quarn::powershell {
namespace {

// The preflight's reason, or "" when the command passes.
std::string preflightReason(std::string_view command) {
  // A success carries no reason. A rejection holds a message with a fixed prefix, which is checked
  // and cut off so that the tables list only the part that differs.
  auto r = ValidatePowerShell(command);
  if (r) return "";
  const std::string prefix = "Command rejected by PowerShell safety preflight: ";
  const std::string& message = r.error().message();
  // This has to be EXPECT: the ASSERT macros return without a value and so do not compile in a
  // function that returns a string.
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  return message.substr(prefix.size());
}

TEST(PowerShellPreflightTest, EveryRuleFiresWithItsReason) {
  // Commands that reach the table: the structured checks skip a segment
  // with an open quote, so those rows are shown through one.
  struct Case {
    // The rule the command is meant to reach, used only in the failure text. Rows 1 to 32 each
    // appear at least once. Order shows where rules overlap: "powershell -enc x" starts a nested
    // PowerShell just as "pwsh -c x" does, but must be reported under 7 and not 17. A change in
    // the order of the rules can therefore fail rows whose own rule was not touched.
    int row;
    std::string command, reason;
  } cases[] = {
      {1, "iex $code", "Invoke-Expression can execute arbitrary code"},
      {1, "Invoke-Expression 'x'", "Invoke-Expression can execute arbitrary code"},
      {2, "echo \"$(whoami)", "subexpressions can hide command execution"},
      {3, "Write-Output \"hi $HOME\"", "expandable strings can interpolate variables or commands"},
      {3, "Write-Output \"a`\"b\n$env:x\"", "expandable strings can interpolate variables or commands"},
      {4, "Get-Process @args", "PowerShell splatting obscures arguments"},
      {5, "git --% status", "PowerShell stop-parsing token prevents static validation"},
      {6, "$x.ToString()", ".NET member invocation cannot be statically validated"},
      {7, "powershell -enc x", "encoded command parameter obscures intent"},
      {7, "pwsh -EncodedCommand x", "encoded command parameter obscures intent"},
      {7, "cmd /c pwsh \xE2\x80\x93" "enco x", "encoded command parameter obscures intent"},
      {7, "cmd /c pwsh /EncodedC x", "encoded command parameter obscures intent"},
      {8, "Start-BitsTransfer -Source a", "PowerShell download utility can fetch remote files"},
      {9, "certutil.exe -f -urlcache http://x a", "certutil URL cache can download remote files"},
      {10, "bitsadmin /transfer j http://x a", "bitsadmin transfer can download remote files"},
      {11, "Start-Process notepad -Verb: 'RunAs' 'x", "Start-Process -Verb RunAs requests elevation"},
      {12, "Start-Process pwsh.exe 'x", "Start-Process launches a nested PowerShell process which cannot be validated"},
      {13, "New-PSSession srv 'x", "Invoke-Command or remote sessions cannot be statically validated"},
      {14, "New-Object \xE2\x80\x93" "ComObject x 'y", "New-Object -ComObject exposes COM automation"},
      {15, "New-Object System.Net.WebClient",
       "New-Object instantiates a .NET type outside the constrained-language allowlist"},
      {16, "Add-Type -TypeDefinition x", "Add-Type can compile and load arbitrary code"},
      {17, "pwsh -c x", "nested PowerShell process cannot be statically validated"},
      {17, "Get-Date; powershell.exe x", "nested PowerShell process cannot be statically validated"},
      {18, "Start-Job -FilePath job.ps1 'x", "script file execution via -FilePath cannot be statically validated"},
      {19, "gci | % -MemberName Name 'x", "ForEach-Object -MemberName invokes methods by string name"},
      {20, "& $cmd", "dynamic command invocation cannot be statically validated"},
      {21, "[System.Reflection.Assembly]::Load($b)", "dangerous .NET type access is not allowed"},
      {22, "[adsi]'LDAP://x'", "Active Directory or WMI type accelerator can perform remote binds"},
      {23, "[scriptblock]::Create('x')", "ScriptBlock creation can execute dynamic PowerShell code"},
      {24, "Set-ExecutionPolicy Bypass", "ExecutionPolicy changes are not allowed from the SDK shell"},
      {25, "Read-Host 'name'", "PowerShell interactive prompts cannot run non-interactively"},
      {26, "ii report.html", "Invoke-Item opens files with the default handler and may execute code"},
      {27, "Register-ScheduledTask -TaskName x", "scheduled task creation or modification is a persistence primitive"},
      {28, "schtasks /create /tn x", "schtasks create/change modifies scheduled tasks"},
      {29, "Import-Module m", "module or script loading can execute arbitrary code"},
      {30, "Set-Alias ls rm", "alias or variable mutation can affect future command resolution"},
      {31, "Invoke-CimMethod -ClassName x", "WMI/CIM method invocation can spawn arbitrary processes"},
      {32, "$env:PATH = 'x'", "PowerShell environment variable mutation is not allowed"},
      {32, "Remove-Item env:FOO", "PowerShell environment variable mutation is not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(preflightReason(c.command), c.reason) << "row " << c.row << ": " << c.command;
}

TEST(PowerShellPreflightTest, StructuredChecksComeFirst) {
  struct Case {
    // An empty reason means the command passes. Several rows come in pairs that mark a boundary:
    // "% Name" is rejected but "% { $_.Name }" passes, "-Com" is taken for -ComObject but "-Co" is
    // not, and Register-EngineEvent is rejected only with a script block. RunAs counts even when
    // it is not the word right after -Verb. The job reasons repeat the command word as typed,
    // which is why one says sajb.
    std::string command, reason;
  } cases[] = {
      {"Get-Date", ""},
      {"Get-ChildItem | Sort-Object Name", ""},
      {"Get-ChildItem | % Name", "ForEach-Object positional string argument binds to -MemberName and invokes methods by name"},
      {"Get-ChildItem | % { $_.Name }", ""},
      {"Start-Process notepad -Verb RunAs", "Start-Process -Verb RunAs requests elevation"},
      {"saps notepad -v:runas", "Start-Process -Verb RunAs requests elevation"},
      {"start x -Verb Open y RunAs", "Start-Process -Verb RunAs requests elevation"},
      {"Start-Process C:\\PS\\pwsh.exe -ArgumentList x",
       "Start-Process launches a nested PowerShell process which cannot be validated"},
      {"New-Object -Com Shell.Application", "New-Object -ComObject exposes COM automation"},
      {"New-Object \xE2\x80\x94" "ComObject x", "New-Object -ComObject exposes COM automation"},
      {"New-Object -Co Shell.Application", ""},
      {"icm -ScriptBlock { hostname }", "Invoke-Command or remote sessions cannot be statically validated"},
      {"Enter-PSSession srv", "Invoke-Command or remote sessions cannot be statically validated"},
      {"Start-Job -FilePath job.ps1", "Start-Job with positional string or -FilePath executes an arbitrary script file"},
      {"Start-ThreadJob { 1 }", "Start-ThreadJob contains script block that may execute arbitrary code"},
      {"sajb ./build.ps1", "sajb with positional string or -FilePath executes an arbitrary script file"},
      {"Register-EngineEvent x -Action { y }", "Register-EngineEvent contains script block that may execute arbitrary code"},
      {"Register-EngineEvent x", ""},
      // A Start-Process check that finds nothing leaves the later checks.
      {"Start-Process notepad; icm x", "Invoke-Command or remote sessions cannot be statically validated"},
  };
  for (const auto& c : cases) EXPECT_EQ(preflightReason(c.command), c.reason) << c.command;
}

TEST(PowerShellPreflightTest, Parameters) {
  // Blanks and the backtick go, the slash becomes "-" and the name is lowercased, while the value
  // keeps its capitals. Callers therefore have to compare the value without regard to case, as the
  // "-v:runas" row above requires.
  auto p = normalizedPowerShellParameter(" /Ve`rb:RunAs ");
  EXPECT_EQ(p.Name, "-verb");
  EXPECT_EQ(p.Value, "RunAs");
  EXPECT_TRUE(p.HasValue);
  // The literal is split because F is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(normalizedPowerShellParameter("\xE2\x80\x95" "File").Name, "-file");
  // An empty name is how this helper reports a word that is no parameter.
  EXPECT_EQ(normalizedPowerShellParameter("x").Name, "");
  // An abbreviation is a prefix of the full name in any case, with at least one letter after the
  // dash. "-verbs" fails because it is longer than "-verb".
  EXPECT_TRUE(powerShellParameterAbbreviationMatches("-v", "-verb"));
  EXPECT_TRUE(powerShellParameterAbbreviationMatches("-F", "-FilePath"));
  EXPECT_FALSE(powerShellParameterAbbreviationMatches("-", "-verb"));
  EXPECT_FALSE(powerShellParameterAbbreviationMatches("-verbs", "-verb"));
}

}  // namespace
}  // namespace quarn::powershell
