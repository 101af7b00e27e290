#pragma once

// What a user message that names a slash command becomes: a local turn
// answered without the model (the short-circuit plan and its messages), a
// forked skill's run, or an inline prompt command's expansion into the
// conversation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/turn.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/listing.h"
#include "quarn/protocol/message.h"

namespace quarn::context {
class State;
}
namespace quarn::executor {
class Runtime;
}
namespace quarn::session {
class Recorder;
}

namespace quarn::runtime {

// A prompt command expanded inline: its turn overrides and two messages.
struct PromptCommandShadow {
  std::string model;
  std::string effort;
  std::vector<protocol::ReceivedMessage> messages;
};

class SlashCommandTurns {
 public:
  struct Links {
    // The session's command of that name, if any (skills, workspace and MCP
    // commands).
    std::function<std::optional<protocol::SlashCommandInfo>(std::string_view name)> FindCommand;
    // Asked at each call: the conversation is installed after construction.
    std::function<std::shared_ptr<context::State>()> Conversation;
    std::shared_ptr<executor::Runtime> Tools;
    std::shared_ptr<session::Recorder> Session;
  };

  explicit SlashCommandTurns(Links links) : links_(std::move(links)) {}
  SlashCommandTurns(const SlashCommandTurns&) = delete;
  SlashCommandTurns& operator=(const SlashCommandTurns&) = delete;

  std::optional<ShortCircuitPlan> buildShortCircuitPlan(const jsonvalue::Object& message) const;
  // The local turn of a plan that PrepareOutbound returned, after the
  // caller's own step (the model change, the compaction) whose failure is
  // |stepErr|: what to show and what to record. "manual_compact" writes its
  // DisplayText into |plan|. No plan, "fork_skill" or an unknown kind: two
  // empty lists.
  platform::Result<ShortCircuitMessages> CompleteShortCircuit(ShortCircuitPlan* plan,
                                                              const std::optional<platform::Error>& stepErr) const;
  // A "fork_skill" plan: runs the skill as a slash command (|ctx| cancels it)
  // and reports it as a forked result, failed when it did not fork.
  platform::Result<ShortCircuitMessages> CompleteForkedSlashSkill(const platform::Context& ctx,
                                                                  const ShortCircuitPlan* plan) const;
  platform::Result<std::optional<PromptCommandShadow>> buildPromptCommandShadow(
      const jsonvalue::Object& message) const;
  void applyPromptCommandShadow(const std::optional<PromptCommandShadow>& shadow) const;

 private:
  // An unknown name made of ASCII letters, digits, ":", "-" and "_" that is
  // no path under "/" (so "/tmp x" reaches the model).
  bool shouldShortCircuitUnknownSlashCommand(std::string_view name) const;
  platform::Result<std::optional<PromptCommandShadow>> buildSkillCommandShadow(const platform::Context& ctx,
                                                                              std::string_view name,
                                                                              std::string_view args,
                                                                              std::string_view sessionID) const;

  Links links_;
};

}  // namespace quarn::runtime
