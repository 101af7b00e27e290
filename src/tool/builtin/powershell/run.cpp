/*
 * Decides how a PowerShell request is run and carries out the foreground case. A call tries an
 * explicit background start, then two kinds of hand-off run, and falls back to the foreground when
 * none applies. There, two reader threads fill a shared, mutex-guarded capture that the progress
 * emitter also reads, while the calling thread waits for the process under the timeout. The
 * readers are joined before the capture is copied into the record from which the result is built.
 */
#include "tool/builtin/powershell/run.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/scope/scope_exit.h"
#include "tool/builtin/bash/run_shared.h"
#include "tool/builtin/powershell/run_internal.h"
#include "tool/process_group.h"

namespace quarn::powershell {
namespace {

constexpr size_t kChunkBytes = 4096;
// How long the pipes are still read once the process has ended (or was
// killed): a daemonised grandchild that keeps them open cannot hold the
// call past its timeout for longer than this.
constexpr auto kPipeDrainDelay = std::chrono::seconds(2);
// Bounds how long a reader on a silent pipe takes to notice that a drain deadline has been set or
// has passed.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// The two output buffers of a run and the emitter that reads them.
struct Capture {
  // Guards both strings while the readers run. The emitter keeps pointers to all three members, so
  // the capture must outlive it.
  std::mutex mu;
  std::string out;
  std::string err;
};

// Reads |fd| in chunks into |buffer| until end of file, a read error, or
// the drain deadline once one is set.
void readPipe(int fd, std::string* buffer, std::mutex* mu, PowerShellProgressEmitter* emitter,
              const std::atomic<int64_t>* drainUntil, std::atomic<bool>* cut) {
  char chunk[kChunkBytes];
  for (;;) {
    // Zero means the process is still being waited for. Checking on each pass, before polling,
    // also stops a pipe that never falls silent from stretching the drain.
    const int64_t until = drainUntil->load();
    if (until != 0 && platform::Clock::now().time_since_epoch().count() >= until) {
      // Set only on this path, so a reader that ends at end of file or on an error does not cause
      // the group kill in runCaptured.
      cut->store(true);
      return;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, which comes once every holder of the write end has closed it, not
    // simply when the main process exits.
    if (n <= 0) return;
    {
      std::lock_guard lock(*mu);
      buffer->append(chunk, static_cast<size_t>(n));
    }
    // Called after the lock above is released, because the emitter locks the same non-recursive
    // mutex to copy the buffers.
    if (emitter != nullptr) emitter->maybeEmit();
  }
}

// |WaitError| is set when the spawn or the wait fails and also when the process ends
// unsuccessfully; empty means a successful exit.
struct CapturedRun {
  std::optional<platform::Error> WaitError;
};

// Starts the prepared command with both streams on pipes, reads them while
// it runs, waits for it under |tctx| (whose end kills the group), then
// drains for a bounded time.
CapturedRun runCaptured(const platform::Context& tctx, const PreparedExecution& execution, Capture* capture,
                        PowerShellProgressEmitter* emitter) {
  platform::Command cmd = execution.NewCommand();
  cmd.std_out = platform::Stdio::Pipe();
  cmd.std_err = platform::Stdio::Pipe();
  auto process = platform::Spawn(cmd);
  // No reader has been started yet, so there is nothing to join.
  if (!process) return {process.error()};
  std::atomic<int64_t> drainUntil{0};
  std::atomic<bool> cut{false};
  // Owned here so the descriptors stay open until the function returns. The readers hold only the
  // raw numbers and pointers to locals, so both must be joined before any return below this point.
  platform::UniqueFd out = std::move(process->Stdout());
  platform::UniqueFd err = std::move(process->Stderr());
  // One thread per stream: reading them in turn could stall a child that has filled the pipe not
  // being read.
  std::thread outReader(readPipe, out.get(), &capture->out, &capture->mu, emitter, &drainUntil, &cut);
  std::thread errReader(readPipe, err.get(), &capture->err, &capture->mu, emitter, &drainUntil, &cut);
  CapturedRun run;
  auto status = process->Wait(tctx);
  if (!status) {
    run.WaitError = status.error();
  } else if (!status->Success()) {
    // An unsuccessful exit is passed on as an error that carries the status as its detail.
    run.WaitError = platform::Error::WithDetail(status->String(), *status);
  }
  // Stored on every outcome of the wait, as the joins could otherwise block for as long as
  // something holds a pipe open. Both readers share one deadline: if the process ends at 10 s and
  // a pipe stays open, they stop at about 12 s, not 14 s.
  drainUntil.store((platform::Clock::now() + kPipeDrainDelay).time_since_epoch().count());
  outReader.join();
  errReader.join();
  // What still held a pipe open when the drain ended does not outlive the call.
  if (cut.load()) platform::IgnoreResult(process->KillGroup(SIGKILL));
  return run;
}

// Cleanup relies on declaration order: the execution is closed before the timeout is released, and
// the emitter goes before the capture it points into.
tool::Result runForegroundPowerShell(const platform::Context& ctx, const std::string& workingDirectory,
                                     const PowerShellRequest& parsed, const ExecutionScript& script,
                                     const tool::Request& request, const PowerShellOptions& record,
                                     const tool::ProgressCallback* progress) {
  auto resolved = ResolvePowerShellWithEnvironment(record.Environment);
  if (!resolved) return powerShellUnavailableResult(parsed.Command, workingDirectory);
  auto [tctx, tcancel] = bash::timeoutContext(ctx, parsed.Timeout);
  platform::ScopeExit releaseTimeout([&] { tcancel(); });
  const auto options = powerShellSandboxOptionsForRequest(record, request);
  auto execution = PrepareExecution(resolved->ExecutablePath, script.Script, parsed.Command, workingDirectory,
                                    request.Input, record.Environment, options);
  if (!execution) return tool::ErrorResult(execution.error().message());
  std::shared_ptr<PreparedExecution> prepared = *execution;
  platform::ScopeExit closeExecution([&] { prepared->Close(); });
  Capture capture;
  std::optional<PowerShellProgressEmitter> emitter;
  // Both a null pointer and an empty callback mean no progress.
  if (progress != nullptr && *progress) {
    // The clock starts after preparation, so time spent resolving and preparing counts neither
    // towards the threshold nor in the reported elapsed time.
    emitter.emplace(&capture.mu, *progress, platform::Clock::now(), &capture.out, &capture.err, parsed.Timeout,
                    powerShellProgressThreshold());
  }
  const CapturedRun ran = runCaptured(tctx, *prepared, &capture, emitter ? &*emitter : nullptr);
  // Must come after the run has ended and before the buffers are copied, so that the note is part
  // of the reported stderr.
  if (std::string note = prepared->Plan().SettleAfterExit(); !note.empty()) {
    std::lock_guard lock(capture.mu);
    if (!capture.err.empty() && !capture.err.ends_with('\n')) capture.err += '\n';
    capture.err += note;
  }
  CompletedPowerShellRun run;
  // Borrowed; |run| does not outlive this call, and the caller's request does.
  run.Request = &request;
  // The command as parsed, not the script that may have the constrained-language statement in
  // front.
  run.Command = parsed.Command;
  run.WorkingDirectory = workingDirectory;
  run.Timeout = parsed.Timeout;
  {
    std::lock_guard lock(capture.mu);
    run.Stdout = capture.out;
    run.Stderr = capture.err;
  }
  run.WaitError = ran.WaitError;
  // Read while the timeout context is still live; after |tcancel| a run that finished normally
  // could look cancelled.
  run.ContextError = tctx.Err();
  run.Status = prepared->Status();
  run.Edition = PowerShellEditionOfPath(resolved->ExecutablePath);
  run.ConstrainedLanguage = script.Constrained;
  run.ImageProcessor = record.ImageProcessor;
  run.ViolationOptions = prepared->SandboxViolationOptions(record.SandboxViolationHandler);
  // Given |ctx| rather than |tctx|, so a run that timed out can still have its violations and
  // output processed.
  return buildCompletedPowerShellResult(ctx, run);
}

// The decisions both handlers take in the same order; |progress| is null
// for the foreground handler.
tool::Result runPowerShellCall(const platform::Context& ctx, const std::string& workingDirectory,
                               std::chrono::milliseconds defaultTimeout, const tool::Request& request,
                               const PowerShellOptions& record, const tool::ProgressCallback* progress) {
  auto parsed = parsePowerShellRequest(request.Input, defaultTimeout);
  if (!parsed) return tool::ErrorResult(parsed.error().message());
  const ExecutionScript script =
      powerShellExecutionCommandWithEnvironment(parsed->Command, request.Input, record.Environment, workingDirectory,
                                                powerShellSandboxOptionsForRequest(record, request));
  // When background tasks are disabled the flag is ignored rather than refused, and the call goes
  // on to the checks below.
  const bool background = powerShellOptionalBoolInput(request.Input, "run_in_background").value_or(false) &&
                          !powerShellBackgroundTasksDisabled();
  if (background) {
    return startBackgroundPowerShellCommand(ctx, script.Script, parsed->Command, workingDirectory, parsed->Timeout,
                                            request, record);
  }
  // An empty optional means the hand-off was not taken, and the call falls through to the next
  // choice with the same script.
  if (shouldPowerShellAssistantAutoBackground(parsed->Command, request)) {
    if (auto r = runAutoBackgroundPowerShell(ctx, script.Script, parsed->Command, workingDirectory, parsed->Timeout,
                                             request, powerShellAssistantBlockingBudgetDuration(), "assistant",
                                             progress, record)) {
      return std::move(*r);
    }
  }
  if (shouldPowerShellTimeoutAutoBackground(parsed->Command, request)) {
    // The budget is the whole timeout, so the command is handed over at the point where a
    // foreground run would be stopped.
    if (auto r = runAutoBackgroundPowerShell(ctx, script.Script, parsed->Command, workingDirectory, parsed->Timeout,
                                             request, parsed->Timeout, "timeout", progress, record)) {
      return std::move(*r);
    }
  }
  return runForegroundPowerShell(ctx, workingDirectory, *parsed, script, request, record, progress);
}

}  // namespace

platform::Result<tool::Result> RunPowerShell(const platform::Context& ctx, const std::string& workingDirectory,
                                             std::chrono::milliseconds defaultTimeout, const tool::Request& request,
                                             const PowerShellOptions& options) {
  return runPowerShellCall(ctx, workingDirectory, defaultTimeout, request, options, nullptr);
}

platform::Result<tool::Result> RunPowerShellStreaming(const platform::Context& ctx,
                                                      const std::string& workingDirectory,
                                                      std::chrono::milliseconds defaultTimeout,
                                                      const tool::ProgressCallback& progress,
                                                      const tool::Request& request,
                                                      const PowerShellOptions& options) {
  // The callback reaches the hand-off and foreground runs; an explicit background start is not
  // given it.
  return runPowerShellCall(ctx, workingDirectory, defaultTimeout, request, options, &progress);
}

}  // namespace quarn::powershell
