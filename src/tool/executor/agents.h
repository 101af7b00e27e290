#pragma once

// The session's subagents: the Agent tool's environment for one call, the
// configured runner with the subagent lifecycle hooks, and the headless runs
// of "local_agent" records in the background (agent_runner.h). The records
// themselves belong to the session's tasks; every step here goes through
// them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/context/context.h"
#include "protocol/jsonvalue/tree.h"
#include "quarn/protocol/events.h"
#include "quarn/protocol/host_callbacks.h"
#include "quarn/protocol/message.h"
#include "tool/builtin/agent/run.h"
#include "tool/executor/agent_adapter_rules.h"
#include "tool/executor/agent_lifecycle_hooks.h"
#include "tool/executor/agent_runner.h"
#include "tool/executor/config.h"
#include "tool/executor/tasks/tasks.h"
#include "tool/tool.h"

namespace quarn::executor {

class BackgroundRunPool;
class Runtime;

class Agents {
 public:
  struct Deps {
    AgentConfig Config;
    // The rest of the session, through its public methods.
    Runtime& Session;
    // A background run and a lifecycle hook hold the executor while they work.
    std::weak_ptr<Runtime> Self;
    Tasks& Records;
    const BackgroundRunPool& Pool;
    tool::TaskStartedHandler TaskStarted;
    tool::TaskProgressHandler TaskProgress;
    std::function<std::remove_pointer_t<decltype(agenttool::Run)>> Run;
  };
  explicit Agents(Deps deps);

  const agent::Definitions& definitions() const { return config_.Definitions; }
  bool progressSummaries() const { return config_.ProgressSummaries; }
  // The host's runner as configured, without the lifecycle hooks.
  const agenttool::AgentRunner& runner() const { return config_.Runner; }

  // The Agent tool's call; |progress| may be empty.
  platform::Result<tool::Result> runAgentTool(const platform::Context& ctx, const tool::ProgressCallback& progress,
                                              const tool::Request& request);
  // The configured runner with the subagent lifecycle hooks; absent without one.
  agenttool::AgentRunner configuredAgentRunner();
  std::optional<AgentProgressSummary> runAgentProgressSummary(const platform::Context& ctx,
                                                              std::string_view taskID,
                                                              const jsonvalue::Object& task,
                                                              const protocol::AgentRunResult& run) const;
  // Headless subagent runs. A run is reserved (its run id, stop operation
  // and done signal) in one locked step and runs on the background pool;
  // every later write of it checks its run id first.
  // False without a configured runner or a task id; the run outlives |ctx|.
  bool startHeadlessAgentRunner(const platform::Context& ctx, const jsonvalue::Object& task);
  void wakeDeliveredHeadlessAgents(const std::vector<std::string>& taskIDs);

 private:
  struct HeadlessAgentRun {
    std::string TaskID;
    std::string RunID;
    jsonvalue::Object Record;  // the record the run starts from
    bool FirstStart = false;   // task_started not sent for the record yet
    platform::Context Ctx;     // keeps the starter's values, not its cancellation
    platform::CancelFunc Cancel;
    TaskDone Done;
    std::chrono::steady_clock::time_point Started;
    agenttool::AgentRunner Runner;
  };

  agenttool::Options agentOptions(const tool::ProgressCallback& progress);
  agenttool::AgentRunner agentRunnerWithSubagentLifecycleHooks(agenttool::AgentRunner runner);
  // One lifecycle event through the session's command hooks.
  AgentHookResult runAgentLifecycleHook(const platform::Context& ctx, const AgentHookRequest& request);
  std::string configuredAgentRunnerName() const { return config_.Runner ? "adapter" : ""; }

  platform::Result<void> writeHeadlessAgentOutputFile(const jsonvalue::Object& task) const;
  void appendFinalAgentOutput(const jsonvalue::Object& task, std::string_view output) const;
  // True when a new run was started for the agent's next queued message.
  bool wakeDeliveredHeadlessAgent(std::string_view taskID);
  HeadlessAgentRun reserveHeadlessAgentRunLocked(TaskState& tasks, const std::string& taskID,
                                                 const jsonvalue::Object& given, const platform::Context& parent,
                                                 agenttool::AgentRunner runner);
  void noteHeadlessAgentOutputError(const HeadlessAgentRun& run, const platform::Error& error);
  bool launchHeadlessAgentRun(HeadlessAgentRun run);
  void runHeadlessAgentRunner(const HeadlessAgentRun& run);
  void emitHeadlessAgentStarted(std::string_view taskID, const jsonvalue::Object& record) const;
  void emitHeadlessAgentProgress(std::string_view taskID, std::string_view runID,
                                 std::chrono::steady_clock::time_point started,
                                 const protocol::TaskStartedEvent& base, HeadlessAgentProgressTracker& tracker,
                                 const protocol::ReceivedMessage& message) const;
  bool isActiveHeadlessAgentRun(std::string_view taskID, std::string_view runID) const;
  void recordHeadlessAgentMessage(std::string_view taskID, std::string_view runID,
                                  const protocol::ReceivedMessage& message);
  void bindHeadlessAgentThread(std::string_view taskID, std::string_view runID, std::string_view sessionID,
                               std::string_view transcriptPath);
  jsonvalue::List headlessAgentMessages(std::string_view taskID, std::string_view runID) const;
  // The next queued message of the run's record as a continuation record.
  std::optional<jsonvalue::Object> nextPendingAgentMessageTask(std::string_view taskID, std::string_view runID);
  std::optional<jsonvalue::Object> nextPendingAgentMessageTaskLocked(TaskState& tasks, std::string_view taskID,
                                                                     std::string_view runID);

  AgentConfig config_;
  Runtime& rt_;
  std::weak_ptr<Runtime> self_;
  Tasks& tasks_;
  const BackgroundRunPool& pool_;
  tool::TaskStartedHandler taskStarted_;
  tool::TaskProgressHandler taskProgress_;
  std::function<std::remove_pointer_t<decltype(agenttool::Run)>> run_;
};

}  // namespace quarn::executor
