#pragma once

// The file that receives a Bash command's output, the running command that
// may be handed to a background task while its call waits, and the
// reservation of such a task.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/file/descriptor.h"
#include "platform/process/process.h"
#include "tool/builtin/bash/sandboxexec/execution.h"

namespace quarn::bash {

inline constexpr int64_t kBashOutputReadLimit = 64 * 1024 * 1024;
inline constexpr std::string_view kOutputTruncatedNotice =
    "\n\n... [output truncated before runtime processing] ...\n";

// One command's output: both streams write here; readers read by position.
class BashOutputFile {
 public:
  BashOutputFile(platform::UniqueFd file, std::string path);
  BashOutputFile(const BashOutputFile&) = delete;
  BashOutputFile& operator=(const BashOutputFile&) = delete;

  const std::string& Path() const { return path_; }
  // The open descriptor, -1 once closed.
  int Fd() const;
  // Closes and forgets the handle; harmless when already closed.
  platform::Result<void> Close();
  // Close, then remove the file; errors are ignored.
  void Cleanup();
  // The head up to the read limit, with the truncation notice when cut.
  platform::Result<std::string> ReadAll() const;

 private:
  mutable std::mutex mu_;
  platform::UniqueFd file_;
  std::string path_;
};

struct OutputRead {
  std::string Text;
  int64_t Size = 0;  // the file's size when it was looked at
};
// The last |limit| bytes, or all.
platform::Result<OutputRead> readBashOutputTailHandle(int fd, int64_t limit);

// How a started command ended: the wait error (none for status 0; it
// carries the ExitStatus) and what stopped it (the foreground reason, else
// the process context's error), each when there is one.
struct CommandEnd {
  std::optional<platform::Error> WaitError;
  std::optional<platform::Error> StopReason;
};

// A started shell process whose output goes to a BashOutputFile. The wait
// task records the outcome; adoption and foreground cancellation exclude
// each other.
class RunningBashCommand {
 public:
  static constexpr std::string_view kShellName = "Bash";

  ~RunningBashCommand();
  RunningBashCommand(const RunningBashCommand&) = delete;
  RunningBashCommand& operator=(const RunningBashCommand&) = delete;

  // A context that ends when the process has ended and its results are kept.
  platform::Context Done() const;
  // Blocks until done.
  CommandEnd Wait() const;
  bool TryAdopt();
  // Records |reason| (the cancellation error when none) and kills, unless
  // the command completed or was adopted.
  void CancelForeground(std::optional<platform::Error> reason = std::nullopt);
  // Cancels the process context and kills the process group.
  void Cancel();
  // Once: cancels, closes the output file (never removes it), runs the
  // execution's clean-up.
  void Close();
  // The open descriptor of the output file, -1 when closed.
  int OutputFile() const;
  const std::shared_ptr<BashOutputFile>& Output() const;

  struct State;

 private:
  friend platform::Result<std::shared_ptr<RunningBashCommand>> startRunningBashCommand(
      const std::string&, std::shared_ptr<BashOutputFile>, sandboxexec::ShellExecution);
  explicit RunningBashCommand(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The command that runs |execution| in |workingDirectory|: no input, killed
// as a group at once; its output streams are the caller's to set.
platform::Command ShellExecutionCommand(const sandboxexec::ShellExecution& execution,
                                        const std::string& workingDirectory);

// Once the process of |execution| has ended: settles its sandbox
// (SettleAfterExit) and appends what that did to the output file |fd|, on
// a line of its own.
void AppendSandboxSettleNote(int fd, const sandboxexec::ShellExecution& execution);

// Fails with "Bash output file is not available" without an open file; a
// start failure cancels the process context and cleans the execution up.
platform::Result<std::shared_ptr<RunningBashCommand>> startRunningBashCommand(
    const std::string& workingDirectory, std::shared_ptr<BashOutputFile> output,
    sandboxexec::ShellExecution execution);

// A background task's id and output path.
struct BackgroundTask {
  std::string ID;
  std::string OutputPath;
};

// A reserved background task that a running foreground command of one
// shell can be handed to (adopt) or given back (release, at most once). The
// errors name the shell by the command's kShellName.
template <class Command, class TaskRecord = BackgroundTask>
class ShellBackgroundLease {
 public:
  using AdoptFunc = std::function<platform::Result<void>(std::shared_ptr<Command>)>;
  using ReleaseFunc = std::function<void()>;

  ShellBackgroundLease() = default;
  ShellBackgroundLease(TaskRecord task, std::shared_ptr<BashOutputFile> output, AdoptFunc adopt, ReleaseFunc release)
      : task_(std::move(task)), output_(std::move(output)), adopt_(std::move(adopt)), release_(std::move(release)) {}

  // "<shell> background handoff is not configured" without an adopt
  // function, "<shell> background handoff received a nil process" without a
  // command.
  platform::Result<void> Adopt(std::shared_ptr<Command> command) const {
    const std::string shell(Command::kShellName);
    if (!adopt_) return platform::Fail(shell + " background handoff is not configured");
    if (!command) return platform::Fail(shell + " background handoff received a nil process");
    return adopt_(std::move(command));
  }
  // Gives the reservation back; only the first call acts.
  void Release() const {
    std::call_once(*releaseOnce_, [this] {
      if (release_) release_();
    });
  }
  const TaskRecord& Task() const { return task_; }
  const std::shared_ptr<BashOutputFile>& OutputFile() const { return output_; }

 private:
  TaskRecord task_;
  std::shared_ptr<BashOutputFile> output_;
  AdoptFunc adopt_;
  std::shared_ptr<std::once_flag> releaseOnce_ = std::make_shared<std::once_flag>();
  ReleaseFunc release_;
};

using BackgroundLease = ShellBackgroundLease<RunningBashCommand>;

inline BackgroundLease NewBackgroundLease(BackgroundTask task, std::shared_ptr<BashOutputFile> output,
                                          BackgroundLease::AdoptFunc adopt, BackgroundLease::ReleaseFunc release) {
  return BackgroundLease(std::move(task), std::move(output), std::move(adopt), std::move(release));
}

}  // namespace quarn::bash
