/*
 * Carries one shell command from a tool request to a tool result. Run and RunStreaming check the
 * input, then share runChecked, which splits the text once and works through the possible routes
 * in a fixed order: a prepared edit, an explicit background start, the two hand-offs, and last the
 * plain foreground run. The foreground run prepares a plan, starts the command with an output
 * file, waits under a context that ends with the call or the time limit, and builds the result
 * from what the file holds.
 */
#include "tool/builtin/bash/run.h"

#include <variant>

#include "platform/scope/scope_exit.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/output.h"
#include "tool/builtin/bash/prepare.h"
#include "tool/builtin/bash/progress.h"
#include "tool/builtin/bash/run_internal.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/sandboxexec/network_rules.h"
#include "tool/builtin/bash/sandboxexec/violations.h"
#include "tool/builtin/bash/validation.h"
#include "tool/call_context.h"
#include "tool/input.h"

namespace quarn::bash {
namespace {

constexpr std::string_view kMissingCommand = "missing required command";

// True when no field holds anything. Blank strings count as unset, and so does an Environment that
// is present but has no entries. A new field in Options needs a test here, or options that set
// only that field are taken for empty and dropped by backgroundSandboxOptionsForRequest.
bool optionsEmpty(const sandboxexec::Options& o) {
  return platform::IsBlank(o.ConfigDir) && o.AllowedSettingSources.empty() &&
         (!o.Environment || o.Environment->empty()) && o.Settings.empty() && !o.Sandbox &&
         o.PolicySettings.IsNull() && !o.NetworkAsk && !o.ViolationHandler &&
         platform::IsBlank(o.ViolationToolName) && platform::IsBlank(o.ViolationToolUseID) &&
         platform::IsBlank(o.OriginalWorkingDirectory) && o.AdditionalDirectories.empty();
}

// The command of a checked input, or the error result that ends the call.
std::variant<std::string, tool::Result> checkedCommand(const tool::Request& request) {
  // The shape is checked first, so a malformed input reports its own error and not a missing
  // command.
  if (auto shape = validateInputShape(request.Input); !shape) {
    return tool::ErrorResult(shape.error().message());
  }
  auto command = tool::StringInput(request.Input, "command");
  if (!command) return tool::ErrorResult(std::string(kMissingCommand));
  return std::move(*command);
}

}  // namespace

tool::Result preparationFailureResult(const platform::Context& ctx, std::string_view command,
                                      std::string_view workingDirectory, const platform::Error& error,
                                      const BashRunEnv& runEnv, const tool::Request& request) {
  // Only a refused network host carries the details needed for the richer result; other errors are
  // reduced to their message.
  if (const auto* refusal = error.As<sandboxexec::NetworkPreflightError>()) {
    return sandboxexec::BuildNetworkPreflightResult(ctx, command, workingDirectory, refusal->Host, refusal->Reason,
                                                    refusal->Config, runEnv.SandboxViolationHandler, request);
  }
  return tool::ErrorResult(error.message());
}

sandboxexec::Options backgroundSandboxOptionsForRequest(const BashRunEnv& runEnv, const tool::Request& request) {
  // Empty options go back as a default record without a label, because labelling them would make
  // them look configured.
  if (optionsEmpty(runEnv.SandboxOptions)) return {};
  return sandboxexec::LabelledForRequest(runEnv.SandboxOptions, request, "Bash");
}

// Fills in what is known before the command ends; runForeground adds Stdout later. Parsed and
// Request are plain pointers to the caller's objects, so both must outlive the returned record.
// The timeout is cut down to whole milliseconds, so 1,500,700 microseconds becomes 1500 ms.
CompletedRun completedRunFor(const ParsedCommand& command, const std::string& workingDirectory,
                             std::chrono::nanoseconds timeout, const tool::Request& request,
                             const BashRunEnv& runEnv, const sandboxexec::ShellExecution& plan) {
  CompletedRun run;
  run.Command = command.Text();
  run.Parsed = &command;
  run.WorkingDirectory = workingDirectory;
  run.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  run.Request = &request;
  run.ImageProcessor = runEnv.ImageProcessor;
  run.ViolationHandler = runEnv.SandboxViolationHandler;
  run.Sandboxed = plan.Sandboxed;
  run.SandboxConfig = plan.SandboxConfig;
  run.UnavailableReasons = {plan.SandboxUnavailableReason};
  return run;
}

platform::WithCancelResult timeoutContext(const platform::Context& parent,
                                          std::chrono::nanoseconds timeout) {
  const auto now = platform::Clock::now();
  // A zero or negative timeout means no time limit, not an immediate end; the context then ends
  // with the parent or by its cancel function.
  if (timeout <= std::chrono::nanoseconds(0)) return platform::WithCancel(parent);
  // Compares against the room left on the clock instead of adding first, since now + timeout could
  // overflow.
  if (timeout > platform::TimePoint::max() - now) return platform::WithCancel(parent);
  return platform::WithTimeout(parent, std::chrono::duration_cast<platform::Clock::duration>(timeout));
}

tool::Result runForeground(const platform::Context& ctx, const ParsedCommand& parsed,
                           const std::string& workingDirectory, std::chrono::nanoseconds timeout,
                           const tool::Request& request, const BashRunEnv& runEnv,
                           const tool::ProgressCallback* progress) {
  const std::string& command = parsed.Text();
  auto [tctx, tcancel] = timeoutContext(ctx, timeout);
  // Declared before the other guard, so it runs last, after the command is closed, on every way
  // out of the function.
  platform::ScopeExit releaseTimeout([&] { tcancel(); });
  const auto options = backgroundSandboxOptionsForRequest(runEnv, request);
  // The text that runs is the wrapped one from CommandWithFinalCWD, while parsed still describes
  // the command as it was given. The error and result paths below also use the given command.
  auto plan = PrepareShellExecution(CommandWithFinalCWD(command), workingDirectory, request.Input, options, &parsed);
  if (!plan) return preparationFailureResult(ctx, command, workingDirectory, plan.error(), runEnv, request);
  auto file = newBashOutputFile();
  if (!file) {
    // No guard owns the plan yet, so it has to be closed by hand on this path.
    plan->Close();
    return tool::ErrorResult("failed to create Bash output file: " + file.error().message());
  }
  CompletedRun run = completedRunFor(parsed, workingDirectory, timeout, request, runEnv, *plan);
  auto running = startRunningBashCommand(workingDirectory, *file, *plan);
  if (!running) {
    (*file)->Cleanup();
    // A failed start takes the same result builder as a finished run, with Stdout left unset and
    // the start error in place of the wait error.
    return buildCompletedBashResult(ctx, run, running.error(), tctx.Err());
  }
  std::shared_ptr<RunningBashCommand> cmd = *running;
  // Runs on every return below, including a failed read of the file. The file is cleaned up here,
  // so its text must be read before the function returns.
  platform::ScopeExit closeRun([&] {
    (*file)->Cleanup();
    cmd->Close();
  });
  {
    // The call's end or the time limit kills the whole group.
    auto stop = tctx.OnDone([cmd, c = tctx] { cmd->CancelForeground(c.Err()); });
    // This context ends when the command does, not when the time limit passes. A timeout only
    // triggers the cancel above, and the wait goes on until the command has really ended.
    const platform::Context done = cmd->Done();
    if (progress != nullptr && *progress) {
      // Progress is polled: each tick that passes without the command ending gives the emitter a
      // chance to report, and the emitter decides whether to.
      BashProgressEmitter emitter(*progress, *file, platform::Clock::now(), timeout, bashProgressThreshold());
      while (!done.WaitFor(bashProgressTick())) emitter.maybeEmit();
    } else {
      done.Wait();
    }
  }
  // The command has ended by now, so this collects its outcome. The file is read only afterwards,
  // so that it holds the whole output.
  auto [waitErr, reason] = cmd->Wait();
  auto text = (*file)->ReadAll();
  if (!text) return tool::ErrorResult("failed to read Bash output file: " + text.error().message());
  run.Stdout = std::move(*text);
  return buildCompletedBashResult(ctx, run, waitErr, tctx.Err());
}

namespace {

// The call's split of |command|: the arrived parse's when it is of the same
// text, judged from the process's scope as a new parse would be.
ParsedCommand parseForRun(const std::string& command, const BashRunEnv& runEnv) {
  // The texts must match byte for byte; even one added space leads to a new split.
  if (runEnv.ArrivedParse && runEnv.ArrivedParse->Text() == command) {
    return ParsedCommand(*runEnv.ArrivedParse, ProcessProgramScope());
  }
  return ParsedCommand(command);
}

// Steps shared by both handlers once the input is checked: blocked waits,
// the timeout, the background start and the two hand-offs, then the
// foreground run.
tool::Result runChecked(const platform::Context& ctx, const std::string& command,
                        const std::string& workingDirectory, std::chrono::milliseconds defaultTimeout,
                        const tool::Request& request, const BashRunEnv& runEnv,
                        const tool::ProgressCallback* progress, bool editFirst) {
  // Every judgement of the call below reads this one split of the text.
  const ParsedCommand parsed = parseForRun(command, runEnv);
  // Validation comes before anything that acts, so a blocked command neither edits a file nor
  // starts a process.
  if (auto blocked = validateInput(parsed, request.Input); !blocked) {
    return tool::ErrorResult(blocked.error().message());
  }
  if (editFirst) {
    if (auto edited = applySimulatedSedEdit(ctx, workingDirectory, runEnv, request)) return std::move(*edited);
  }
  auto timeout = timeoutDuration(request.Input, defaultTimeout);
  if (!timeout) return tool::ErrorResult(timeout.error().message());
  const auto limit = timeout->Duration;
  // When background tasks are disabled the flag is ignored and the command goes on to the routes
  // below.
  if (tool::BoolInput(request.Input, "run_in_background") && !backgroundTasksDisabled()) {
    return startBackgroundCommand(ctx, command, workingDirectory, limit, request, runEnv);
  }
  if (shouldAssistantAutoBackground(parsed, request)) {
    // The budget here is the assistant's blocking budget, while limit stays the command's timeout.
    // An empty result means nothing was run, so falling through cannot run the command twice.
    if (auto r = runAutoBackground(ctx, parsed, workingDirectory, limit, assistantBlockingBudgetDuration(),
                                   progress, request, "assistant", runEnv)) {
      return std::move(*r);
    }
  }
  if (shouldTimeoutAutoBackground(parsed, request)) {
    // The limit is passed as both timeout and budget, so with a 15 s limit the command is handed
    // to the background at 15 s, where runForeground would cancel it.
    if (auto r = runAutoBackground(ctx, parsed, workingDirectory, limit, limit, progress, request, "timeout",
                                   runEnv)) {
      return std::move(*r);
    }
  }
  return runForeground(ctx, parsed, workingDirectory, limit, request, runEnv, progress);
}

}  // namespace

platform::Result<tool::Result> Run(const platform::Context& ctx, const std::string& workingDirectory,
                                   std::chrono::milliseconds defaultTimeout, const tool::Request& request,
                                   const BashRunEnv& runEnv) {
  auto command = checkedCommand(request);
  if (auto* failed = std::get_if<tool::Result>(&command)) return std::move(*failed);
  return runChecked(ctx, std::get<std::string>(command), workingDirectory, defaultTimeout, request, runEnv,
                    nullptr, true);
}

platform::Result<tool::Result> RunStreaming(const platform::Context& ctx, const std::string& workingDirectory,
                                            std::chrono::milliseconds defaultTimeout,
                                            const tool::ProgressCallback& progress,
                                            const tool::Request& request, const BashRunEnv& runEnv) {
  auto command = checkedCommand(request);
  if (auto* failed = std::get_if<tool::Result>(&command)) return std::move(*failed);
  // Neither case reports progress, so both go to Run, which checks the input again and passes a
  // null callback. This depends on the flag alone: with background tasks disabled, such a call
  // runs in the foreground without progress.
  if (tool::BoolInput(request.Input, "run_in_background") ||
      tool::ReadCallContext(request.Input).HasSimulatedSedEdit) {
    return Run(ctx, workingDirectory, defaultTimeout, request, runEnv);
  }
  // The edit step is off because calls with a prepared edit have already gone to Run.
  return runChecked(ctx, std::get<std::string>(command), workingDirectory, defaultTimeout, request, runEnv,
                    &progress, false);
}

}  // namespace quarn::bash
