#pragma once

// Where PowerShell lives and how one command becomes a prepared process:
// fixed arguments, the user's script followed by a wrapper that writes its
// exit code and final directory as JSON into a status file of its own, the
// sandbox decision, and the outcome of the finished process.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/error/error.h"
#include "platform/process/process.h"
#include "protocol/jsonvalue/value.h"
#include "tool/builtin/bash/sandboxexec/execution.h"
#include "tool/builtin/bash/sandboxexec/options.h"
#include "tool/builtin/bash/sandboxexec/violations.h"
#include "tool/tool.h"

namespace quarn::powershell {

inline constexpr std::string_view kEditionPwsh = "pwsh";
inline constexpr std::string_view kEditionWindowsPowerShell = "windows-powershell";
inline constexpr std::string_view kUTF8OutputLine =
    "try { $OutputEncoding = [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false) } catch { }\n";

struct PowerShellResolution {
  std::string Edition;         // "pwsh" or "windows-powershell"
  std::string ExecutablePath;  // as found
  bool ModernSyntaxAvailable() const { return Edition == kEditionPwsh; }
};

// The edition of an executable path: its last element without a lower-case
// ".exe", lower-cased, "pwsh" gives "pwsh", anything else "windows-powershell".
std::string PowerShellEditionOfPath(std::string_view path);

// The search for PowerShell with replaceable file-system operations.
struct PowerShellLocator {
  std::optional<env::Map> Environment;  // its "PATH", when it has one, is searched
  // The platform's search on the process PATH (used without a map PATH).
  std::function<platform::Result<std::string>(std::string_view name)> SearchProcessPath;
  // The mode of a path (as stat gives it), nullopt when it cannot be had.
  std::function<std::optional<mode_t>(const std::string& path)> FileMode;
  std::function<platform::Result<std::string>(const std::string& path)> EvalSymlinks;

  // "pwsh" (a snap launcher gives way to a regular installation), then
  // "powershell"; "PowerShell executable not found" when neither is there.
  platform::Result<PowerShellResolution> Resolve() const;
  // One name on the map's PATH: only absolute directories are searched, so
  // neither an empty entry nor a relative one can pick up a program from
  // whatever directory the command later runs in.
  platform::Result<std::string> LookPath(std::string_view name) const;
};

// A locator with the platform's operations over a copy of |environment|
// (an empty map counts as absent).
PowerShellLocator DefaultPowerShellLocator(const std::optional<env::Map>& environment);
platform::Result<PowerShellResolution> ResolvePowerShellWithEnvironment(
    const std::optional<env::Map>& environment);
platform::Result<PowerShellResolution> ResolvePowerShell();

// "-NoProfile", "-NonInteractive", "-Command" and the script.
std::vector<std::string> CommandArguments(std::string_view script);
// The script behind the line that makes PowerShell write UTF-8, unless it
// already begins with that line (after blank lines).
std::string CommandWithUTF8Output(std::string_view script);
// The script followed by the five status lines that write to |statusPath|.
std::string WrapWithStatusFile(std::string_view script, std::string_view statusPath);
// |text| as a single-quoted PowerShell literal (inner quotes doubled).
std::string PowerShellSingleQuoted(std::string_view text);

struct CommandStatus {
  int ExitCode = 0;
  std::string FinalCWD;
};
// A status file's text: an optional byte-order mark, blanks around, one
// object with an integer "exitCode"; nullopt for anything else.
std::optional<CommandStatus> ParseCommandStatus(std::string_view text);

// A prepared process plan with its status file (already on disk, empty).
// Close runs once, from whichever owner calls it first.
class PreparedExecution {
 public:
  PreparedExecution(sandboxexec::ShellExecution plan, std::string workingDirectory, std::string statusPath);
  PreparedExecution(const PreparedExecution&) = delete;
  PreparedExecution& operator=(const PreparedExecution&) = delete;
  ~PreparedExecution();

  const sandboxexec::ShellExecution& Plan() const { return plan_; }
  const std::string& WorkingDirectory() const { return workingDirectory_; }
  const std::string& StatusPath() const { return statusPath_; }
  // The plan's program and arguments in the prepared directory, its exact
  // environment and extra files, in a process group of its own that is
  // killed at once on cancellation; standard input is the null device.
  platform::Command NewCommand() const;
  std::optional<CommandStatus> Status() const;
  sandboxexec::ViolationOptions SandboxViolationOptions(const tool::SandboxViolationHandler& handler) const;
  // The plan's clean-up, then removal of the status file.
  void Close();

 private:
  sandboxexec::ShellExecution plan_;
  std::string workingDirectory_;
  std::string statusPath_;
  std::once_flag closeOnce_;
};

// A new empty "quarn-powershell-status-*.json" in TMPDIR (else /tmp).
platform::Result<std::string> NewPowerShellStatusFile();

// |executable| runs the wrapped |script|; |command| (the model's text) is
// what the sandbox judges, |input| the call's input, |environment| the
// session's overrides. A failure leaves no status file behind.
platform::Result<std::shared_ptr<PreparedExecution>> PrepareExecution(
    const std::string& executable, std::string_view script, std::string_view command,
    const std::string& workingDirectory, const jsonvalue::Object& input,
    const std::optional<env::Map>& environment, const sandboxexec::Options& options);

struct ProcessOutcome {
  int ExitCode = 0;
  bool Failed = false;
  bool Interrupted = false;
};
// The wait error with a cancelled or expired context: -1, interrupted;
// another wait error: the process's own exit status (-1 for a signal);
// no wait error: the status's code, 0 without one.
ProcessOutcome ResolveProcessOutcome(const std::optional<platform::Error>& waitError,
                                     const std::optional<platform::Error>& contextError,
                                     const std::optional<CommandStatus>& status);

}  // namespace quarn::powershell
