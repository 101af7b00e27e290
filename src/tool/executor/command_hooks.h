#pragma once

// The session's command hooks: the records with which the rest of the
// system runs them through the executor, the merge of per-entry outcomes,
// and the owner of the session's hooks and of the hook messages waiting for
// the road.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env/env.h"
#include "platform/context/context.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/events.h"
#include "tool/executor/config.h"
#include "tool/executor/guarded.h"
#include "tool/executor/hooks/command_matcher.h"
#include "tool/executor/hooks/command_result.h"
#include "tool/executor/hooks/command_runner.h"
#include "tool/tool.h"

namespace quarn::executor {

struct CommandHookRequest {
  std::string AgentName;  // written as "agent_id" and "agent_type" when not blank
  std::string Event;
  jsonvalue::Object Input;
  std::string Match;      // empty: the hooks module derives it from the payload
  std::string ToolUseID;  // blank: the event name
  std::string TranscriptPath;
};

// Empty (every field empty) when no hook ran; every list and object is the
// caller's own copy.
struct CommandHookOutcome {
  std::vector<std::string> AdditionalContexts;
  std::string BlockingError;
  std::string InitialUserMessage;
  std::optional<protocol::ElicitationResponse> ElicitationResponse;
  std::vector<jsonvalue::Object> Messages;
  std::vector<hooks::CommandOutput> Outputs;
  bool PreventContinuation = false;
  std::string StopReason;
  std::vector<std::string> WatchPaths;
};

// Merges the entry's result into the accumulated one.
void mergeOutcome(hooks::CommandResult& into, const hooks::CommandResult& entry);
// Whether the process environment's "QUARN_SIMPLE" is truthy.
bool simpleModeHooksDisabled();
std::optional<protocol::ElicitationResponse> cloneElicitationResponse(
    const std::optional<protocol::ElicitationResponse>& response);

class ShellSafety;
struct PermissionContext;

class CommandHooks {
 public:
  struct Deps {
    HookConfig Config;  // its Session hooks are the session's first ones
    std::shared_ptr<hooks::CommandRunner> Runner;
    // The permission suggestions a PermissionRequest hook is shown.
    std::shared_ptr<executor::ShellSafety> ShellSafety;
    std::string ConfigDir;
    std::string DefaultShell;
    // Read at each run.
    std::function<std::optional<env::Map>()> Environment;
    std::function<std::string()> WorkingDirectory;
  };
  // Once, while the executor is built.
  void connect(Deps deps);

  CommandHookOutcome RunCommandHooks(const platform::Context& ctx, const CommandHookRequest& request);
  hooks::CommandResult runCommandHooksWithExtra(const platform::Context& ctx, std::string_view event,
                                                std::string_view match,
                                                const jsonvalue::Value& response,
                                                tool::Request request,
                                                const jsonvalue::Object& extra);
  std::pair<hooks::CommandResult, tool::Request> runPreToolUseCommandHooks(
      const platform::Context& ctx, const tool::Definition& definition, tool::Request request);
  hooks::CommandResult runPostToolUseCommandHooks(const platform::Context& ctx,
                                                  const tool::Definition& definition,
                                                  const tool::Request& request,
                                                  const tool::Result& result);
  hooks::CommandResult runPermissionDeniedCommandHooks(const platform::Context& ctx,
                                                       const tool::Definition& definition,
                                                       const tool::Request& request,
                                                       const permission::Decision& decision);
  hooks::CommandResult runPermissionRequestCommandHooks(const platform::Context& ctx,
                                                        const tool::Definition& definition,
                                                        const tool::Request& request,
                                                        const PermissionContext& context);
  CommandHookOutcome runCwdChangedCommandHooks(const platform::Context& ctx, std::string_view oldCwd,
                                               std::string_view newCwd);
  CommandHookOutcome runFileChangedCommandHooks(const platform::Context& ctx,
                                                const protocol::FileChangeEvent& event);
  void ClearSessionCommandHooks();
  // Whether any hook of |event| is registered, matcher aside.
  bool HasSessionCommandHooks(std::string_view event);
  // Each event's matchers join the session's, after those it has.
  void addSessionCommandHooks(hooks::CommandMatcherMap added);
  // The session ends: background hooks still running are killed.
  void CloseCommandHooks();
  std::vector<hooks::MatchedCommand> matchingCommandHooks(std::string_view event,
                                                          std::string_view match,
                                                          const jsonvalue::Object& input);

  // The messages of hooks waiting for the road.
  void appendPendingCommandHookMessages(const std::vector<jsonvalue::Object>& messages);
  std::vector<jsonvalue::Object> drainPendingCommandHookMessages();

 private:
  hooks::CommandResult executeCommandHook(const platform::Context& ctx, std::string_view event,
                                          std::string_view match, const jsonvalue::Object& payload,
                                          int index, const tool::Request& request,
                                          const hooks::MatchedCommand& matched);
  hooks::ExecutorConfig commandHookExecutor() const;
  void removeSessionCommandHook(std::string_view event, const hooks::MatchedCommand& matched);

  Deps deps_;
  Guarded<hooks::CommandMatcherMap> sessionHooks_;
  Guarded<std::vector<jsonvalue::Object>> pendingHookMessages_;
};

}  // namespace quarn::executor
