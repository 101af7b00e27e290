#pragma once

// The hook executor: runs one selected hook entry for one event and turns
// what the hook did into a CommandResult, wrapped in the lifecycle system
// messages of the run when they are wanted.

#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/regex/regex.h"
#include "tool/executor/hooks/command_exec.h"
#include "tool/executor/hooks/command_runner.h"

namespace quarn::hooks {

inline constexpr std::string_view kHookTypeCommand = "command";
inline constexpr std::string_view kHookTypeHTTP = "http";
inline constexpr std::string_view kHookTypePrompt = "prompt";
inline constexpr std::string_view kHookTypeAgent = "agent";
inline constexpr std::string_view kHookTypeCallback = "callback";

// One hook run's executor; an immutable value.
class Executor {
 public:
  explicit Executor(ExecutorConfig config) : config_(std::move(config)) {}

  // Never fails: every failure is part of the result.
  CommandResult Execute(const platform::Context& ctx, const CommandRun& run) const;

  const ExecutorConfig& Config() const { return config_; }

  // What the command runner gets of the configuration.
  CommandSpec commandSpec(const jsonvalue::Object& entry) const;

  // The runners of the other hook kinds, each giving the whole result.
  CommandResult executeHTTP(const platform::Context& ctx, const CommandRun& run) const;
  CommandResult executeEvaluation(const platform::Context& ctx, const CommandRun& run) const;
  CommandResult executeCallback(const platform::Context& ctx, const CommandRun& run) const;
  CommandResult executeAsync(const platform::Context& ctx, const CommandRun& run,
                             std::string_view command) const;

 private:
  CommandResult executeCommand(const platform::Context& ctx, const CommandRun& run,
                               std::string_view displayName) const;

  ExecutorConfig config_;
};

Executor NewExecutor(const ExecutorConfig& config);

// "Event" or "Event:Match" (both trimmed).
std::string hookDisplayName(std::string_view event, std::string_view toolName);
// "<base>-hook-<index+1>", the base being the trimmed tool use id or else the event.
std::string commandHookEventID(std::string_view toolUseID, std::string_view event, int index);

// The result with "hook_started", its own messages, "hook_progress" and
// "hook_response" when |include| is set, and "hook_response_ack" whenever a
// control request id is set.
CommandResult WithCommandEventMessages(std::string_view event, const jsonvalue::Object& payload,
                                       std::string_view toolUseID, std::string_view hookID,
                                       std::string_view displayName, CommandResult result,
                                       bool include);

// Compact JSON of a callback's output as a command's stdout; "{}" for none.
std::string compactCallbackOutput(const jsonvalue::Object& output);

// A reference to an environment variable: "${NAME}" or "$NAME", NAME in
// upper case.
const platform::Regex& EnvReferencePattern();

}  // namespace quarn::hooks
