#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/file/descriptor.h"

namespace quarn::platform {

// Where one standard stream of a child goes. The default is the null device:
// the server talks to its host over its own stdin/stdout, so a child must
// never share them by accident.
struct Stdio {
  enum class Kind { kNull, kInherit, kPipe, kFd, kFile };
  Kind kind = Kind::kNull;
  int fd = -1;          // kFd: borrowed; it only has to stay open until Spawn returns
  std::string path;     // kFile: opened by the parent (relative to its cwd)
  bool append = false;  // kFile as an output: append instead of truncating

  static Stdio Null() { return {}; }
  static Stdio Inherit() { return {Kind::kInherit}; }
  // The parent receives the other end from Process::Stdin/Stdout/Stderr.
  static Stdio Pipe() { return {Kind::kPipe}; }
  static Stdio Fd(int fd) { return {Kind::kFd, fd}; }
  static Stdio File(std::string path, bool append = false) {
    return {Kind::kFile, -1, std::move(path), append};
  }
};

struct Command {
  // args[0] names the program. Without a '/', it is looked up in the PATH of
  // the child's environment (the process PATH when that has none).
  std::vector<std::string> args;
  // When set, the child sees this as argv[0] instead of args[0].
  std::optional<std::string> argv0;
  // "K=V" entries given exactly (the last of duplicate keys wins); when unset,
  // a snapshot of the process environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty keeps the parent's

  Stdio std_in, std_out, std_err;
  // Borrowed descriptors that the child sees as 3, 4, ...; every other
  // descriptor is closed in the child.
  std::vector<int> extra_fds;

  // A time limit counted from the start; reaching it ends the process as a
  // cancellation does, with DeadlineExceeded.
  std::optional<Clock::duration> timeout;
  // On cancellation the whole process group gets |interrupt_signal|, then
  // SIGKILL once |kill_grace| has passed. A zero grace sends SIGKILL at once,
  // as tool calls want.
  int interrupt_signal = SIGTERM;
  Clock::duration kill_grace = std::chrono::seconds(3);
  // Run only: how long to keep reading the output pipes after the process has
  // exited, when a background child still holds them open. Unset waits for
  // them to close (a cancellation bounds the wait anyway).
  std::optional<Clock::duration> wait_delay;
  // Run only: when |wait_delay| ends the reading, the members of the group
  // still alive get SIGKILL, so a background child that held the pipes does
  // not outlive the call.
  bool kill_group_after_wait_delay = false;
};

struct ExitStatus {
  int code = -1;    // the exit code; -1 when a signal ended the process
  int signal = 0;   // the signal that ended it, 0 when it exited
  bool core_dumped = false;

  bool Exited() const { return signal == 0; }
  bool Success() const { return code == 0; }
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
  bool operator==(const ExitStatus&) const = default;
};

// A started child: the leader of a process group of its own (pgid == pid).
// Destroying a Process that has not been waited for kills its group and
// reaps it, so no child outlives its owner.
class Process {
 public:
  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  bool valid() const { return state_ != nullptr; }
  pid_t Pid() const;  // also the process group id
  const std::string& Path() const;  // the resolved executable

  // The parent's ends of the pipes asked for with Stdio::Pipe(); invalid
  // otherwise. Close Stdin() to give the child end of file. Only on a valid()
  // Process.
  UniqueFd& Stdin();
  UniqueFd& Stdout();
  UniqueFd& Stderr();

  // Blocks until the process has ended and reaps it; honours the time limit.
  ExitStatus Wait();
  // As Wait(), but when |ctx| ends (or the time limit passes) first, the whole
  // group is terminated as Command describes and reaped; the error then is the
  // context's (Is(Canceled()) / Is(DeadlineExceeded())) and carries the
  // ExitStatus as detail. Later calls return the first outcome.
  Result<ExitStatus> Wait(const Context& ctx);

  // Sends |sig| to the whole process group; when that fails, to the process
  // alone. Background children of a process that has already exited are
  // still reached while they live.
  Result<void> KillGroup(int sig = SIGKILL) const;
  // Sends |sig| to the process alone (never to a recycled pid).
  Result<void> Signal(int sig) const;

  // The exit status once the process has been reaped.
  std::optional<ExitStatus> Status() const;

 private:
  struct State;
  friend Result<Process> Spawn(const Command& cmd);
  friend struct ProcessAccess;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Every child that Spawn starts leads a process group of its own and gets
// SIGKILL when this process dies (however it dies): the child itself through
// its parent-death signal, the rest of its group through a guard process that
// outlives this one only to kill those groups.

// Starts what Spawn needs (its thread and the guard process) ahead of the
// first child, beside the caller's own start-up; returns at once.
void PrepareSpawning();

// Makes this process the subreaper of its descendants: what a child leaves
// running when it exits (a command's "cmd &", "setsid", "nohup") becomes
// this process's child instead of init's.
Result<void> BecomeChildSubreaper();

// Ends the children of this process that no Process owns (those that came
// back through the subreaper): SIGTERM to each and its group, SIGKILL to
// what is left after |grace|, every one reaped; again for what their ending
// hands back, a bounded number of rounds.
void EndOrphanedChildren(Clock::duration grace);

// Starts |cmd|. Failures to start (no such program, bad working directory,
// not executable, ...) are errors here, never an exit status.
Result<Process> Spawn(const Command& cmd);

struct RunOptions {
  std::optional<std::string> input;  // written to the child's stdin, then closed
  // Bytes kept per stream; the rest is read and dropped.
  size_t output_limit = std::numeric_limits<size_t>::max();
  // Called on the running thread with each piece of stdout as it is kept
  // (bytes past output_limit are not passed).
  std::function<void(std::string_view)> on_stdout;
  // When set, every piece of stdout goes here as it is read and none is
  // kept (std_out stays empty, output_limit and on_stdout do not apply):
  // for a caller that keeps only what it needs of an output of any length.
  std::function<void(std::string_view)> stdout_sink;
};

struct RunOutput {
  ExitStatus status;
  std::string std_out, std_err;
  bool out_truncated = false, err_truncated = false;
};

// Runs |cmd| to its end with stdout and stderr captured (and stdin fed from
// options.input, else as |cmd| says). A non-zero exit is not an error. When
// |ctx| ends or the time limit passes, the group is terminated and the error
// is the context's, carrying the partial RunOutput as detail.
Result<RunOutput> Run(const Context& ctx, Command cmd, RunOptions options = {});

// Finds |file| in the colon-separated |path| (the process PATH when nullopt),
// failing with `exec: "x": executable file not found in $PATH`; a match relative to the current directory is refused.
Result<std::string> LookPath(std::string_view file,
                             std::optional<std::string_view> path = std::nullopt);

// The absolute path of the running program's executable (links resolved).
Result<std::string> ExecutablePath();

}  // namespace quarn::platform
