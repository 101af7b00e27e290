// Background PowerShell commands: explicit starts, and the hand-off of a
// foreground command that outlasted its budget. The task's record is a
// shell task whose "shell" is "PowerShell"; its exit code comes from the
// wrapper's status file.

#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/process/process.h"
#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/powershell/judgement.h"
#include "tool/builtin/powershell/run.h"
#include "tool/executor/background_tasks.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

namespace {

constexpr std::string_view kPowerShellPrefix = "powershell";

std::vector<sandboxexec::Options> labelledPowerShellOptions(const sandboxexec::Options& options,
                                                            const tool::Request& request) {
  sandboxexec::Options labelled = options;
  std::string name = platform::TrimSpace(request.Name);
  labelled.ViolationToolName = name.empty() ? "PowerShell" : name;
  labelled.ViolationToolUseID = request.ToolUseID;
  return {std::move(labelled)};
}

jsonvalue::Object powerShellTaskEntry(std::string_view id, std::string_view command, std::string_view outputPath,
                                      const tool::Request& request) {
  jsonvalue::Object record = newShellTaskEntry(id, command, outputPath, request);
  record.Set("shell", "PowerShell");
  return record;
}

// The process outcome read against the status file, then the command's own
// reading of a failing exit code ("No matches found" is not a failure).
taskCompletionMaker powerShellCompletion(platform::Context taskCtx, std::string command,
                                         std::function<std::optional<powershell::CommandStatus>()> status) {
  return [taskCtx, command = std::move(command), status = std::move(status)](
             const std::optional<platform::Error>& processError, std::string_view text) {
    const std::optional<platform::Error> contextError = taskCtx.Err();
    const auto outcome = powershell::ResolveProcessOutcome(processError, contextError, status());
    taskCompletion c = taskCompletionFromOutcome(
        contextError, processError, text,
        shellProcessOutcome{.ExitCode = outcome.ExitCode, .Failed = outcome.Failed, .EndedByContext = outcome.Interrupted});
    if (c.Status == "failed" && outcome.ExitCode >= 0 && !outcome.Interrupted) {
      const auto meaning = powershell::InterpretPowerShellExitCode(command, outcome.ExitCode);
      if (!meaning.IsError) {
        c.Status = "completed";
        c.Error.clear();
        if (!meaning.Message.empty()) c.Output += (c.Output.empty() ? "" : "\n") + meaning.Message;
      }
    }
    return c;
  };
}

void runPowerShellProcess(const backgroundTaskManager& m, const std::string& id, const std::string& command,
                          std::shared_ptr<platform::UniqueFd> output,
                          std::shared_ptr<powershell::PreparedExecution> prepared, platform::Context taskCtx,
                          platform::CancelFunc cancel, TaskDone done) {
  std::once_flag cleanupOnce;
  auto cleanup = [&] {
    std::call_once(cleanupOnce, [&] {
      output->close();
      prepared->Close();
    });
  };
  platform::ScopeExit end([&] {
    cleanup();
    cancel();
    m.finishBackgroundTask(id, done);
  });
  platform::Command cmd = prepared->NewCommand();
  cmd.std_out = platform::Stdio::Fd(output->get());
  cmd.std_err = platform::Stdio::Fd(output->get());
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
  // Read before the clean-up removes the file.
  const auto status = prepared->Status();
  auto postProcess = [&status](std::string_view text) {
    return std::pair<std::string, std::string>{bash::StripQuarnAgentHints(text), status ? status->FinalCWD : ""};
  };
  m.finishShellTask(id, output->get(), processError, cleanup, postProcess,
                    powerShellCompletion(taskCtx, command, [status] { return status; }));
}

void removeReservedOutput(reservedTaskOutput& reserved) {
  reserved.File.close();
  ::unlink(reserved.Path.c_str());
}

}  // namespace

platform::Result<powershell::PowerShellBackgroundTask> Runtime::startBackgroundPowerShellTask(
    const platform::Context& ctx, const tool::Request& request, const powershell::BackgroundCommand& command,
    const std::string& workingDirectory, std::chrono::nanoseconds timeout) {
  backgroundTaskManager m = newBackgroundTaskManager();
  auto resolved = powershell::ResolvePowerShellWithEnvironment(m.Environment);
  if (!resolved) return std::unexpected(resolved.error());
  auto reserved = m.reserveTaskOutput(kPowerShellPrefix, workingDirectory);
  if (!reserved) return std::unexpected(reserved.error());
  auto prepared = powershell::PrepareExecution(resolved->ExecutablePath, command.Script, command.Original,
                                               workingDirectory, request.Input, m.Environment,
                                               labelledPowerShellOptions(m.BashOptions, request));
  if (!prepared) {
    removeReservedOutput(*reserved);
    return std::unexpected(prepared.error());
  }
  const jsonvalue::Object record = powerShellTaskEntry(reserved->ID, command.Original, reserved->Path, request);
  auto [taskCtx, cancel] = backgroundTaskContext(ctx, timeout);
  auto done = std::make_shared<platform::Event>();
  const std::string id = reserved->ID;
  const std::string path = reserved->Path;
  std::shared_ptr<powershell::PreparedExecution> execution = *prepared;
  auto failLaunch = [&](const platform::Error& error) -> platform::Result<powershell::PowerShellBackgroundTask> {
    cancel();
    done->Fire();
    removeReservedOutput(*reserved);
    execution->Close();
    return std::unexpected(error);
  };
  if (auto stored = m.putRunningTask(id, record, [cancel] { cancel(); }, done); !stored) return failLaunch(stored.error());
  auto output = std::make_shared<platform::UniqueFd>(std::move(reserved->File));
  auto started = m.RunTask([m, id, original = command.Original, output, execution, taskCtx, cancel, done] {
    runPowerShellProcess(m, id, original, output, execution, taskCtx, cancel, done);
  });
  if (!started) {
    m.locked([&] {
      m.State->Tasks.erase(id);
      m.State->Cancels.erase(id);
      m.State->Done.erase(id);
    });
    reserved->File = std::move(*output);
    return failLaunch(started.error());
  }
  return powershell::PowerShellBackgroundTask{id, path};
}

platform::Result<powershell::BackgroundLease> Runtime::prepareBackgroundPowerShellTask(
    const platform::Context& ctx, const tool::Request& request, const std::string& command,
    const std::string& workingDirectory, std::chrono::nanoseconds) {
  backgroundTaskManager m = newBackgroundTaskManager();
  auto reserved = m.reserveTaskOutput(kPowerShellPrefix, workingDirectory);
  if (!reserved) return std::unexpected(reserved.error());
  const std::string id = reserved->ID;
  const std::string path = reserved->Path;
  auto output = std::make_shared<bash::BashOutputFile>(std::move(reserved->File), path);
  const jsonvalue::Object record = powerShellTaskEntry(id, command, path, request);
  auto release = [output] { output->Cleanup(); };
  auto adopt = [m, id, record, release, command, workingDirectory, request, caller = ctx](
                   std::shared_ptr<powershell::RunningPowerShellCommand> running) -> platform::Result<void> {
    if (!running) {
      release();
      return platform::Fail("PowerShell handoff received a nil process");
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
    auto waiter = [m, id, running, stop, done, taskCtx, command, workingDirectory, request] {
      platform::ScopeExit end([&] {
        running->Close();
        stop();
        m.finishBackgroundTask(id, done);
      });
      auto [waitErr, unused] = running->Wait();
      (void)unused;
      const auto status = running->Status();
      const auto violations = running->SandboxViolationOptions();
      auto postProcess = [&](std::string_view text) {
        std::string stripped = bash::StripQuarnAgentHints(text);
        auto processed = sandboxexec::ProcessViolationOutput(taskCtx, command, workingDirectory, stripped, request,
                                                             violations);
        if (!processed.Annotation.empty()) {
          if (!stripped.empty() && !stripped.ends_with('\n')) stripped += '\n';
          stripped += processed.Annotation;
        }
        return std::pair<std::string, std::string>{std::move(stripped), status ? status->FinalCWD : ""};
      };
      m.finishShellTask(id, running->OutputFile()->Fd(), waitErr, nullptr, postProcess,
                        powerShellCompletion(taskCtx, command, [status] { return status; }));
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
  return powershell::NewBackgroundLease(powershell::PowerShellBackgroundTask{id, path}, output, adopt, release);
}

}  // namespace quarn::executor
