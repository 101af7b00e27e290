#pragma once

// The records of one turn of the runtime: the plan that answers a message
// locally, what preparing a user message gives, and what dispatching one
// emitted message decides.

#include <optional>
#include <string>
#include <vector>

#include "protocol/jsonvalue/value.h"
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

}  // namespace quarn::runtime
