#pragma once

// The records of one turn of the runtime: the plan that answers a message
// locally, what preparing a user message gives, and what dispatching one
// emitted message decides.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/config.h"
#include "platform/context/context.h"
#include "protocol/jsonvalue/value.h"
#include "quarn/permission/permission.h"
#include "quarn/protocol/control.h"
#include "quarn/protocol/message.h"

namespace quarn::runtime {

// A message answered without the model (a built-in slash command, a blocked
// prompt, a manual compaction). The runtime fills a blank SessionID.
struct ShortCircuitPlan {
  std::string CommandArgs;
  std::string CommandName;
  std::optional<protocol::ControlRequest> Control;
  std::string DisplayText;
  std::string Kind;
  std::string ModelDisplay;
  std::string ModelResolved;
  std::string SessionID;
  std::string WarningText;
};

// The kinds of ShortCircuitPlan.
inline constexpr std::string_view kShortCircuitMalformedSlash = "malformed_slash";
inline constexpr std::string_view kShortCircuitSetModel = "set_model";
inline constexpr std::string_view kShortCircuitModelHelp = "model_command_help";
inline constexpr std::string_view kShortCircuitModelInvalid = "model_command_invalid";
inline constexpr std::string_view kShortCircuitManualCompact = "manual_compact";
inline constexpr std::string_view kShortCircuitModelOnlySkill = "model_only_skill";
inline constexpr std::string_view kShortCircuitHeadlessUnavailable = "headless_builtin_unavailable";
inline constexpr std::string_view kShortCircuitForkSkill = "fork_skill";
inline constexpr std::string_view kShortCircuitUnknownCommand = "unknown_command";
inline constexpr std::string_view kShortCircuitUserPromptSubmitBlocked = "user_prompt_submit_blocked";

// A completed plan: what the host is shown and what the conversation
// records, each in order; one message may stand in both.
struct ShortCircuitMessages {
  std::vector<protocol::ReceivedMessage> Emitted;
  std::vector<protocol::ReceivedMessage> Recorded;
};

// PrepareOutbound's answer: the prepared object the turn starts with, the
// plan when the message is answered locally, and the lifecycle hook
// messages recorded on the way, in order.
struct PreparedOutbound {
  jsonvalue::Object Prepared;
  std::optional<ShortCircuitPlan> Plan;
  std::vector<protocol::ReceivedMessage> HookMessages;
};

// What the caller of DispatchReceivedMessage does: prepare every
// continuation, send Before (a tombstone is applied, not sent), the message
// or its replacement when Emit is set, then After.
struct DispatchDecision {
  bool Emit = false;
  std::vector<protocol::ReceivedMessage> Before;
  std::vector<protocol::ReceivedMessage> After;
  std::vector<jsonvalue::Object> Continuations;
  std::optional<protocol::ReceivedMessage> Replacement;
};

// What the PreCompact command hooks give: the text they add to the
// compaction instructions, one display line per command, and their messages.
struct PreCompactCommandHookResult {
  std::string CustomInstructions;
  std::string UserDisplayMessage;
  std::vector<jsonvalue::Object> Messages;
};

// Web-access approvals of the permission review, for one query: keyed by
// the SHA-256 digest of what was approved.
struct NetworkReviewCache {
  std::mutex mu;
  std::map<std::array<uint8_t, 32>, permission::Review> approved;
};

// What the permission review of one query reads from the call context.
struct PermissionReviewContext {
  QueryConfig config;  // session id and permission mode trimmed
  std::function<platform::Result<void>(const protocol::ReceivedMessage&)> emit;
  std::shared_ptr<NetworkReviewCache> networkCache;
};

inline const platform::ContextKey<PermissionReviewContext> permissionReviewContextKey{
    "runtime.permission_review"};

}  // namespace quarn::runtime
