#pragma once

// What the loop decides about one message that comes back through
// HandleIncoming. The caller prepares every continuation, then shows Before,
// the message (or its replacement) when Emit is set, then After; a tombstone
// in Before or After is applied to the conversation instead of shown.

#include <optional>
#include <vector>

#include "protocol/jsonvalue/value.h"
#include "quarn/protocol/message.h"

namespace quarn::loop {

struct IncomingDecision {
  // Accepted: recorded, or passed through unrecorded (status and
  // hook-response acknowledgements). Runtime side effects apply only then.
  bool Apply = false;
  bool Emit = false;
  std::vector<protocol::ReceivedMessage> Before;
  std::vector<protocol::ReceivedMessage> After;
  std::vector<jsonvalue::Object> Continuations;
  std::optional<protocol::ReceivedMessage> Replacement;
};

// A continuation message the task token budget asks for after a pass.
struct TokenBudgetContinuation {
  jsonvalue::Object Message;
  bool Continue = false;
};

}  // namespace quarn::loop
