#include <atomic>

#include "config/env/env.h"
#include "fmt/format.h"
#include "platform/env/env.h"
#include "platform/text/text.h"
#include "tool/builtin/bash/command_semantics.h"
#include "tool/builtin/bash/internal.h"
#include "tool/builtin/bash/output.h"
#include "tool/builtin/bash/prepare.h"
#include "tool/builtin/bash/progress.h"
#include "tool/builtin/bash/run_internal.h"
#include "tool/builtin/bash/safety/command_parse.h"
#include "tool/builtin/bash/validation.h"
#include "tool/input.h"

namespace quarn::bash {
namespace {

constexpr auto kDefaultAssistantBudget = std::chrono::seconds(15);

int64_t wholeMilliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

tool::Result textResult(std::string text) {
  tool::Result r;
  r.Content.push_back(protocol::ResultContentBlock{.Text = std::move(text), .Type = "text"});
  return r;
}

}  // namespace

tool::Result autoBackgroundResult(const std::string& command, const std::string& workingDirectory,
                                  const std::string& taskID, const std::string& outputPath,
                                  std::chrono::nanoseconds budget, std::string_view reason) {
  const bool assistant = reason == "assistant";
  tool::Result r = textResult(
      assistant
          ? fmt::format("Command exceeded the assistant-mode blocking budget ({}) and was moved to the "
                        "background with ID: {}. It is still running - you will be notified when it "
                        "completes. Output is being written to: {}. In assistant mode, delegate "
                        "long-running work to a subagent or use run_in_background to keep this "
                        "conversation responsive.",
                        formatBashDuration(budget), taskID, outputPath)
          : fmt::format("Command exceeded the timeout ({}) and was moved to the background with ID: {}. "
                        "It is still running - you will be notified when it completes. Output is being "
                        "written to: {}.",
                        formatBashDuration(budget), taskID, outputPath));
  setBackgroundKeys(r, command, workingDirectory, taskID, outputPath);
  if (assistant) {
    r.Metadata.Set("assistant_auto_backgrounded", true);
    r.Metadata.Set("assistantBlockingBudgetMs", wholeMilliseconds(budget));
    r.StructuredOutput.Set("assistantAutoBackgrounded", true);
  } else {
    r.Metadata.Set("timeout_auto_backgrounded", true);
    r.Metadata.Set("timeout_ms", wholeMilliseconds(budget));
    r.StructuredOutput.Set("timeoutAutoBackgrounded", true);
  }
  return r;
}

void setBackgroundKeys(tool::Result& r, const std::string& command, const std::string& workingDirectory,
                       const std::string& taskID, const std::string& outputPath) {
  r.Metadata = jsonvalue::Object::New();
  r.Metadata.Set("command", command);
  r.Metadata.Set("cwd", workingDirectory);
  r.Metadata.Set("background_task_id", taskID);
  r.Metadata.Set("output_file", outputPath);
  r.StructuredOutput = jsonvalue::Object::New();
  r.StructuredOutput.Set("stdout", "");
  r.StructuredOutput.Set("stderr", "");
  r.StructuredOutput.Set("interrupted", false);
  r.StructuredOutput.Set("exitCode", 0);
  r.StructuredOutput.Set("backgroundTaskId", taskID);
  r.StructuredOutput.Set("outputFile", outputPath);
}

bool assistantModeActive() {
  return env::Truthy(platform::GetenvOr("QUARN_ASSISTANT_MODE", "")) ||
         env::Truthy(platform::GetenvOr("RUREDI_ACTIVE", ""));
}

std::chrono::nanoseconds assistantBlockingBudgetDuration() {
  const auto parsed = platform::ParseInt(
      platform::TrimSpaceView(platform::GetenvOr("QUARN_BASH_ASSISTANT_BLOCKING_BUDGET_MS", "")));
  if (!parsed.ok() || parsed.value <= 0) return kDefaultAssistantBudget;
  return std::chrono::milliseconds(parsed.value);
}

std::string formatBashDuration(std::chrono::nanoseconds d) {
  if (d.count() % 1'000'000'000 == 0) return fmt::format("{}s", d.count() / 1'000'000'000);
  return fmt::format("{}ms", wholeMilliseconds(d));
}

bool isAutoBackgroundingAllowed(std::string_view command) { return isAutoBackgroundingAllowed(ParsedCommand(command)); }

bool isAutoBackgroundingAllowed(const ParsedCommand& command) {
  const auto& segments = command.Segments();
  if (segments.empty()) return true;
  return platform::TrimSpace(firstShellWord(segments.front())) != "sleep";
}

bool shouldAssistantAutoBackground(std::string_view command, const tool::Request& request) {
  return shouldAssistantAutoBackground(ParsedCommand(command), request);
}

bool shouldAssistantAutoBackground(const ParsedCommand& command, const tool::Request& request) {
  return !backgroundTasksDisabled() && !tool::BoolInput(request.Input, "run_in_background") &&
         platform::IsBlank(request.AssistantUUID) && assistantModeActive() &&
         isAutoBackgroundingAllowed(command);
}

bool shouldTimeoutAutoBackground(std::string_view command, const tool::Request& request) {
  return shouldTimeoutAutoBackground(ParsedCommand(command), request);
}

bool shouldTimeoutAutoBackground(const ParsedCommand& command, const tool::Request& request) {
  return !backgroundTasksDisabled() && !tool::BoolInput(request.Input, "run_in_background") &&
         isAutoBackgroundingAllowed(command);
}

tool::Result startBackgroundCommand(const platform::Context& ctx, const std::string& command,
                                    const std::string& workingDirectory, std::chrono::nanoseconds timeout,
                                    const tool::Request& request, const BashRunEnv& runEnv) {
  if (!runEnv.StartBackground) return tool::ErrorResult(std::string(kBackgroundNotConfigured));
  auto task = runEnv.StartBackground(ctx, command, workingDirectory, timeout, request);
  if (!task) return tool::ErrorResult("failed to start background Bash task: " + task.error().message());
  tool::Result r = textResult(fmt::format("Command running in background with ID: {}. Output is being written to: {}",
                                          task->ID, task->OutputPath));
  setBackgroundKeys(r, command, workingDirectory, task->ID, task->OutputPath);
  return r;
}

std::optional<tool::Result> runAutoBackground(const platform::Context& ctx, const ParsedCommand& parsed,
                                              const std::string& workingDirectory,
                                              std::chrono::nanoseconds timeout, std::chrono::nanoseconds budget,
                                              const tool::ProgressCallback* progress,
                                              const tool::Request& request, std::string_view reason,
                                              const BashRunEnv& runEnv) {
  const std::string& command = parsed.Text();
  if (budget <= std::chrono::nanoseconds(0)) return std::nullopt;
  if (!runEnv.PrepareBackground) return std::nullopt;
  auto lease = runEnv.PrepareBackground(ctx, command, workingDirectory, timeout, request);
  if (!lease) return tool::ErrorResult("failed to prepare Bash background task: " + lease.error().message());
  const auto options = backgroundSandboxOptionsForRequest(runEnv, request);
  auto plan = PrepareShellExecution(CommandWithFinalCWD(command), workingDirectory, request.Input, options, &parsed);
  if (!plan) {
    lease->Release();
    return preparationFailureResult(ctx, command, workingDirectory, plan.error(), runEnv, request);
  }
  if (!lease->OutputFile()) {
    plan->Close();
    lease->Release();
    return tool::ErrorResult("failed to prepare Bash background output");
  }
  CompletedRun run = completedRunFor(parsed, workingDirectory, timeout, request, runEnv, *plan);
  auto started = startRunningBashCommand(workingDirectory, lease->OutputFile(), *plan);
  if (!started) {
    lease->Release();
    return tool::ErrorResult("failed to start Bash command: " + started.error().message());
  }
  std::shared_ptr<RunningBashCommand> cmd = *started;
  HandOffWait wait{.Command = command,
                   .WorkingDirectory = workingDirectory,
                   .Budget = budget,
                   .Reason = std::string(reason),
                   .Start = platform::Clock::now()};
  std::optional<BashProgressEmitter> emitter;
  if (progress != nullptr && *progress) {
    emitter.emplace(*progress, lease->OutputFile(), wait.Start, timeout, bashProgressThreshold());
    wait.Tick = bashProgressTick();
    wait.OnTick = [&emitter] { emitter->maybeEmit(); };
  }
  if (auto handedOff = waitOrHandOff(ctx, cmd, *lease, wait)) return handedOff;
  auto [waitErr, contextErr] = cmd->Wait();
  auto text = lease->OutputFile()->ReadAll();
  cmd->Close();
  lease->Release();
  if (!text) return tool::ErrorResult("failed to read Bash output file: " + text.error().message());
  run.Stdout = std::move(*text);
  return buildCompletedBashResult(ctx, run, waitErr, contextErr);
}

}  // namespace quarn::bash
