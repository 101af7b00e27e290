/*
 * Finds a PowerShell executable, turns a script into a process plan and reads back how the run
 * ended. Resolve picks the path through the locator's replaceable callbacks. PrepareExecution
 * creates the status file first, because its path goes both into the wrapped script and into the
 * sandbox options, then builds arguments and environment and asks the sandbox layer for a plan.
 * The resulting PreparedExecution owns plan and file: the child writes the file, and Status must
 * read it before Close unlinks it. ResolveProcessOutcome then weighs the parsed status against the
 * wait and context errors.
 */
#include "tool/builtin/powershell/execution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "protocol/jsonvalue/accessors.h"
#include "protocol/jsonvalue/codec.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/sandboxexec/decision.h"
#include "tool/builtin/powershell/environment.h"

namespace quarn::powershell {
namespace {

constexpr std::string_view kSnapPrefix = "/snap/";
constexpr std::string_view kStatusPrefix = "quarn-powershell-status-";
constexpr std::string_view kStatusSuffix = ".json";

bool isExecutableFile(const PowerShellLocator& l, const std::string& path) {
  // Without a FileMode callback nothing counts as executable. One execute bit of the three is
  // enough: 0755 passes, 0644 does not.
  const auto mode = l.FileMode ? l.FileMode(path) : std::nullopt;
  return mode && !S_ISDIR(*mode) && (*mode & 0111) != 0;
}

// The call's options with the status file writable inside the sandbox, after
// the directories they already name.
sandboxexec::Options withStatusFileWritable(const sandboxexec::Options& options, const std::string& statusPath) {
  sandboxexec::Options out = options;
  out.AdditionalDirectories.push_back(statusPath);
  return out;
}

std::string resolvedOrSelf(const PowerShellLocator& l, const std::string& path) {
  if (!l.EvalSymlinks) return path;
  auto resolved = l.EvalSymlinks(path);
  // A failed or blank resolution falls back to the path itself, so the prefix tests in
  // nonSnapPowerShell still have something to look at.
  if (!resolved || platform::IsBlank(*resolved)) return path;
  return *resolved;
}

// A regular installation for a "pwsh" that leads into a snap.
std::optional<std::string> nonSnapPowerShell(const PowerShellLocator& l, const std::string& found) {
  // Both the path as found and its link target are tested, so a /usr/local/bin/pwsh that links to
  // /snap/bin/pwsh counts as a snap. The nullopt makes Resolve keep the path it found.
  if (!found.starts_with(kSnapPrefix) && !resolvedOrSelf(l, found).starts_with(kSnapPrefix)) return std::nullopt;
  for (const std::string candidate : {"/opt/microsoft/powershell/7/pwsh", "/usr/bin/pwsh"}) {
    const auto mode = l.FileMode ? l.FileMode(candidate) : std::nullopt;
    if (!mode || S_ISDIR(*mode)) continue;
    // A candidate can itself be a link into the snap, and taking it would only swap one launcher
    // for another.
    if (candidate.starts_with(kSnapPrefix) || resolvedOrSelf(l, candidate).starts_with(kSnapPrefix)) continue;
    return candidate;
  }
  return std::nullopt;
}

platform::Error notFound() { return platform::Error(std::string(kPowerShellNotFound)); }

}  // namespace

std::string PowerShellEditionOfPath(std::string_view path) {
  std::string base = platform::Base(platform::TrimSpace(path));
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  // The whole base name must match: "/usr/bin/pwsh" and "PWSH.exe" give "pwsh", while
  // "pwsh-preview" gives "windows-powershell".
  return platform::ToLower(base) == kEditionPwsh ? std::string(kEditionPwsh) : std::string(kEditionWindowsPowerShell);
}

platform::Result<std::string> PowerShellLocator::LookPath(std::string_view name) const {
  // The default iterator only gives both branches one type. The next test checks Environment
  // first, so that iterator is not compared with anything.
  const auto path = Environment ? Environment->find("PATH") : env::Map::const_iterator{};
  if (!Environment || path == Environment->end()) {
    if (!SearchProcessPath) return std::unexpected(notFound());
    return SearchProcessPath(name);
  }
  const std::string trimmed = platform::TrimSpace(name);
  if (trimmed.empty()) return platform::Fail("PowerShell executable name is empty");
  // A name with a separator is taken as a path and checked as it stands, without a search.
  if (trimmed.find_first_of("/\\") != std::string::npos) {
    if (isExecutableFile(*this, trimmed)) return trimmed;
    return std::unexpected(notFound());
  }
  // A PATH that is present but empty finds nothing, whereas a map without PATH falls back to the
  // process search above.
  if (path->second.empty()) return std::unexpected(notFound());
  size_t start = 0;
  for (;;) {
    // With "/usr/bin::bin:/opt" the loop tries /usr/bin and /opt and skips the empty entry and
    // "bin". The last entry has no colon after it, so it is searched before the loop breaks.
    const size_t colon = path->second.find(':', start);
    const std::string dir = path->second.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (platform::IsAbs(dir)) {
      const std::string candidate = platform::Join(dir, trimmed);
      if (isExecutableFile(*this, candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::unexpected(notFound());
}

platform::Result<PowerShellResolution> PowerShellLocator::Resolve() const {
  auto resolution = [](std::string path) {
    PowerShellResolution r;
    // The edition has to be taken before the path is moved away on the next line.
    r.Edition = PowerShellEditionOfPath(path);
    r.ExecutablePath = std::move(path);
    return r;
  };
  // Whatever error this search gives, it is dropped and "powershell" is tried next; if that fails
  // too, the caller gets the plain not-found error.
  if (auto pwsh = LookPath("pwsh")) {
    if (auto replacement = nonSnapPowerShell(*this, *pwsh)) return resolution(*replacement);
    return resolution(*pwsh);
  }
  if (auto legacy = LookPath("powershell")) return resolution(*legacy);
  return std::unexpected(notFound());
}

PowerShellLocator DefaultPowerShellLocator(const std::optional<env::Map>& environment) {
  PowerShellLocator l;
  if (environment && !environment->empty()) l.Environment = *environment;
  l.SearchProcessPath = [](std::string_view name) { return platform::LookPath(name); };
  l.FileMode = [](const std::string& path) -> std::optional<mode_t> {
    struct stat st {};
    // stat follows links, so a linked executable is judged by the mode of its target.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode;
  };
  l.EvalSymlinks = [](const std::string& path) { return platform::EvalSymlinks(path); };
  return l;
}

platform::Result<PowerShellResolution> ResolvePowerShellWithEnvironment(const std::optional<env::Map>& environment) {
  return DefaultPowerShellLocator(environment).Resolve();
}

platform::Result<PowerShellResolution> ResolvePowerShell() { return ResolvePowerShellWithEnvironment(std::nullopt); }

std::vector<std::string> CommandArguments(std::string_view script) {
  // The script stays a single argument and comes last, because PowerShell takes what follows
  // -Command as command text.
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
}

std::string CommandWithUTF8Output(std::string_view script) {
  const size_t first = script.find_first_not_of(" \t\r\n");
  // Leading blanks are skipped only for the comparison; the script itself is returned unchanged. A
  // second call on the result therefore adds no second line.
  if (first != std::string_view::npos && script.substr(first).starts_with(kUTF8OutputLine)) {
    return std::string(script);
  }
  return std::string(kUTF8OutputLine) + std::string(script);
}

std::string PowerShellSingleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // PowerShell reads a doubled quote inside such a literal as one quote, so it's becomes
    // 'it''s', and a $ in the path is not expanded.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string WrapWithStatusFile(std::string_view script, std::string_view statusPath) {
  std::string out(script);
  // $? has to be saved first, since the statements after it set it anew. The leading newline ends
  // the script's last line, so a trailing # comment there cannot swallow this statement.
  out += "\n$__quarn_succeeded = $?";
  out += "\n$__quarn_native_exit_code = $LASTEXITCODE";
  // Success wins over a leftover $LASTEXITCODE: if an early native program exits 2 but the last
  // cmdlet succeeds, the code is 0. If the last statement fails, the native code is used when it
  // is set and not 0, else 1.
  out +=
      "\n$__quarn_exit_code = if ($__quarn_succeeded) { 0 } elseif ($null -ne $__quarn_native_exit_code -and "
      "[int]$__quarn_native_exit_code -ne 0) { [int]$__quarn_native_exit_code } else { 1 }";
  // The module-qualified names here and below reach the built-in cmdlets even when the script has
  // defined a function or alias of the same name.
  out +=
      "\n$__quarn_status = [ordered]@{ exitCode = $__quarn_exit_code; finalCwd = "
      "(Microsoft.PowerShell.Management\\Get-Location).Path }";
  out +=
      "\n$__quarn_status | Microsoft.PowerShell.Utility\\ConvertTo-Json -Compress | "
      "Microsoft.PowerShell.Utility\\Out-File -FilePath ";
  out += PowerShellSingleQuoted(statusPath);
  out += " -Encoding utf8 -NoNewline -ErrorAction Stop";
  return out;
}

std::optional<CommandStatus> ParseCommandStatus(std::string_view text) {
  // Windows PowerShell puts a byte-order mark in front when Out-File writes utf8, and it must go
  // before the JSON is decoded.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = platform::TrimSpaceView(text);
  // The file is created empty and stays so when the script ends before the wrapper lines, for
  // example through exit. That means no status, not exit code 0.
  if (text.empty()) return std::nullopt;
  auto decoded = jsonvalue::DecodeStrict(text);
  if (!decoded || !decoded->IsObject()) return std::nullopt;
  const jsonvalue::Object& object = decoded->AsObject();
  const jsonvalue::Value& code = object.Get("exitCode");
  if (!code.IsPresent() || code.IsString() || code.IsBool()) return std::nullopt;
  const auto exitCode = jsonvalue::Int64Value(code);
  // The range is checked before the cast to int, so 2147483648 gives nullopt instead of a wrapped
  // value.
  if (!exitCode || *exitCode < INT32_MIN || *exitCode > INT32_MAX) return std::nullopt;
  // A float is accepted only when the conversion lost nothing, so 3.5 is refused.
  if (code.IsNativeFloat() && static_cast<double>(*exitCode) != code.AsDouble()) return std::nullopt;
  CommandStatus status;
  status.ExitCode = static_cast<int>(*exitCode);
  const jsonvalue::Value& cwd = object.Get("finalCwd");
  // A missing or non-string finalCwd leaves FinalCWD empty, and the exit code still counts.
  if (cwd.IsString()) status.FinalCWD = platform::TrimSpace(cwd.AsString());
  return status;
}

PreparedExecution::PreparedExecution(sandboxexec::ShellExecution plan, std::string workingDirectory,
                                     std::string statusPath)
    : plan_(std::move(plan)), workingDirectory_(std::move(workingDirectory)), statusPath_(std::move(statusPath)) {}

PreparedExecution::~PreparedExecution() { Close(); }

platform::Command PreparedExecution::NewCommand() const {
  return bash::ShellExecutionCommand(plan_, workingDirectory_);
}

std::optional<CommandStatus> PreparedExecution::Status() const {
  if (platform::IsBlank(statusPath_)) return std::nullopt;
  auto text = platform::ReadFile(statusPath_);
  if (!text) return std::nullopt;
  return ParseCommandStatus(*text);
}

sandboxexec::ViolationOptions PreparedExecution::SandboxViolationOptions(
    const tool::SandboxViolationHandler& handler) const {
  return sandboxexec::ViolationOptionsForExecution(plan_, handler);
}

void PreparedExecution::Close() {
  // The flag turns the destructor's call into a no-op after an explicit Close, so the path is not
  // unlinked a second time. From here on Status finds no file and gives nullopt.
  std::call_once(closeOnce_, [this] {
    plan_.Close();
    if (!platform::IsBlank(statusPath_)) ::unlink(statusPath_.c_str());
  });
}

platform::Result<std::string> NewPowerShellStatusFile() {
  std::string dir = platform::GetenvOr("TMPDIR", "");
  if (dir.empty()) dir = "/tmp";
  std::string pattern = platform::Join(dir, std::string(kStatusPrefix) + "XXXXXX" + std::string(kStatusSuffix));
  // mkstemps replaces the X's in place, so pattern holds the real path afterwards; the second
  // argument, 5 here, is the length of ".json" that it must leave alone.
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(kStatusSuffix.size()));
  if (fd < 0) {
    return std::unexpected(
        platform::Error("create PowerShell status file: " + platform::MakePathError("open", pattern, errno).message()));
  }
  if (::close(fd) != 0) {
    // errno is saved first because unlink may overwrite it.
    const int err = errno;
    ::unlink(pattern.c_str());
    return std::unexpected(
        platform::Error("close PowerShell status file: " + platform::MakePathError("close", pattern, err).message()));
  }
  return pattern;
}

platform::Result<std::shared_ptr<PreparedExecution>> PrepareExecution(
    const std::string& executable, std::string_view script, std::string_view command,
    const std::string& workingDirectory, const jsonvalue::Object& input,
    const std::optional<env::Map>& environment, const sandboxexec::Options& options) {
  auto statusPath = NewPowerShellStatusFile();
  if (!statusPath) return std::unexpected(statusPath.error());
  const std::string sandboxCommand = platform::IsBlank(command) ? std::string(script) : std::string(command);
  // Wrapping comes first and the UTF-8 line goes in front of the result, so the encoding is set
  // before the user's script prints anything and the status lines stay at the end.
  const std::string full = CommandWithUTF8Output(WrapWithStatusFile(script, *statusPath));
  const std::vector<std::string> args = CommandArguments(full);
  const std::vector<std::string> childEnvironment = PowerShellEnvironment(environment ? *environment : env::Map{});
  auto plan = sandboxexec::PrepareCommandExecutionWithEnvironment(executable, args, sandboxCommand, workingDirectory,
                                                                  input, childEnvironment,
                                                                  withStatusFileWritable(options, *statusPath));
  // No PreparedExecution owns the file yet, so this branch has to remove it itself.
  if (!plan) {
    ::unlink(statusPath->c_str());
    return std::unexpected(plan.error());
  }
  return std::make_shared<PreparedExecution>(std::move(*plan), workingDirectory, std::move(*statusPath));
}

ProcessOutcome ResolveProcessOutcome(const std::optional<platform::Error>& waitError,
                                     const std::optional<platform::Error>& contextError,
                                     const std::optional<CommandStatus>& status) {
  if (waitError) {
    // The context matters only together with a wait error: a process that ended without one is
    // judged by its status, even if the context has expired meanwhile.
    if (contextError && (contextError->Is(platform::DeadlineExceeded()) || contextError->Is(platform::Canceled()))) {
      return {-1, true, true};
    }
    int code = -1;
    if (const auto* exit = waitError->As<platform::ExitStatus>(); exit && exit->Exited()) code = exit->code;
    return {code, true, false};
  }
  if (!status) return {0, false, false};
  // Without a wait error the script's own result decides: a status of 3 gives code 3 and Failed, a
  // status of 0 gives success.
  return {status->ExitCode, status->ExitCode != 0, false};
}

}  // namespace quarn::powershell
