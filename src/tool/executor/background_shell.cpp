// Background shell commands: explicit Bash and Monitor starts, and the
// hand-off of a foreground Bash command that outlasted its budget.

#include <memory>
#include <mutex>

#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/output_file.h"
#include "tool/builtin/bash/prepare.h"
#include "tool/executor/background_tasks.h"
#include "tool/executor/runtime.h"
#include "tool/process_group.h"

namespace quarn::executor {

namespace {

constexpr std::string_view kBashPrefix = "bash";
constexpr std::string_view kMonitorPrefix = "monitor";
constexpr std::string_view kMonitorKind = "monitor";

std::vector<sandboxexec::Options> labelledOptions(const sandboxexec::Options& options, const tool::Request& request) {
  sandboxexec::Options labelled = options;
  std::string name = platform::TrimSpace(request.Name);
  labelled.ViolationToolName = name.empty() ? "Bash" : name;
  labelled.ViolationToolUseID = request.ToolUseID;
  return {std::move(labelled)};
}

std::pair<std::string, std::string> bashOutputPostProcess(std::string_view text) {
  auto [rest, finalCWD] = bash::ExtractFinalCWD(text);
  return {bash::StripQuarnAgentHints(rest), finalCWD};
}

taskCompletionMaker completionFromProcess(platform::Context taskCtx) {
  return [taskCtx](const std::optional<platform::Error>& processError, std::string_view text) {
    const std::optional<platform::Error> contextError = taskCtx.Err();
    return taskCompletionFromOutcome(contextError, processError, text,
                                     shellProcessOutcomeFromProcess(processError, contextError));
  };
}

void removeReserved(reservedTaskOutput& reserved) {
  reserved.File.close();
  ::unlink(reserved.Path.c_str());
}

// Runs |plan| with its output into the reserved file until it ends or the
// task's context does, then finishes the task.
void runBashProcess(const backgroundTaskManager& m, const std::string& id, const std::string& workingDirectory,
                    std::shared_ptr<platform::UniqueFd> output, sandboxexec::ShellExecution plan,
                    platform::Context taskCtx, platform::CancelFunc cancel, TaskDone done) {
  std::once_flag cleanupOnce;
  auto cleanup = [&] {
    std::call_once(cleanupOnce, [&] {
      output->close();
      plan.Close();
    });
  };
  platform::ScopeExit end([&] {
    cleanup();
    cancel();
    m.finishBackgroundTask(id, done);
  });
  platform::Command cmd;
  cmd.args.push_back(plan.Shell);
  cmd.args.insert(cmd.args.end(), plan.Args.begin(), plan.Args.end());
  cmd.env = plan.Env;
  cmd.dir = workingDirectory;
  cmd.extra_fds = plan.ExtraFiles;
  cmd.std_in = platform::Stdio::Null();
  cmd.std_out = platform::Stdio::Fd(output->get());
  cmd.std_err = platform::Stdio::Fd(output->get());
  tool::ConfigureCommand(&cmd);
  std::optional<platform::Error> processError;
  auto process = platform::Spawn(cmd);
  if (!process) {
    processError = process.error();
  } else {
    auto status = process->Wait(taskCtx);
    if (!status) {
      processError = status.error();
    } else if (!status->Success()) {
      processError = platform::Error::WithDetail(status->String(), *status);
    }
  }
  m.finishShellTask(id, output->get(), processError, cleanup, bashOutputPostProcess, completionFromProcess(taskCtx));
}

platform::Result<bash::BackgroundTask> startShell(backgroundTaskManager m, const platform::Context& ctx,
                                                  const tool::Request& request, const std::string& command,
                                                  const std::string& workingDirectory,
                                                  std::chrono::nanoseconds timeout, std::string_view prefix,
                                                  std::string_view kind) {
  auto reserved = m.reserveTaskOutput(prefix, workingDirectory);
  if (!reserved) return std::unexpected(reserved.error());
  auto plan = bash::PrepareShellExecution(bash::CommandWithFinalCWD(command), workingDirectory, request.Input,
                                          labelledOptions(m.BashOptions, request));
  if (!plan) {
    removeReserved(*reserved);
    return std::unexpected(plan.error());
  }
  jsonvalue::Object record = newShellTaskEntry(reserved->ID, command, reserved->Path, request);
  if (!kind.empty()) {
    record.Set("kind", kind);
    jsonvalue::Object metadata = jsonvalue::CloneMap(record.Get("metadata").AsObject());
    metadata.Set("kind", kind);
    record.Set("metadata", std::move(metadata));
  }
  auto [taskCtx, cancel] = backgroundTaskContext(ctx, timeout);
  auto done = std::make_shared<platform::Event>();
  const std::string id = reserved->ID;
  const std::string path = reserved->Path;
  auto failLaunch = [&](const platform::Error& error) -> platform::Result<bash::BackgroundTask> {
    cancel();
    done->Fire();
    removeReserved(*reserved);
    plan->Close();
    return std::unexpected(error);
  };
  if (auto stored = m.putRunningTask(id, record, [cancel] { cancel(); }, done); !stored) {
    return failLaunch(stored.error());
  }
  auto output = std::make_shared<platform::UniqueFd>(std::move(reserved->File));
  auto started = m.RunTask ? m.RunTask([m, id, workingDirectory, output, plan = *plan, taskCtx, cancel, done] {
    runBashProcess(m, id, workingDirectory, output, plan, taskCtx, cancel, done);
  })
                           : platform::Result<void>(platform::Fail("executor: no background runner"));
  if (!started) {
    m.locked([&] {
      m.State->Tasks.erase(id);
      m.State->Cancels.erase(id);
      m.State->Done.erase(id);
    });
    reserved->File = std::move(*output);
    return failLaunch(started.error());
  }
  return bash::BackgroundTask{id, path};
}

}  // namespace

platform::Result<bash::BackgroundTask> Runtime::startBackgroundBashTask(const platform::Context& ctx,
                                                                        const tool::Request& request,
                                                                        const std::string& command,
                                                                        const std::string& workingDirectory,
                                                                        std::chrono::nanoseconds timeout) {
  return startShell(newBackgroundTaskManager(), ctx, request, command, workingDirectory, timeout, kBashPrefix, "");
}

platform::Result<bash::BackgroundTask> Runtime::startBackgroundMonitorTask(const platform::Context& ctx,
                                                                           const tool::Request& request,
                                                                           const std::string& command,
                                                                           const std::string& workingDirectory,
                                                                           std::chrono::nanoseconds timeout) {
  return startShell(newBackgroundTaskManager(), ctx, request, command, workingDirectory, timeout, kMonitorPrefix,
                    kMonitorKind);
}

platform::Result<bash::BackgroundLease> Runtime::prepareBackgroundBashTask(const platform::Context& ctx,
                                                                           const tool::Request& request,
                                                                           const std::string& command,
                                                                           const std::string& workingDirectory,
                                                                           std::chrono::nanoseconds) {
  backgroundTaskManager m = newBackgroundTaskManager();
  auto reserved = m.reserveTaskOutput(kBashPrefix, workingDirectory);
  if (!reserved) return std::unexpected(reserved.error());
  const std::string id = reserved->ID;
  const std::string path = reserved->Path;
  auto output = std::make_shared<bash::BashOutputFile>(std::move(reserved->File), path);
  // Built now: the task's start is the preparation, not the hand-off.
  const jsonvalue::Object record = newShellTaskEntry(id, command, path, request);
  auto release = [output] { output->Cleanup(); };
  auto adopt = [m, id, record, release, caller = ctx](std::shared_ptr<bash::RunningBashCommand> running)
      -> platform::Result<void> {
    if (!running) {
      release();
      return platform::Fail("Bash handoff received a nil process");
    }
    // The handed-off command has no time limit of its own.
    auto [taskCtx, cancel] = backgroundTaskContext(caller, std::chrono::nanoseconds(0));
    auto stopOnce = std::make_shared<std::once_flag>();
    TaskCancel stop = [stopOnce, cancel, running] {
      std::call_once(*stopOnce, [&] {
        cancel();
        running->Cancel();
      });
    };
    auto done = std::make_shared<platform::Event>();
    if (auto stored = m.putRunningTask(id, record, stop, done); !stored) {
      stop();
      release();
      return stored;
    }
    auto waiter = [m, id, running, stop, done, taskCtx] {
      platform::ScopeExit end([&] {
        running->Close();
        stop();
        m.finishBackgroundTask(id, done);
      });
      auto [waitErr, unused] = running->Wait();
      (void)unused;
      m.finishShellTask(id, running->OutputFile(), waitErr, nullptr, bashOutputPostProcess,
                        completionFromProcess(taskCtx));
    };
    if (auto started = m.RunTask(waiter); !started) {
      m.locked([&] {
        m.State->Tasks.erase(id);
        m.State->Cancels.erase(id);
        m.State->Done.erase(id);
      });
      stop();
      done->Fire();
      release();
      return started;
    }
    return {};
  };
  return bash::NewBackgroundLease(bash::BackgroundTask{id, path}, output, adopt, release);
}

}  // namespace quarn::executor
