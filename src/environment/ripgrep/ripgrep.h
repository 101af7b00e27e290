#pragma once

// Finding the external `rg` program and running one search with it: a child
// in a process group of its own, under a time limit, with bounded output,
// turned into output lines or one of three error records.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"

namespace quarn::ripgrep {

inline constexpr std::string_view kDisableEnv = "QUARN_RIPGREP_DISABLE";
inline constexpr std::string_view kGrepDisableEnv = "QUARN_GREP_DISABLE_RG";
inline constexpr std::string_view kPathEnv = "QUARN_RIPGREP_PATH";
inline constexpr std::string_view kUseSystemEnv = "QUARN_USE_SYSTEM_RIPGREP";
inline constexpr std::string_view kUseBuiltinEnv = "USE_BUILTIN_RIPGREP";
inline constexpr std::string_view kArgv0Env = "QUARN_RIPGREP_ARGV0";
inline constexpr std::string_view kTimeoutEnv = "QUARN_RIPGREP_TIMEOUT_SECONDS";
inline constexpr std::string_view kGrepTimeoutEnv = "QUARN_GREP_TIMEOUT_SECONDS";
inline constexpr std::string_view kLegacyGlobTimeoutEnv = "ZUDOZA_ZUZO_GLOB_TIMEOUT_SECONDS";
inline constexpr std::string_view kGlobTimeoutEnv = "QUARN_GLOB_TIMEOUT_SECONDS";

// Bytes kept of each output stream; the rest is read and dropped.
inline constexpr size_t kOutputLimit = 20'000'000;

// ripgrep cannot be used. Its errors unwrap to ErrUnavailable().
struct UnavailableError {
  std::string Reason;
  // "ripgrep unavailable", then ": " and the reason when it is not blank.
  std::string Message() const;
};

// ripgrep ended with a code other than 0 and 1; -1 for a signal.
struct ExitError {
  int64_t Code = -1;
  std::string Stderr;
  // "ripgrep exited with code N", then ": " and the trimmed stderr.
  std::string Message() const;
};

// The time limit passed before ripgrep printed anything.
struct TimeoutError {
  platform::Duration Timeout;
  std::vector<std::string> PartialResults;
  // "ripgrep timed out after 20s".
  std::string Message() const;
};

// The sentinel every UnavailableError wraps: "ripgrep unavailable".
const platform::Error& ErrUnavailable();
// Errors carrying the record as their detail (Error::As finds it).
platform::Error MakeError(UnavailableError e);
platform::Error MakeError(ExitError e);
platform::Error MakeError(TimeoutError e);

// Which program to start and how.
struct Resolution {
  std::string Command;
  std::vector<std::string> BaseArgs;  // placed ahead of every other argument
  std::string Argv0;                  // empty: the command path itself
};

// Every variable is read from |overrides| first (a present name wins even
// when empty), then from the process environment.
platform::Result<Resolution> ResolveWithEnvironment(const env::Map& overrides);

// The time limit of one attempt, from the process environment only.
platform::Duration ConfiguredTimeout();

// What one search printed. TimedOut: the time limit cut the search after it
// had printed these lines, so more matches may exist.
struct Output {
  std::vector<std::string> Lines;
  bool TimedOut = false;
  platform::Duration Timeout;
};

// Runs `rg <base args> <args> <target>`; retries once with "-j" "1" when
// ripgrep reports that a resource was temporarily unavailable. Exit code 1
// (nothing matched) is a success with no lines. A cancelled caller gets the
// lines printed so far, the possibly cut last one left out. ripgrep reads
// globs with a directory part ("src/*.ts") relative to its working
// directory: |dir| sets it (empty inherits the runtime's).
platform::Result<Output> Run(const platform::Context& ctx, const std::vector<std::string>& args,
                             std::string_view target, std::string_view dir = {});

// One trailing "\n" dropped, then split at "\n", each piece losing one "\r".
std::vector<std::string> SplitLines(std::string_view output);

}  // namespace quarn::ripgrep
