#pragma once

// The hook executor: runs one selected hook entry for one event and turns
// what the hook did into a CommandResult, wrapped in the lifecycle system
// messages of the run when they are wanted.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // The entry's http(s) URL with a host in canonical form; "" when none.
  std::string httpHookURL(const jsonvalue::Object& entry) const;
  // "" when the allow-list admits |url|, else the refusal naming |shown| (or
  // |url|). A |repository| hook is refused while there is no allow-list.
  std::string httpHookURLPolicyError(std::string_view url, std::string_view shown = {},
                                     bool repository = false) const;
  // Names allowed both by the entry's "allowedEnvVars" and, when configured, the settings.
  std::set<std::string> effectiveHTTPHookAllowedEnvVars(const jsonvalue::Object& entry) const;
  // "Content-Type" and the configured headers, canonical names, values expanded.
  std::vector<std::pair<std::string, std::string>> httpHookHeaders(const jsonvalue::Object& entry) const;
  CommandResult executeEvaluation(const platform::Context& ctx, const CommandRun& run) const;
  CommandResult executeCallback(const platform::Context& ctx, const CommandRun& run) const;
  CommandResult executeAsync(const platform::Context& ctx, const CommandRun& run,
                             std::string_view command) const;
  // The background half of a declared asynchronous hook.
  static void finishAsync(const platform::Context& ctx, const jsonvalue::Object& payload,
                          const CommandSpec& spec, AsyncCommandEvent event,
                          const AsyncCommandHandler& handler);

 private:
  CommandResult executeCommand(const platform::Context& ctx, const CommandRun& run,
                               std::string_view displayName) const;

  ExecutorConfig config_;
};

Executor NewExecutor(const ExecutorConfig& config);

// "async" or else "asyncRewake" is true (tool flag rule).
bool CommandRunsAsync(const jsonvalue::Object& entry);

// The result with "hook_started", its own messages, "hook_progress" and
// "hook_response" when |include| is set, and "hook_response_ack" whenever a
// control request id is set.
CommandResult WithCommandEventMessages(std::string_view event, const jsonvalue::Object& payload,
                                       std::string_view toolUseID, std::string_view hookID,
                                       std::string_view displayName, CommandResult result,
                                       bool include);

// A reference to an environment variable: "${NAME}" or "$NAME", NAME in
// upper case.
const platform::Regex& EnvReferencePattern();

}  // namespace quarn::hooks
