// The Agent tool's environment for one call, the configured runner with the
// subagent lifecycle hooks, the progress summary of a finished background
// run, and model aliases.

#include "tool/executor/agents.h"

#include "platform/text/text.h"
#include "provider/model_alias.h"
#include "tool/executor/agent_lifecycle_hooks.h"
#include "tool/executor/runtime.h"

namespace quarn::executor {

std::string Runtime::resolveModelAlias(std::string_view model) const {
  return provider::ResolveModelAlias(model, environmentSnapshot().value_or(env::Map{}));
}

Agents::Agents(Deps deps)
    : config_(std::move(deps.Config)),
      rt_(deps.Session),
      self_(std::move(deps.Self)),
      tasks_(deps.Records),
      pool_(deps.Pool),
      taskStarted_(std::move(deps.TaskStarted)),
      taskProgress_(std::move(deps.TaskProgress)),
      run_(std::move(deps.Run)) {}

agenttool::AgentRunner Agents::configuredAgentRunner() {
  if (!config_.Runner) return {};
  return agentRunnerWithSubagentLifecycleHooks(config_.Runner);
}

agenttool::AgentRunner Agents::agentRunnerWithSubagentLifecycleHooks(agenttool::AgentRunner runner) {
  AgentLifecycleHooks hooks;
  // A run may end while the executor goes: its hooks then run no more.
  hooks.Run = [self = self_, agents = this](const platform::Context& ctx, const AgentHookRequest& request) {
    if (auto rt = self.lock()) return agents->runAgentLifecycleHook(ctx, request);
    return AgentHookResult{};
  };
  return withAgentLifecycleHooks(std::move(runner), std::move(hooks));
}

AgentHookResult Agents::runAgentLifecycleHook(const platform::Context& ctx, const AgentHookRequest& request) {
  CommandHookRequest hook;
  hook.Event = request.Event;
  hook.Input = request.Input;
  hook.Match = request.Match;
  hook.ToolUseID = request.ToolUseID;
  hook.TranscriptPath = request.TranscriptPath;
  CommandHookOutcome outcome = rt_.commandHooks().RunCommandHooks(ctx, hook);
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
  std::string outputFilePath(const std::string& taskID) const override { return rt_.taskTools().taskOutputFilePath(taskID); }
  void putTask(const std::string& taskID, const jsonvalue::Object& task) override { rt_.tasks().put(taskID, task); }

 private:
  Runtime& rt_;
};

}  // namespace

agenttool::Options Agents::agentOptions(const tool::ProgressCallback& progress) {
  const agent::Definitions& definitions = config_.Definitions;  // fixed at construction
  agenttool::Options o{
      .ReportProgress = progress,
      .ResolveMaxTurns = [&definitions](std::string_view type) { return resolveAgentMaxTurns(definitions, type); },
      .ResolveModel = [this](std::string_view model) { return rt_.resolveModelAlias(model); },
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
        return rt_.runBackgroundTask(std::move(body));
      },
      .WorkingDirectory = rt_.CurrentWorkingDirectory()};
  // A type the session does not define is refused even when it defines
  // none; only a host that drives the subagents itself may name its own.
  if (!definitions.empty() || !rt_.hostDrivesSubagents()) {
    o.AgentTypeAvailable = [&definitions](std::string_view type) { return agentTypeAvailable(definitions, type); };
  }
  return o;
}

platform::Result<tool::Result> Agents::runAgentTool(const platform::Context& ctx,
                                                    const tool::ProgressCallback& progress,
                                                    const tool::Request& request) {
  AgentToolHost host(rt_);
  return run_(ctx, request, host, agentOptions(progress));
}

std::optional<AgentProgressSummary> Agents::runAgentProgressSummary(const platform::Context& ctx,
                                                                    std::string_view taskID,
                                                                    const jsonvalue::Object& task,
                                                                    const protocol::AgentRunResult& run) const {
  return executor::runAgentProgressSummary(ctx, config_.SummaryRunner, taskID, task, run);
}

}  // namespace quarn::executor
