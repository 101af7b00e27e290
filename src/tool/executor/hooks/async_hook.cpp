// Command hooks declared asynchronous ("async", "asyncRewake"): started in the
// background, tied to no turn, bounded only by their time limit and the end
// of the session; their end goes to the AsyncCommandHandler.

#include <fmt/format.h>

#include "platform/task/task_pool.h"
#include "platform/text/text.h"
#include "tool/executor/hooks/executor.h"
#include "tool/executor/hooks/executor_internal.h"
#include "tool/input_values.h"

namespace quarn::hooks {

namespace {

constexpr std::string_view kNoHookOutput = "No hook output";

}  // namespace

bool CommandRunsAsync(const jsonvalue::Object& entry) {
  // Either flag is enough, so an entry with only "asyncRewake" also runs in the background.
  return tool::BoolValue(entry.Get("async")) || tool::BoolValue(entry.Get("asyncRewake"));
}

CommandResult Executor::executeAsync(const platform::Context&, const CommandRun& run,
                                     std::string_view command) const {
  // The event, payload and spec are built here and moved into the task, which may run after the
  // caller's CommandRun is gone.
  AsyncCommandEvent pending;
  pending.AsyncRewake = tool::BoolValue(run.Command.Command.Get("asyncRewake"));
  pending.Command = std::string(command);
  pending.Event = run.Event;
  pending.HookName = hookDisplayName(run.Event, run.Match);
  pending.ToolName = run.Match;
  pending.ToolUseID = run.Request.ToolUseID;
  auto payload = jsonvalue::CloneMapShallowIfNonEmpty(run.Payload);
  // A null copy is replaced by an empty object, so the command still receives an object as its
  // payload.
  if (payload.IsNull()) payload = jsonvalue::Object::New();
  CommandSpec spec = commandSpec(run.Command.Command);
  std::shared_ptr<platform::TaskPool> owned = config_.Tasks;
  platform::TaskPool& tasks = owned ? *owned : DefaultCommandTasks();
  // The pool's context ends only when the session closes; the turn's does not reach it.
  auto submitted = tasks.TrySubmit([pending = std::move(pending), payload = std::move(payload),
                                    spec = std::move(spec), handler = config_.AsyncCommandHandler](
                                       const platform::Context& poolCtx) mutable {
    finishAsync(poolCtx, payload, spec, std::move(pending), handler);
  });
  CommandResult result;
  // Success here means only that the pool accepted the task; the command's own exit code reaches
  // the handler later.
  result.Succeeded = submitted.has_value();
  return result;
}

void Executor::finishAsync(const platform::Context& ctx, const jsonvalue::Object& payload,
                           const CommandSpec& spec, AsyncCommandEvent event,
                           const AsyncCommandHandler& handler) {
  CommandRunResult r = RunCommandBlocking(ctx, event.Command, payload, kDefaultCommandTimeout, spec);
  if (r.Error) {
    if (platform::IsBlank(r.Stderr)) r.Stderr = r.Error->message();
    // A run error is reported as exit code 1 whatever code was set, so it can never count as the
    // blocking code 2 below.
    r.ExitCode = 1;
  }
  // Standard error is preferred, then standard output, then the fixed text. With command
  // "check.sh", exit code 2 and "bad\n" on standard error, BlockingError is "[check.sh]: bad".
  // This has to come before the outputs are moved into the event, which keeps them untrimmed.
  if (event.AsyncRewake && r.ExitCode == 2) {
    std::string reason = platform::TrimSpace(r.Stderr);
    if (reason.empty()) reason = platform::TrimSpace(r.Stdout);
    if (reason.empty()) reason = std::string(kNoHookOutput);
    event.BlockingError = fmt::format("[{}]: {}", event.Command, reason);
  }
  event.DurationMS = r.DurationMS;
  event.ExitCode = r.ExitCode;
  event.Stderr = std::move(r.Stderr);
  event.Stdout = std::move(r.Stdout);
  event.Succeeded = r.ExitCode == 0;
  // The pool's context may already have ended with the session, so the handler gets a background
  // context and can still deliver the result.
  if (handler) handler(platform::Context::Background(), event);
}

}  // namespace quarn::hooks
