#pragma once

// A fake `pwsh` for the PowerShell tool's tests: a bash script that takes
// its script from "-Command" (or "-EncodedCommand"), the status path from
// the wrapper's `Out-File -FilePath '<p>'`, runs the user's lines through a
// tiny protocol and, unless a line ended the run early, writes
// {"exitCode":N,"finalCwd":"…"} into the status file as the wrapper would.
//
// One statement per line ("; " also separates):
//   Write-Output TEXT     TEXT on standard output
//   Write-Error TEXT      TEXT on standard error; the statement failed
//   exit N                ends at once with status N; the status file stays empty
//   status N              the exit code the status file reports
//   native N              a native program that exited with N
//   Start-Sleep N         sleeps N seconds (also "sleep N")
//   ticks N MS            N lines "tick I", one every MS milliseconds
//   bytes N               N bytes of "x" on standard output, no line feed
//   daemon N              a grandchild left behind holding both pipes for N seconds
//   Set-Location DIR      changes the directory ("cd DIR" too)
//   New-Item PATH         creates an empty file PATH
//   Get-Date / anything else: "Get-Date" prints a date; an unknown word
//                         prints "not recognized" on standard error and fails
//
// When FAKE_PWSH_LOG is set, each start appends to that file one line
// "argv: <args joined by |>", one "status-before: <empty|missing|full>"
// and one "pid: <its pid, also its process group>".

#include <string>
#include <string_view>

namespace quarn::testing {

// Writes the fake as |directory|/|name| (mode 0755) and gives its path.
std::string WriteFakePwsh(const std::string& directory, std::string_view name = "pwsh");

}  // namespace quarn::testing
