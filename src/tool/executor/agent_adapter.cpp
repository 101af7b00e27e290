// The Agent tool's environment for one call, the configured runner with the
// subagent lifecycle hooks, the progress summary of a finished background
// run, and model aliases.

#include "platform/text/text.h"
#include "provider/model_alias.h"
#include "tool/executor/agent_lifecycle_hooks.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

std::string Runtime::resolveModelAlias(std::string_view model) const {
  return provider::ResolveModelAlias(model, environmentSnapshot().value_or(env::Map{}));
}

agenttool::AgentRunner Runtime::configuredAgentRunner() {
  if (!agent_.Runner) return {};
  return agentRunnerWithSubagentLifecycleHooks(agent_.Runner);
}

agenttool::AgentRunner Runtime::agentRunnerWithSubagentLifecycleHooks(agenttool::AgentRunner runner) {
  AgentLifecycleHooks hooks;
  // A run may end while the executor goes: its hooks then run no more.
  hooks.Run = [self = self_](const platform::Context& ctx, const AgentHookRequest& request) {
    if (auto rt = self.lock()) return rt->runAgentLifecycleHook(ctx, request);
    return AgentHookResult{};
  };
  return withAgentLifecycleHooks(std::move(runner), std::move(hooks));
}

AgentHookResult Runtime::runAgentLifecycleHook(const platform::Context& ctx, const AgentHookRequest& request) {
  CommandHookRequest hook;
  hook.Event = request.Event;
  hook.Input = request.Input;
  hook.Match = request.Match;
  hook.ToolUseID = request.ToolUseID;
  hook.TranscriptPath = request.TranscriptPath;
  CommandHookOutcome outcome = commandHooks().RunCommandHooks(ctx, hook);
  AgentHookResult out;
  out.AdditionalContexts = std::move(outcome.AdditionalContexts);
  out.BlockingError = std::move(outcome.BlockingError);
  for (const auto& m : outcome.Messages) {
    if (!m.IsNull() && !m.empty()) out.Messages.push_back(jsonvalue::CloneMapShallowIfNonEmpty(m));
  }
  out.PreventContinuation = outcome.PreventContinuation;
  out.StopReason = std::move(outcome.StopReason);
  return out;
}

namespace {

// The session as one Agent call sees it.
class AgentToolHost final : public agenttool::Host {
 public:
  explicit AgentToolHost(Runtime& rt) : rt_(rt) {}
  bool canUseTool(std::string_view name) const override { return rt_.catalog().CanUseTool(name); }
  std::string newAgentID() override { return rt_.tasks().nextRandomID("agent"); }
  std::string outputFilePath(const std::string& taskID) const override { return rt_.taskOutputFilePath(taskID); }
  void putTask(const std::string& taskID, const jsonvalue::Object& task) override { rt_.tasks().put(taskID, task); }

 private:
  Runtime& rt_;
};

}  // namespace

agenttool::Options Runtime::agentOptions(const tool::ProgressCallback& progress) {
  const agent::Definitions& definitions = agent_.Definitions;  // fixed at construction
  agenttool::Options o{
      .ReportProgress = progress,
      .ResolveMaxTurns = [&definitions](std::string_view type) { return resolveAgentMaxTurns(definitions, type); },
      .ResolveModel = [this](std::string_view model) { return resolveModelAlias(model); },
      .ResolveReminder = [&definitions](std::string_view type) {
        return resolveAgentCriticalSystemReminder(definitions, type);
      },
      .RunAgent = configuredAgentRunner(),
      .RunnerName = configuredAgentRunnerName(),
      .StartBackgroundRun = [this](const platform::Context& ctx, const jsonvalue::Object& task) {
        return startHeadlessAgentRunner(ctx, task);
      },
      .WriteOutputFile = [this](const jsonvalue::Object& task) { return writeHeadlessAgentOutputFile(task); },
      .Spawn = [this](std::function<void(const platform::Context&)> body) {
        return runBackgroundTask(std::move(body));
      },
      .WorkingDirectory = CurrentWorkingDirectory()};
  // A type the session does not define is refused even when it defines
  // none; only a host that drives the subagents itself may name its own.
  if (!definitions.empty() || !hostDrivesSubagents()) {
    o.AgentTypeAvailable = [&definitions](std::string_view type) { return agentTypeAvailable(definitions, type); };
  }
  return o;
}

platform::Result<tool::Result> Runtime::runAgentWithProgress(const platform::Context& ctx,
                                                             const tool::ProgressCallback& progress,
                                                             const tool::Request& request) {
  AgentToolHost host(*this);
  return services_.Tools.AgentRun(ctx, request, host, agentOptions(progress));
}

platform::Result<tool::Result> Runtime::runAgentTool(const platform::Context& ctx, const tool::Request& request) {
  return runAgentWithProgress(ctx, {}, request);
}

platform::Result<tool::Result> Runtime::runAgentStreamingTool(const platform::Context& ctx,
                                                              const tool::ProgressCallback& progress,
                                                              const tool::Request& request) {
  return runAgentWithProgress(ctx, progress, request);
}

std::optional<AgentProgressSummary> Runtime::runAgentProgressSummary(const platform::Context& ctx,
                                                                     std::string_view taskID,
                                                                     const jsonvalue::Object& task,
                                                                     const protocol::AgentRunResult& run) const {
  return executor::runAgentProgressSummary(ctx, agent_.SummaryRunner, taskID, task, run);
}

}  // namespace quarn::executor
