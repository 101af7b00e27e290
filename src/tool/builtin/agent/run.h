#pragma once

// The Agent tool's entry points. The run is a stand-in until the tool lands;
// the listing description is built here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/agent/definition.h"
#include "quarn/protocol/host_callbacks.h"
#include "tool/tool.h"

namespace quarn::agenttool {

// The host's runner of subagents.
using AgentRunner = std::function<platform::Result<protocol::AgentRunResult>(
    const platform::Context&, const protocol::AgentRunRequest&)>;

// Everything the tool needs of the session for one call.
struct Env {
  std::function<bool(std::string_view)> AgentTypeAvailable;  // absent: the tool's own rule
  std::function<bool(std::string_view)> CanUseTool;
  std::function<std::string()> NewAgentID;
  std::function<std::string(const std::string& taskID)> OutputFilePath;
  std::function<void(const std::string& taskID, const jsonvalue::Object& task)> PutTask;
  tool::ProgressCallback ReportProgress;  // absent for the plain handler
  std::function<std::optional<int64_t>(std::string_view)> ResolveMaxTurns;
  std::function<std::string(std::string_view)> ResolveModel;
  std::function<std::optional<std::string>(std::string_view)> ResolveReminder;
  AgentRunner RunAgent;  // absent without a configured runner
  std::string RunnerName;
  std::function<bool(const platform::Context&, const jsonvalue::Object& task)> StartBackgroundRun;
  std::function<platform::Result<void>(const jsonvalue::Object& task)> WriteOutputFile;
  std::string WorkingDirectory;
  // Zero or less: 240 seconds of subagent silence.
  std::chrono::milliseconds ForegroundIdleTimeout{0};
};

platform::Result<tool::Result> Run(const platform::Context& ctx, const tool::Request& request, const Env& env);

// The tool description listing the available agent types; the coordinator
// form tells the model to hand work to them.
std::string promptForDefinitions(const agent::Definitions& definitions, bool coordinator,
                                 const std::optional<env::Map>& environment);

}  // namespace quarn::agenttool
