#pragma once

// The owner of the session's lifecycle command hooks: InstructionsLoaded,
// Setup, SessionStart, UserPromptSubmit, PreCompact and PostCompact, Stop
// and StopFailure, Notification and SessionEnd, each fired through the
// executor's RunCommandHooks, with the once-only runs they keep
// (LifecycleHookRuns) and the recording of the messages they give. What it
// needs of the session comes through its Links, each asked when needed, so
// it sees the configuration and the conversation as they are at that moment.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/query/loop/loop.h"
#include "agent/runtime/config.h"
#include "agent/runtime/lifecycle_hook_runs.h"
#include "agent/runtime/turn.h"
#include "platform/context/context.h"
#include "prompt/instructions.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"
#include "tool/executor/hooks/callback.h"

namespace quarn::bootstrap {
class State;
}
namespace quarn::context {
class State;
}
namespace quarn::executor {
class Runtime;
struct CommandHookOutcome;
}
namespace quarn::hoststate {
class Store;
}
namespace quarn::session {
class Recorder;
}

namespace quarn::runtime {

class LifecycleHooks {
 public:
  struct Links {
    std::shared_ptr<session::Recorder> Session;
    std::shared_ptr<bootstrap::State> Bootstrap;
    std::shared_ptr<hoststate::Store> HostState;
    std::shared_ptr<executor::Runtime> Tools;
    std::function<Config()> ConfigSnapshot;
    // The first of the project's, the bootstrap's root and the bootstrap's
    // working directory that is not blank, trimmed.
    std::function<std::string()> ProjectCWD;
    std::function<std::string()> EffectiveModel;
    // Whether the configuration asks for a JSON schema answer.
    std::function<bool()> WantsStructuredOutput;
    std::function<std::shared_ptr<context::State>()> Conversation;
    // Hands a hook's message to the query loop and keeps the runtime's
    // state in step with it; nothing without a loop.
    std::function<platform::Result<void>(const protocol::ReceivedMessage&)> RecordMessage;
    // The runtime's dispatch of one emitted message.
    std::function<platform::Result<void>(const protocol::ReceivedMessage&)> Dispatch;
    // Prepares a continuation of the query and emits it.
    std::function<platform::Result<void>(std::string_view sessionID, const loop::MessageEmitter& emitter,
                                         const protocol::ReceivedMessage& message)>
        EmitContinuation;
    std::function<prompt::Instructions(const prompt::LoadOptions&)> LoadInstructions;
  };

  struct UserPromptSubmitOutcome {
    std::optional<ShortCircuitPlan> plan;
    std::vector<jsonvalue::Object> messages;
  };
  // What the query-time Stop hooks decided; reminder is set when the
  // continuation is the structured-output reminder.
  struct StopHookOutcome {
    std::string continuation;
    bool stopped = false;
    bool hooksRan = false;
    bool reminder = false;
  };

  // |instructionFiles| are those of the start-up, which the first
  // InstructionsLoaded firing is told of.
  LifecycleHooks(Links links, std::vector<prompt::File> instructionFiles);
  LifecycleHooks(const LifecycleHooks&) = delete;
  LifecycleHooks& operator=(const LifecycleHooks&) = delete;

  // The instruction files the InstructionsLoaded hooks were last told of.
  std::vector<prompt::File> InstructionFiles() const { return runs_.InstructionFiles(); }

  // One firing per file, matched on its load reason ("session_start" when blank).
  void runInstructionsLoadedCommandHooks(const platform::Context& ctx, std::string_view sessionID,
                                         const std::vector<prompt::File>& files);
  void runInstructionsLoadedCommandHooksOnce(const platform::Context& ctx,
                                             std::string_view sessionID);
  std::vector<jsonvalue::Object> runSetupCommandHooksOnce(const platform::Context& ctx,
                                                          std::string_view sessionID,
                                                          std::string_view trigger);
  std::vector<jsonvalue::Object> runSessionStartCommandHooksOnce(const platform::Context& ctx,
                                                                 std::string_view sessionID);
  platform::Result<UserPromptSubmitOutcome> prepareUserPromptSubmitCommandHooks(
      const platform::Context& ctx, const jsonvalue::Object& message);
  platform::Result<std::vector<protocol::ReceivedMessage>>
  recordLifecycleCommandHookMessagesReturning(const std::vector<jsonvalue::Object>& messages,
                                              std::string_view sessionID);
  // The PreCompact hooks with the trigger ("manual", else "auto") and the
  // custom instructions; empty without an executor or a session id.
  PreCompactCommandHookResult RunPreCompactCommandHooks(const platform::Context& ctx,
                                                        std::string_view trigger,
                                                        const jsonvalue::Value& customInstructions);
  platform::Result<std::vector<protocol::ReceivedMessage>> runCompactSessionStartCommandHooks(
      const platform::Context& ctx, const protocol::ReceivedMessage& message);
  platform::Result<std::vector<protocol::ReceivedMessage>> runPostCompactCommandHooks(
      const platform::Context& ctx, const protocol::ReceivedMessage& message);
  void runStopFailureCommandHooks(const platform::Context& ctx,
                                  const protocol::ReceivedMessage& message);
  platform::Result<std::vector<protocol::ReceivedMessage>> runStopCommandHooks(
      const platform::Context& ctx, const protocol::ReceivedMessage& message);
  void runNotificationCommandHooks(const platform::Context& ctx, std::string_view type,
                                   std::string_view message, std::string_view title);
  void reloadInstructionsAfterCompact(const platform::Context& ctx);
  // The Stop hooks of a query, the continuations they ask for and the
  // structured-output reminder, each emitted through |emitter|.
  platform::Result<StopHookOutcome> runQueryStopHooks(const platform::Context& ctx,
                                                      std::string_view sessionID,
                                                      bool stopHookActive, int64_t remindersSent,
                                                      const loop::MessageEmitter& emitter);
  // The SessionEnd command hooks, once per runtime, then no command hook of
  // the session runs any more. Without a deadline on |ctx| they get
  // "QUARN_SESSIONEND_HOOKS_TIMEOUT_MS" (default 1500 ms). Never fails.
  platform::Result<void> RunSessionEndCommandHooks(const platform::Context& ctx,
                                                   std::string_view reason);
  void recordAsyncRewakeCommandHookEvent(const platform::Context& ctx,
                                         const hooks::AsyncCommandEvent& event);
  void runNestedMemoryInstructionsLoadedCommandHooks(
      const platform::Context& ctx, const std::vector<jsonvalue::Object>& additionalMessages);

 private:
  std::string lifecycleSessionID(std::string_view explicitID) const;
  std::string messageHookSessionID(const protocol::ReceivedMessage& message) const;
  jsonvalue::Object baseLifecycleHookInput(std::string_view sessionID) const;
  executor::CommandHookOutcome fireLifecycleHooks(const platform::Context& ctx,
                                                  std::string_view event, jsonvalue::Object input,
                                                  std::string_view match,
                                                  std::string_view toolUseID);
  std::vector<jsonvalue::Object> runSessionStartCommandHooks(const platform::Context& ctx,
                                                             std::string_view sessionID,
                                                             std::string_view source);

  Links links_;
  LifecycleHookRuns runs_;
};

}  // namespace quarn::runtime
