#pragma once

// What the shell tools (Bash and PowerShell) share around a run: the
// call's time limit, the foreground wait that may hand a command off, and
// the results of a background start and a hand-off.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "tool/tool.h"

namespace quarn::bash {

// A context that ends with |parent| or after |timeout|; a timeout too large
// for the clock sets no deadline.
platform::WithCancelResult timeoutContext(const platform::Context& parent,
                                          std::chrono::nanoseconds timeout);

// The metadata and structured output an explicit start and a hand-off share.
void setBackgroundKeys(tool::Result& r, const std::string& command, const std::string& workingDirectory,
                       const std::string& taskID, const std::string& outputPath);

// "Command exceeded the timeout (15s) and was moved to the background …",
// or the assistant-mode text for |reason| "assistant".
tool::Result autoBackgroundResult(const std::string& command, const std::string& workingDirectory,
                                  const std::string& taskID, const std::string& outputPath,
                                  std::chrono::nanoseconds budget, std::string_view reason);

// "15s" for whole seconds, else "1500ms".
std::string formatBashDuration(std::chrono::nanoseconds d);

// A foreground run that passes to a background task once it outlasts Budget.
struct HandOffWait {
  std::string Command;
  std::string WorkingDirectory;
  std::chrono::nanoseconds Budget{0};
  // Why the budget applies ("assistant" or the timeout's), for the result.
  std::string Reason;
  // When the run started; the budget counts from here.
  platform::TimePoint Start;
  // Progress: OnTick runs every Tick while the command runs; none without it.
  platform::Clock::duration Tick = platform::Clock::duration::max();
  std::function<void()> OnTick;
};

// Waits for |cmd| (a running command of one shell) until it ends or the
// budget passes; then, unless the call ended first (which cancels the
// command), hands it to |lease|. Until then the call's end cancels the
// command. Nullopt when the command ended in the foreground; else the call's
// result: the hand-off's, or an error when it failed (the command stopped
// and closed, the lease released).
template <class Command, class Lease>
std::optional<tool::Result> waitOrHandOff(const platform::Context& ctx, const std::shared_ptr<Command>& cmd,
                                          const Lease& lease, const HandOffWait& wait) {
  auto handedOff = std::make_shared<std::atomic<bool>>(false);
  auto watcher = ctx.OnDone([cmd, handedOff, c = ctx] {
    if (!handedOff->load()) cmd->CancelForeground(c.Err());
  });
  auto signalHandOff = [&] {
    handedOff->store(true);
    watcher.Stop();
  };
  const auto budgetEnd = wait.Budget > platform::TimePoint::max() - wait.Start
                             ? platform::TimePoint::max()
                             : wait.Start + std::chrono::duration_cast<platform::Clock::duration>(wait.Budget);
  const bool ticking = static_cast<bool>(wait.OnTick);
  bool timerFired = false;
  const platform::Context done = cmd->Done();
  for (;;) {
    auto left = platform::Clock::duration::max();
    const auto now = platform::Clock::now();
    if (!timerFired) left = budgetEnd > now ? budgetEnd - now : platform::Clock::duration::zero();
    if (ticking) left = std::min<platform::Clock::duration>(left, wait.Tick);
    const bool ended = left == platform::Clock::duration::max() ? (done.Wait(), true) : done.WaitFor(left);
    if (ended) break;
    if (ticking) wait.OnTick();
    if (timerFired || platform::Clock::now() < budgetEnd) continue;
    timerFired = true;
    if (ctx.Done()) {
      cmd->CancelForeground(ctx.Err());
      continue;
    }
    if (!cmd->TryAdopt()) continue;
    if (auto adopted = lease.Adopt(cmd); !adopted) {
      cmd->Cancel();
      (void)cmd->Wait();
      cmd->Close();
      lease.Release();
      return tool::ErrorResult("failed to hand off " + std::string(Command::kShellName) +
                               " command: " + adopted.error().message());
    }
    signalHandOff();
    return autoBackgroundResult(wait.Command, wait.WorkingDirectory, lease.Task().ID, lease.Task().OutputPath,
                                wait.Budget, wait.Reason);
  }
  signalHandOff();
  return std::nullopt;
}

}  // namespace quarn::bash
