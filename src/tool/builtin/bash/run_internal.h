#pragma once

// What the Bash handlers share: the call's collaborators, the background
// start and hand-offs, the simulated sed edit, and the foreground run.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "tool/builtin/bash/output.h"
#include "tool/builtin/bash/run.h"
#include "tool/builtin/bash/run_shared.h"

namespace quarn::bash {

class ParsedCommand;

// The result of a plan that could not be prepared: the network preflight's
// own result for a refused host, else the error's message.
tool::Result preparationFailureResult(const platform::Context& ctx, std::string_view command,
                                      std::string_view workingDirectory, const platform::Error& error,
                                      const BashRunEnv& runEnv, const tool::Request& request);

// The shaping inputs of a run of |plan|, its output still to be read.
CompletedRun completedRunFor(const ParsedCommand& command, const std::string& workingDirectory,
                             std::chrono::nanoseconds timeout, const tool::Request& request,
                             const BashRunEnv& runEnv, const sandboxexec::ShellExecution& plan);

bool assistantModeActive();
std::chrono::nanoseconds assistantBlockingBudgetDuration();
bool isAutoBackgroundingAllowed(std::string_view command);
bool isAutoBackgroundingAllowed(const ParsedCommand& command);
bool shouldAssistantAutoBackground(std::string_view command, const tool::Request& request);
bool shouldAssistantAutoBackground(const ParsedCommand& command, const tool::Request& request);
bool shouldTimeoutAutoBackground(std::string_view command, const tool::Request& request);
bool shouldTimeoutAutoBackground(const ParsedCommand& command, const tool::Request& request);

tool::Result startBackgroundCommand(const platform::Context& ctx, const std::string& command,
                                    const std::string& workingDirectory,
                                    std::chrono::nanoseconds timeout, const tool::Request& request,
                                    const BashRunEnv& runEnv);
// Runs |command| in the foreground writing into a reserved task's file and
// hands it over when |budget| passes; nullopt when nothing was run.
std::optional<tool::Result> runAutoBackground(const platform::Context& ctx,
                                              const ParsedCommand& command,
                                              const std::string& workingDirectory,
                                              std::chrono::nanoseconds timeout,
                                              std::chrono::nanoseconds budget,
                                              const tool::ProgressCallback* progress,
                                              const tool::Request& request, std::string_view reason,
                                              const BashRunEnv& runEnv);

// The result of the call's prepared edit (tool::CallContext::SimulatedSedEdit);
// nullopt when it has none.
std::optional<tool::Result> applySimulatedSedEdit(const platform::Context& ctx,
                                                  const std::string& workingDirectory,
                                                  const BashRunEnv& runEnv, const tool::Request& request);

// The ordinary run with the timeout as a hard limit; progress when given.
tool::Result runForeground(const platform::Context& ctx, const ParsedCommand& command,
                           const std::string& workingDirectory, std::chrono::nanoseconds timeout,
                           const tool::Request& request, const BashRunEnv& runEnv,
                           const tool::ProgressCallback* progress);

}  // namespace quarn::bash
