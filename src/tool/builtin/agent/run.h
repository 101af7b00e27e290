#pragma once

// The Agent tool's handler: one subagent per call, run in the foreground
// under an idle watchdog, handed to the headless background runner, or
// launched remotely by the runner, with a "local_agent" task record in the
// session's task store. The session is reached through the Host the
// executor gives each call, everything optional through its Options.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::agenttool {

// The runner of one subagent to its end.
using AgentRunner = std::function<platform::Result<protocol::AgentRunResult>(
    const platform::Context&, const protocol::AgentRunRequest&)>;

// What every call needs of the session: its permissions, the ids and files
// of new tasks and the task store. The executor implements it for one call.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool canUseTool(std::string_view name) const = 0;
  virtual std::string newAgentID() = 0;
  virtual std::string outputFilePath(const std::string& taskID) const = 0;
  virtual void putTask(const std::string& taskID, const jsonvalue::Object& task) = 0;
};

// What a call may have beside the host; each member may be absent.
struct Options {
  std::function<bool(std::string_view)> AgentTypeAvailable;  // absent: every type is accepted
  tool::ProgressCallback ReportProgress;  // absent for the plain handler
  std::function<std::optional<int64_t>(std::string_view)> ResolveMaxTurns;
  std::function<std::string(std::string_view)> ResolveModel;
  std::function<std::optional<std::string>(std::string_view)> ResolveReminder;
  AgentRunner RunAgent;  // absent without a configured runner
  std::string RunnerName;
  // Starts the headless run of a stored record; the run outlives the call.
  std::function<bool(const platform::Context&, const jsonvalue::Object& task)> StartBackgroundRun;
  std::function<platform::Result<void>(const jsonvalue::Object& task)> WriteOutputFile;
  // Runs a foreground subagent's own task where the session's close stops
  // and waits for it (the context given ends with the session); absent: a
  // thread of its own.
  std::function<platform::Result<void>(std::function<void(const platform::Context&)>)> Spawn;
  std::string WorkingDirectory;
  // Zero or less: 240 seconds of subagent silence.
  std::chrono::milliseconds ForegroundIdleTimeout{0};
};

// The run request of a "local_agent" record: texts trimmed (the prompt and
// description as stored), flags read leniently, lists deep-copied.
protocol::AgentRunRequest agentRunRequestFromTask(const jsonvalue::Object& task);

// Fails only when a foreground run fails ("Agent failed: ..."); every other
// fault is an error result.
platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request, Host& host,
                                   const Options& options);

}  // namespace quarn::agenttool
