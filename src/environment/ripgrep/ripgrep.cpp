/*
 * Locates an rg program, runs it as a child process and turns what it printed into lines or a
 * typed error. Run calls runOnce, which resolves the program afresh, builds the command and
 * classifies the outcome in a fixed order: caller cancelled, time limit passed, failed run, exit
 * code. Run then repeats a search that hit a resource shortage with one thread, and turns a
 * timeout that has lines into a partial success. Error records travel as details of
 * platform::Error, where callers find them by type.
 */
#include "environment/ripgrep/ripgrep.h"

#include <sys/stat.h>

#include <csignal>
#include <optional>
#include <utility>

#include "environment/ripgrep/ripgrep_internal.h"
#include "config/env/env.h"
#include "platform/env/env.h"
#include "platform/file/file.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"

namespace quarn::ripgrep {

namespace {

constexpr std::string_view kUnavailable = "ripgrep unavailable";
constexpr std::string_view kNotFound = "rg executable not found";
constexpr std::string_view kProgram = "rg";
constexpr auto kDefaultTimeout = std::chrono::seconds(20);
constexpr auto kWSLTimeout = std::chrono::seconds(60);
constexpr auto kPipeWaitAfterKill = std::chrono::seconds(5);

// The map's value when it has the name (even empty), else the process's.
std::optional<std::string> lookup(const env::Map& overrides, std::string_view name) {
  if (auto it = overrides.find(name); it != overrides.end()) return it->second;
  return platform::Getenv(name);
}

// A defined value that is empty, "0", "no", "off" or "false" (trimmed, any case).
bool isDefinedFalsy(const std::optional<std::string>& value) {
  // Unset is not falsy, so only a variable that is present can count: "" and " Off " do, a missing
  // one does not.
  if (!value) return false;
  std::string v = platform::ToLower(platform::TrimSpace(*value));
  return v.empty() || v == "0" || v == "no" || v == "off" || v == "false";
}

// stat follows symbolic links, so a link to a program passes. One execute bit of the three is
// enough, which does not prove that the current user may run it.
bool isExecutable(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Only absolute PATH elements count: an empty or relative one would find an
// `rg` planted in the project being searched.
std::optional<std::string> lookPathWithEnvironment(const env::Map& overrides, std::string_view name) {
  // A name with a separator is tested as a path just as it stands, and PATH is not consulted.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    std::string n(name);
    if (isExecutable(n)) return n;
    return std::nullopt;
  }
  std::optional<std::string> path = lookup(overrides, "PATH");
  // An override that sets PATH to "" ends the search here; it does not fall back to the process's
  // PATH.
  if (!path || path->empty()) return std::nullopt;
  std::string_view list = *path;
  // With "/usr/bin::bin:/opt/bin" this tries /usr/bin/rg, skips the empty element and "bin", then
  // tries /opt/bin/rg. The end test comes after the lookup so that the last element, which has no
  // colon behind it, is still tried.
  for (size_t i = 0;;) {
    size_t j = list.find(':', i);
    std::string_view dir = list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = platform::Join(dir, name);
      if (isExecutable(candidate) && !platform::IsBlank(candidate)) return candidate;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return std::nullopt;
}

std::optional<std::string> besideExecutable(std::string_view self) {
  if (platform::IsBlank(self)) return std::nullopt;
  std::string candidate = platform::Join(platform::Dir(self), kProgram);
  if (isExecutable(candidate)) return candidate;
  return std::nullopt;
}

// The distribution variable is checked first; failing that, the kernel's version text decides,
// lowercased so that "Microsoft" matches. An unreadable version file counts as not WSL.
bool isWSL() {
  if (!platform::IsBlank(platform::GetenvOr("WSL_DISTRO_NAME", ""))) return true;
  auto version = platform::ReadFile("/proc/version");
  if (!version) return false;
  std::string v = platform::ToLower(*version);
  return v.find("microsoft") != std::string::npos || v.find("wsl") != std::string::npos;
}

bool isCommandMissing(const platform::Error& err) {
  return platform::IsNotExist(err) || err.message().find("executable file not found") != std::string::npos;
}

// Error 11 is EAGAIN on Linux, and the second phrase is its usual text. Run uses this test to
// decide on the single-threaded retry.
bool isEAGAIN(std::string_view stderrText) {
  return stderrText.find("os error 11") != std::string_view::npos ||
         stderrText.find("Resource temporarily unavailable") != std::string_view::npos;
}

// Removes a final line that may have been cut in the middle, so that half a path or match is not
// reported as a whole one.
void dropLast(std::vector<std::string>& lines) {
  if (!lines.empty()) lines.pop_back();
}

// One attempt: its outcome and the standard-error text it left.
struct Attempt {
  platform::Result<Output> result;
  std::string stderrText;
};

Attempt runOnce(const platform::Context& ctx, const std::vector<std::string>& args, std::string_view target,
                std::string_view dir, bool singleThread) {
  // Empty overrides make the process environment the only source of settings. A failure here
  // carries no standard-error text, so Run does not retry it.
  auto resolved = ResolveWithEnvironment({});
  if (!resolved) return {std::unexpected(resolved.error()), {}};

  platform::Duration limit = ConfiguredTimeout();
  platform::TimePoint deadline = platform::Clock::now() + limit.ToChrono();
  // The limit sits on a child context, so ctx itself stays clear when only the time runs out. The
  // checks after the run rely on this to tell a cancelled caller from a timeout.
  auto child = platform::WithDeadline(ctx, deadline);
  platform::ScopeExit release([cancel = child.cancel] { cancel(); });

  platform::Command cmd;
  cmd.args.push_back(resolved->Command);
  cmd.args.insert(cmd.args.end(), resolved->BaseArgs.begin(), resolved->BaseArgs.end());
  // These go ahead of the caller's arguments, where a "--" among them cannot turn "-j" into an
  // operand.
  if (singleThread) {
    cmd.args.emplace_back("-j");
    cmd.args.emplace_back("1");
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.args.emplace_back(target);
  if (!platform::IsBlank(resolved->Argv0)) cmd.argv0 = resolved->Argv0;
  cmd.dir = std::string(dir);
  cmd.env = quarn::env::SubprocessEnvironment();
  // Cancellation kills the whole group at once; after the kill the output
  // pipes are read for a bounded time, so a grandchild holding them open
  // cannot hang the call.
  cmd.interrupt_signal = SIGKILL;
  cmd.kill_grace = platform::Clock::duration::zero();
  cmd.wait_delay = kPipeWaitAfterKill;

  platform::RunOptions options;
  options.output_limit = kOutputLimit;
  auto ran = platform::Run(child.ctx, std::move(cmd), options);

  platform::RunOutput out;
  // A failed run can carry the output read so far in its error. It is kept because the
  // cancellation and timeout branches return those lines; without it, out stays empty.
  if (ran) {
    out = std::move(*ran);
  } else if (const auto* partial = ran.error().As<platform::RunOutput>()) {
    out = *partial;
  }
  std::vector<std::string> lines = SplitLines(out.std_out);

  // This must come before the timeout checks: the caller's own end also reaches the child context
  // and would otherwise be reported as ripgrep's time limit.
  if (ctx.Err()) {
    dropLast(lines);
    return {Output{std::move(lines), false, {}}, std::move(out.std_err)};
  }
  // A timeout can show in the child context, in the run's error, or just as a failure after the
  // deadline. The clock counts only together with a failed run.
  bool pastDeadline = platform::Clock::now() >= deadline;
  bool childTimedOut = child.ctx.Err() && child.ctx.Err()->Is(platform::DeadlineExceeded());
  bool processTimedOut = !ran && ran.error().Is(platform::DeadlineExceeded());
  if (childTimedOut || processTimedOut || (!ran && pastDeadline)) {
    if (out.out_truncated) dropLast(lines);
    return {std::unexpected(MakeError(TimeoutError{limit, std::move(lines)})), std::move(out.std_err)};
  }
  if (!ran) {
    if (isCommandMissing(ran.error())) {
      return {std::unexpected(MakeError(UnavailableError{ran.error().message()})), std::move(out.std_err)};
    }
    return {std::unexpected(platform::Error("run ripgrep: " + ran.error().message(), ran.error())),
            std::move(out.std_err)};
  }
  // A child that did not exit by itself has no exit code; -1 sends it to the ExitError branch
  // below.
  int code = out.status.Exited() ? out.status.code : -1;
  if (code == 1) return {Output{std::move(lines), false, {}}, std::move(out.std_err)};
  if (code != 0) {
    // The text is copied because it is needed twice: in the error record for its message, and in
    // the Attempt, where Run looks for the resource shortage.
    std::string err = out.std_err;
    return {std::unexpected(MakeError(ExitError{code, std::move(err)})), std::move(out.std_err)};
  }
  // Output that reached the byte limit may end inside a line.
  if (out.out_truncated) dropLast(lines);
  return {Output{std::move(lines), false, {}}, std::move(out.std_err)};
}

}  // namespace

std::string UnavailableError::Message() const {
  if (platform::IsBlank(Reason)) return std::string(kUnavailable);
  return std::string(kUnavailable) + ": " + Reason;
}

std::string ExitError::Message() const {
  std::string m = "ripgrep exited with code " + std::to_string(Code);
  std::string trimmed = platform::TrimSpace(Stderr);
  if (!trimmed.empty()) m += ": " + trimmed;
  return m;
}

std::string TimeoutError::Message() const { return "ripgrep timed out after " + Timeout.String(); }

const platform::Error& ErrUnavailable() {
  static const platform::Error sentinel{std::string(kUnavailable)};
  return sentinel;
}

// The message is built before the record is moved from. The attached sentinel lets callers
// recognise the condition without knowing the reason.
platform::Error MakeError(UnavailableError e) {
  std::string message = e.Message();
  return platform::Error::WithDetail(std::move(message), std::move(e), {ErrUnavailable()});
}

platform::Error MakeError(ExitError e) {
  std::string message = e.Message();
  return platform::Error::WithDetail(std::move(message), std::move(e));
}

platform::Error MakeError(TimeoutError e) {
  std::string message = e.Message();
  return platform::Error::WithDetail(std::move(message), std::move(e));
}

// If the running program's path cannot be found, an empty one is passed on, which skips the lookup
// beside it instead of failing.
platform::Result<Resolution> ResolveWithEnvironment(const env::Map& overrides) {
  auto self = platform::ExecutablePath();
  return ResolveWithExecutable(overrides, self ? *self : std::string());
}

// The order is: disable switches, explicit path, PATH if the system's program is preferred, the
// executable's directory, then PATH. A preferred lookup that finds nothing falls through to the
// later steps.
platform::Result<Resolution> ResolveWithExecutable(const env::Map& overrides, std::string_view executable) {
  if (env::LookupTruthy(overrides, kDisableEnv) || env::LookupTruthy(overrides, kGrepDisableEnv)) {
    return std::unexpected(MakeError(UnavailableError{"disabled by environment"}));
  }
  Resolution r;
  r.Argv0 = platform::TrimSpace(lookup(overrides, kArgv0Env).value_or(""));

  // The explicit path is not tested here, so a missing file shows up only when runOnce starts it.
  std::string explicitPath = lookup(overrides, kPathEnv).value_or("");
  if (!platform::IsBlank(explicitPath)) {
    r.Command = std::move(explicitPath);
    return r;
  }
  bool preferSystem =
      env::LookupTruthy(overrides, kUseSystemEnv) || isDefinedFalsy(lookup(overrides, kUseBuiltinEnv));
  if (preferSystem) {
    if (auto found = lookPathWithEnvironment(overrides, kProgram)) {
      r.Command = std::move(*found);
      return r;
    }
  }
  if (auto beside = besideExecutable(executable)) {
    r.Command = std::move(*beside);
    return r;
  }
  if (auto found = lookPathWithEnvironment(overrides, kProgram)) {
    r.Command = std::move(*found);
    return r;
  }
  return std::unexpected(MakeError(UnavailableError{std::string(kNotFound)}));
}

// The first name with a positive whole number wins; unset, unparsable, zero and negative values
// pass to the next. With "0" in the first and "45" in the second the limit is 45 seconds.
platform::Duration ConfiguredTimeout() {
  for (std::string_view name : {kTimeoutEnv, kGrepTimeoutEnv, kLegacyGlobTimeoutEnv, kGlobTimeoutEnv}) {
    auto raw = platform::Getenv(name);
    if (!raw) continue;
    auto parsed = platform::ParseInt(platform::TrimSpace(*raw));
    if (parsed.ok() && parsed.value > 0) return platform::Duration(std::chrono::seconds(parsed.value));
  }
  return platform::Duration(isWSL() ? kWSLTimeout : kDefaultTimeout);
}

platform::Result<Output> Run(const platform::Context& ctx, const std::vector<std::string>& args,
                             std::string_view target, std::string_view dir) {
  // Each attempt gets a full time limit of its own, so a retried search can take about twice the
  // configured time. The second attempt replaces the first entirely.
  Attempt attempt = runOnce(ctx, args, target, dir, false);
  if (!attempt.result && isEAGAIN(attempt.stderrText)) attempt = runOnce(ctx, args, target, dir, true);
  if (!attempt.result) {
    // A timeout without lines stays an error, so it cannot be mistaken for a search that matched
    // nothing.
    if (const auto* timeout = attempt.result.error().As<TimeoutError>();
        timeout && !timeout->PartialResults.empty()) {
      return Output{timeout->PartialResults, true, timeout->Timeout};
    }
  }
  return std::move(attempt.result);
}

std::vector<std::string> SplitLines(std::string_view output) {
  std::vector<std::string> lines;
  // "a\r\n\nb\n" gives "a", "" and "b": inner empty lines are kept, while "" and "\n" give no
  // lines at all.
  if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  if (output.empty()) return lines;
  for (size_t i = 0;;) {
    size_t j = output.find('\n', i);
    std::string_view line = output.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return lines;
}

}  // namespace quarn::ripgrep
