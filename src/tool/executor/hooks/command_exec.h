#pragma once

// One command hook as a child process: the program and its arguments, the
// environment, the payload on standard input, the time limit, and what the
// process did. A hook may declare itself asynchronous on its first output
// line; it then goes on in the background and reports its end later.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "tool/executor/hooks/callback.h"

namespace quarn::platform {
class TaskPool;
}

namespace quarn::hooks {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kDefaultCommandTimeout = std::chrono::seconds(600);
// Bytes kept of each stream of a hook process; the rest is read and dropped.
inline constexpr size_t kCommandOutputLimit = 4194304;
// How long the pipes of an exited hook are still read while a background
// child holds them open; then the rest of its process group is killed.
inline constexpr Duration kCommandWaitDelay = std::chrono::seconds(1);

inline constexpr std::string_view kProjectDirEnv = "QUARN_PROJECT_DIR";

// What the runner needs of the executor's configuration.
struct CommandSpec {
  jsonvalue::Object Hook;  // the entry (shallow copy)
  std::string ConfigDir;
  std::string DefaultShell;
  env::Map Environment;
  std::string WorkingDirectory;
};

// What one run did.
struct CommandRunResult {
  bool Async = false;  // went to the background on its first line
  int64_t DurationMS = 0;
  std::optional<platform::Error> Error;  // could not run, or its context ended
  int ExitCode = 0;
  std::string Stderr;
  std::string Stdout;
};

// The entry's positive "timeout" in seconds (a JSON number; fractions kept).
std::optional<Duration> TimeoutValue(const jsonvalue::Object& entry);
Duration Timeout(const jsonvalue::Object& entry, Duration fallback);

// (exit code, error) of a run: exit 0 wins over an ended context, then the
// context's error with exit code 1, then the exit status (-1 for a signal),
// then any other run error with exit code 1.
std::pair<int, std::optional<platform::Error>> CommandExit(
    const std::optional<platform::Error>& runError, std::optional<int> exitCode,
    const std::optional<platform::Error>& contextError);

// The first line of output seen so far: the text before the first newline,
// or a trimmed output that begins with "{" up to its first "}".
std::optional<std::string> FirstOutputLine(std::string_view output);
// A JSON object whose "async" is true (tool flag rule).
bool OutputLineIsAsync(std::string_view line);

// The "args" list: nullopt when absent; an error when not a list of strings.
platform::Result<std::optional<std::vector<std::string>>> commandHookArgs(
    const jsonvalue::Object& entry);

// The environment of a hook process for the shell label ("bash", "exec" or
// "powershell").
std::vector<std::string> commandEnvironmentForShell(std::string_view label,
                                                    const CommandSpec& spec);

// Runs the command to its end.
CommandRunResult RunCommandBlocking(const platform::Context& ctx, std::string_view command,
                                    const jsonvalue::Object& payload, Duration fallback,
                                    const CommandSpec& spec);

// Runs the command and returns early when its first output line declares it
// asynchronous; its end then goes to |handler| with |event| filled in. The
// process is waited for on |tasks|.
CommandRunResult RunCommandDetectingAsync(const platform::Context& ctx, std::string_view command,
                                          const jsonvalue::Object& payload, Duration fallback,
                                          const AsyncCommandHandler& handler,
                                          const CommandSpec& spec, AsyncCommandEvent event,
                                          platform::TaskPool& tasks);

// Whole milliseconds since |start|.
int64_t MillisecondsSince(std::chrono::steady_clock::time_point start);

// The pool that waits for hook processes when the caller gives none.
platform::TaskPool& DefaultCommandTasks();

}  // namespace quarn::hooks
