#pragma once

// What the background runs of every shell share; a shell brings only its
// traits (id prefix, display name, record, post-processing and completion).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/file/descriptor.h"
#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "tool/executor/tasks/background_tasks.h"

namespace quarn::executor {

// Closes and removes an output file that no task came to own.
void removeReservedOutput(ReservedTaskOutput& reserved);

// Drops the entries of a task whose runner never started.
void forgetUnstartedTask(const BackgroundTaskManager& m, const std::string& id);

// One explicitly started background shell process: Command with both
// streams into Output, and the closing of its prepared execution.
struct ShellTaskProcess {
  platform::Command Command;
  std::shared_ptr<platform::UniqueFd> Output;
  std::function<void()> CloseExecution;
  // Once the process has ended, before its end is recorded: what the
  // execution adds to the output file (a sandbox's settle note); may be absent.
  std::function<void(int outputFd)> AfterExit;
  platform::Context TaskCtx;
  platform::CancelFunc Cancel;
  TaskDone Done;
  // Records the end from the process error (none for status 0), given the
  // clean-up that closes Output and the execution once.
  std::function<void(const std::optional<platform::Error>&, const std::function<void()>& cleanup)> Finish;
};

// Runs the process until it ends or its task's context does, then finishes
// the task |id|.
void runShellTaskProcess(const BackgroundTaskManager& m, const std::string& id, ShellTaskProcess run);

// How a handed-off command's end is recorded: from the command, its wait
// error and the task's context.
template <class Running>
using HandOffFinish = std::function<void(const std::shared_ptr<Running>&, const std::optional<platform::Error>&,
                                         const platform::Context&)>;

// The adopt step of a hand-off lease: the running command becomes task |id|
// with |record| (built when the lease was, since the task's start is the
// preparation), without a time limit of its own; |release| gives the lease's
// output back on failure.
template <class Running>
std::function<platform::Result<void>(std::shared_ptr<Running>)> shellHandOffAdopter(
    BackgroundTaskManager m, std::string id, jsonvalue::Object record, std::function<void()> release,
    platform::Context caller, HandOffFinish<Running> finish) {
  return [m, id, record, release, caller, finish](std::shared_ptr<Running> running) -> platform::Result<void> {
    if (!running) {
      release();
      return platform::Fail(std::string(Running::kShellName) + " handoff received a nil process");
    }
    auto [taskCtx, cancel] = backgroundTaskContext(caller, std::chrono::nanoseconds(0));
    auto stopOnce = std::make_shared<std::once_flag>();
    TaskCancel stop = [stopOnce, cancel, running] {
      std::call_once(*stopOnce, [&] {
        cancel();
        running->Cancel();
      });
    };
    auto done = std::make_shared<platform::Event>();
    // The command runs on after its call and may change settings files.
    auto mayChangeSettings = std::make_shared<config::SettingsChangeScope>();
    if (auto stored = m.putRunningTask(id, record, stop, done); !stored) {
      stop();
      release();
      return stored;
    }
    auto waiter = [m, id, running, stop, done, taskCtx, finish, mayChangeSettings]() mutable {
      platform::ScopeExit end([&] {
        running->Close();
        stop();
        m.finishBackgroundTask(id, done);
      });
      auto [waitErr, unused] = running->Wait();
      (void)unused;
      mayChangeSettings.reset();
      finish(running, waitErr, taskCtx);
    };
    if (auto started = m.RunTask(waiter); !started) {
      forgetUnstartedTask(m, id);
      stop();
      done->Fire();
      release();
      return started;
    }
    return {};
  };
}

}  // namespace quarn::executor
